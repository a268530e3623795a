#pragma once
// A minimal scripted KOVA peer over blocking loopback sockets, for session tests
// that must see exact frames. Each accepted connection is handed to a script.

#include <arpa/inet.h>
#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kova::testing {

struct Frame {
    std::uint16_t version = 1;
    std::uint32_t opcode = 0;
    std::uint64_t tag_low = 0;
    std::uint64_t tag_high = 0;
    std::vector<std::uint8_t> body;
};

class PeerConnection {
public:
    explicit PeerConnection(int fd) : fd_(fd) {}
    PeerConnection(const PeerConnection&) = delete;
    ~PeerConnection() { close(); }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Reads one frame; false at end of stream.
    bool read(Frame& f) {
        std::uint8_t h[26];
        if (!read_exact(h, sizeof h)) return false;
        std::memcpy(&f.version, h, 2);
        std::memcpy(&f.opcode, h + 2, 4);
        std::memcpy(&f.tag_low, h + 6, 8);
        std::memcpy(&f.tag_high, h + 14, 8);
        std::uint32_t len;
        std::memcpy(&len, h + 22, 4);
        f.body.resize(len);
        return read_exact(f.body.data(), len);
    }

    void write(std::uint32_t opcode, std::uint64_t tag_low, const std::vector<std::uint8_t>& body) {
        std::vector<std::uint8_t> out(26 + body.size());
        std::uint16_t version = 1;
        std::uint64_t high = 0;
        auto len = static_cast<std::uint32_t>(body.size());
        std::memcpy(out.data(), &version, 2);
        std::memcpy(out.data() + 2, &opcode, 4);
        std::memcpy(out.data() + 6, &tag_low, 8);
        std::memcpy(out.data() + 14, &high, 8);
        std::memcpy(out.data() + 22, &len, 4);
        std::copy(body.begin(), body.end(), out.begin() + 26);
        std::size_t off = 0;
        while (off < out.size()) {
            ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }

    // AuthChallenge under `tag`, read the Auth, answer AuthSuccess.
    bool authenticate(std::uint64_t tag = 77) {
        write(2, tag, {1});
        Frame f;
        if (!read(f) || f.opcode != 3) return false;
        write(4, tag, {1});
        return true;
    }

    // A QueryResult with no result items.
    void empty_result(std::uint64_t tag) { write(13, tag, {0, 0, 0, 0}); }

private:
    bool read_exact(std::uint8_t* p, std::size_t n) {
        while (n) {
            ssize_t r = ::recv(fd_, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    int fd_;
};

class FakeServer {
public:
    using Script = std::function<void(PeerConnection&, int index)>;

    explicit FakeServer(Script script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("fake server: cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            for (int i = 0;; ++i) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                active_ = c;
                PeerConnection conn(c);
                script_(conn, i);
                active_ = -1;
            }
        });
    }
    ~FakeServer() {
        ::shutdown(fd_, SHUT_RDWR);
        // Ends a script blocked on its connection.
        if (int c = active_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> active_{-1};
    std::thread thread_;
};

}  // namespace kova::testing
