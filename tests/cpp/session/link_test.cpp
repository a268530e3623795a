// One byte script, three drivers of the connection algorithm: the session
// task's (Asio, on a strand), a blocked caller's thread (LinkHolder::step
// with a budget) and an asyncio loop's reader (LinkHolder::step without one,
// whenever the socket is readable). The same bytes must come to the same
// outcomes on each: the same replies delivered, the same report at the end.

#include "kova/session/link.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kova/session/command.hpp"
#include "kova/session/lease.hpp"
#include "kova/session/link_io.hpp"
#include "kova/session/session_core.hpp"
#include "kova/wire/byte_io.hpp"

namespace {

using namespace kova;
using namespace std::chrono_literals;
using session::LinkHolder;
using session::Lease;
using session::Link;
using Bytes = std::vector<std::uint8_t>;

Bytes frame(std::uint32_t opcode, std::uint64_t tag, const Bytes& body) {
    Bytes f(26 + body.size(), 0);
    const std::uint16_t version = 1;
    const auto len = static_cast<std::uint32_t>(body.size());
    std::memcpy(f.data(), &version, 2);
    std::memcpy(f.data() + 2, &opcode, 4);
    std::memcpy(f.data() + 6, &tag, 8);
    std::memcpy(f.data() + 22, &len, 4);
    std::memcpy(f.data() + 26, body.data(), body.size());
    return f;
}
Bytes result(std::uint64_t tag) { return frame(13, tag, {0, 0, 0, 0}); }
Bytes pong(std::uint64_t tag) { return frame(0xFFFF, tag, {1}); }
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What the server side does, step by step: send a piece (and wait until the
// reader has taken it all, so pieces arrive as cut), or end the stream
// (End), reset it (Reset: closed with our frames unread) or fall silent (Idle).
struct Step {
    enum class Kind { Send, End, Reset, Idle } kind;
    Bytes bytes;
};
Step send(Bytes b) { return {Step::Kind::Send, std::move(b)}; }
const Step kEnd{Step::Kind::End, {}};
const Step kReset{Step::Kind::Reset, {}};
const Step kIdle{Step::Kind::Idle, {}};

struct Script {
    const char* name;
    std::vector<Step> steps;
    std::chrono::nanoseconds idle = 30s;
};

// Tag 1 is a query sent earlier and still under way (a long report); tag 2
// the query the driver runs. Whoever reads a reply delivers it.
std::vector<Script> scripts() {
    const Bytes r1 = result(1), r2 = result(2), p = pong(3);
    return {
        {"cut frames, then the end", {send(slice(p, 0, 7)), send(join({slice(p, 7, p.size()), slice(r1, 0, 3)})),
                                      send(slice(r1, 3, 27)), send(join({slice(r1, 27, r1.size()), slice(r2, 0, 26)})),
                                      send(slice(r2, 26, r2.size())), kEnd}},
        {"own reply first, the other's cut, then a reset", {send(join({r2, slice(r1, 0, 10)})), kReset}},
        {"silent inside a frame", {send(slice(r2, 0, 20)), kIdle}, 300ms},
        {"an undecodable frame", {send(r2), send(frame(77, 5, {1, 2}))}},
        {"an unknown tag, both replies, then the end", {send(join({result(99), r1})), send(r2), kEnd}},
        {"the end inside the header", {send(slice(r2, 0, 11)), kEnd}},
    };
}

struct Outcome {
    std::string q1, q2, failure;
    bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "q1=" << o.q1 << " q2=" << o.q2 << " failure=" << o.failure;
}

std::string state_of(session::ResultOp& rx) {
    std::optional<session::Replies> replies;
    if (rx.try_take(replies) != runtime::Poll::Ready || replies->size() != 1) return "waiting";
    const session::QueryReply& reply = replies->front();
    return reply.results.empty() ? "answered" : "answered with " + std::to_string(reply.results.size());
}

// The server's end of a socket pair, playing a script in a thread.
class Peer {
public:
    Peer() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
    ~Peer() {
        finish();
        if (fds_[0] >= 0) ::close(fds_[0]);
    }
    int ours() const { return fds_[0]; }

    void play(const Script& script) {
        thread_ = std::thread([this, &script] {
            go_.get_future().wait();
            for (const Step& s : script.steps) {
                switch (s.kind) {
                    case Step::Kind::Send:
                        ASSERT_EQ(::send(fds_[1], s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL),
                                  static_cast<ssize_t>(s.bytes.size()));
                        // Until the reader took it all: the next piece is a read of its own.
                        for (int unread = 1; unread > 0 && !done_;) {
                            ASSERT_EQ(::ioctl(fds_[1], SIOCOUTQ, &unread), 0);
                            if (unread > 0) std::this_thread::yield();
                        }
                        break;
                    case Step::Kind::End: ::shutdown(fds_[1], SHUT_WR); break;
                    case Step::Kind::Reset: close_peer(); break;  // our frames unread: a reset
                    case Step::Kind::Idle: break;
                }
            }
        });
    }
    void start() { go_.set_value(); }
    void finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        close_peer();
    }

private:
    void close_peer() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
    std::promise<void> go_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The parts every run shares: the core with the two queries, the link.
struct Run {
    explicit Run(const Script& s) : link(core, s.idle, std::chrono::steady_clock::now()) {
        auto [tx, rx] = runtime::oneshot<session::Replies>();
        rx1 = std::move(rx);
        session::Command cmd{session::RunCmd{session::one_query(wire::Query::create("report").value()), std::move(tx)}};
        core.connected_command(cmd, link.outbox());
    }
    void register_own() {
        auto [tx, rx] = runtime::oneshot<session::Replies>();
        rx2 = std::move(rx);
        session::Command cmd{session::RunCmd{session::one_query(wire::Query::create("select 1").value()), std::move(tx)}};
        core.connected_command(cmd, link.outbox());
    }
    Outcome outcome() { return {state_of(rx1), state_of(rx2), failure}; }

    // The session task's driver: writes what is unsent, then reads until
    // the stream fails.
    void drive_as_task(int fd) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.assign(boost::asio::ip::tcp::v4(), fd, ec);
        ASSERT_FALSE(ec);
        wire::SocketSource source(socket);
        wire::SocketSink sink(socket);
        {
            wire::TimedReader reader(source, link.clock(), io.get_executor());
            bool done = false;
            boost::asio::co_spawn(
                io,
                [&]() -> boost::asio::awaitable<void> {
                    auto failed = co_await session::write_out(link, sink);
                    while (!failed) failed = co_await session::read_into(link, reader);
                    failure = failed->text();
                    done = true;
                },
                boost::asio::detached);
            while (!done) io.run_one();  // the idle watchdog's timer outlives the reads
        }
        io.poll();
        (void)socket.release(ec);
    }

    session::SessionCore core{false};
    Link link;
    session::ResultOp rx1, rx2;
    std::string failure;
};

// After a holder is done (or handed back), the task takes the link back and
// goes on where the holder stopped.
void take_back_and_finish(Run& run, Lease& lease, int fd) {
    ASSERT_TRUE(lease.take_back());
    Lease::restore(fd);
    if (auto failed = run.link.take_failure()) {
        run.failure = failed->text();
        return;
    }
    run.drive_as_task(fd);
}

Outcome by_task(const Script& s) {
    Peer peer;
    Run run(s);
    run.register_own();
    peer.play(s);
    peer.start();
    run.drive_as_task(peer.ours());
    peer.finish();
    return run.outcome();
}

// `budget`: a blocked caller's steps wait up to this long; zero is the
// loop's reader, which steps only when the socket is readable and lets go
// of the lease between steps.
Outcome by_holder(const Script& s, std::chrono::nanoseconds budget) {
    Peer peer;
    Run run(s);
    auto lease = std::make_shared<Lease>();
    lease->set_wake([] {});
    lease->lend(run.link, peer.ours());
    auto q = session::one_query(wire::Query::create("select 1").value());
    auto [tx, rx] = runtime::oneshot<session::Replies>();
    run.rx2 = std::move(rx);
    auto holder = LinkHolder::start(lease, q, tx);
    EXPECT_TRUE(holder);
    if (!holder) return {};
    peer.play(s);
    peer.start();
    LinkHolder::Step step = holder->step(budget);
    if (budget.count() > 0) {
        while (step == LinkHolder::Step::Pending) step = holder->step(budget);
    } else {
        while (step == LinkHolder::Step::Pending) {
            holder->let_go();
            pollfd p{peer.ours(), POLLIN, 0};
            ::poll(&p, 1, 50);  // the loop's watch; its timers step too
            if (!holder->resume()) break;
            step = holder->step(budget);
        }
    }
    holder.reset();
    take_back_and_finish(run, *lease, peer.ours());
    peer.finish();
    return run.outcome();
}

TEST(Link, OneByteScriptComesToTheSameOutcomeOnEveryDriver) {
    for (const Script& s : scripts()) {
        SCOPED_TRACE(s.name);
        const Outcome task = by_task(s);
        EXPECT_EQ(by_holder(s, 50ms), task) << "a blocked caller's thread";
        EXPECT_EQ(by_holder(s, 0ns), task) << "a loop's reader";
        // Every reply sent is delivered; the stream's failure is told.
        EXPECT_FALSE(task.failure.empty());
        if (std::string(s.name).find("both replies") != std::string::npos) {
            EXPECT_EQ(task.q1, "answered");
            EXPECT_EQ(task.q2, "answered");
        }
    }
}

}  // namespace
