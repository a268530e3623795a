#include "kova/session/transport.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kova::session {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The read side under TLS, with the plain socket's cancel rule: cancel()
// aborts only the pending read, never a write in flight.
class TlsSource final : public wire::ByteSource {
public:
    explicit TlsSource(TlsStream& stream) noexcept : stream_(stream) {}

    asio::awaitable<std::size_t> read_some(std::span<std::byte> dst, boost::system::error_code& ec) override {
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.slot().is_connected())
            cs.slot().assign([this](asio::cancellation_type type) { cancel_read_.emit(type); });
        auto [e, n] = co_await stream_.async_read_some(
            asio::buffer(dst.data(), dst.size()),
            asio::bind_cancellation_slot(cancel_read_.slot(), asio::as_tuple(asio::use_awaitable)));
        if (cs.slot().is_connected()) cs.slot().clear();
        // The end of the stream, with or without the TLS close message, reads
        // as it does on a plain socket.
        if (e == asio::error::eof || e == asio::ssl::error::stream_truncated) {
            ec.clear();
            co_return 0;
        }
        ec = e;
        co_return n;
    }

    void cancel() noexcept override { cancel_read_.emit(asio::cancellation_type::terminal); }

private:
    TlsStream& stream_;
    asio::cancellation_signal cancel_read_;
};

// The write side under TLS. A TLS write takes one buffer, so small slices (a
// frame's header and body) are gathered first: one record instead of several.
class TlsSink final : public wire::ByteSink {
public:
    explicit TlsSink(TlsStream& stream) noexcept : stream_(stream) {}

    asio::awaitable<std::size_t> write_some(std::span<const asio::const_buffer> bufs,
                                            boost::system::error_code& ec) override {
        asio::const_buffer out = bufs.empty() ? asio::const_buffer() : bufs.front();
        if (bufs.size() > 1 && out.size() < kGather) {
            std::size_t used = 0;
            for (const auto& b : bufs) {
                const std::size_t take = std::min(b.size(), kGather - used);
                std::memcpy(gather_.data() + used, b.data(), take);
                used += take;
                if (used == kGather) break;
            }
            out = asio::const_buffer(gather_.data(), used);
        }
        auto [e, n] = co_await stream_.async_write_some(out, asio::as_tuple(asio::use_awaitable));
        ec = e;
        co_return n;
    }

private:
    static constexpr std::size_t kGather = 16384;  // one full TLS record
    TlsStream& stream_;
    std::array<std::byte, kGather> gather_;
};

}  // namespace

Transport::Transport(const asio::any_io_executor& ex)
    : socket_(ex),
      source_(std::make_unique<wire::SocketSource>(socket_)),
      sink_(std::make_unique<wire::SocketSink>(socket_)) {}

Transport::~Transport() {
    source_.reset();
    sink_.reset();
    tls_.reset();
    boost::system::error_code ec;
    socket_.close(ec);
}

asio::awaitable<Result<void, std::string>> Transport::start_tls(asio::ssl::context& ctx, TlsMode mode,
                                                                const std::string& host_name) {
    tls_ = std::make_unique<TlsStream>(socket_, ctx);
    auto done = co_await tls_handshake(*tls_, mode, host_name);
    if (!done) co_return done;
    source_ = std::make_unique<TlsSource>(*tls_);
    sink_ = std::make_unique<TlsSink>(*tls_);
    co_return done;
}

}  // namespace kova::session
