// The lease's states, and a query run by its holder over a socket pair.

#include "kova/session/lease.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <vector>

#include "kova/session/session_core.hpp"
#include "kova/wire/frame_decoder.hpp"
#include "kova/wire/timed_reader.hpp"

namespace {

using namespace kova;
using session::DrivenQuery;
using session::Lease;
using Step = DrivenQuery::Step;

// The holder reads the socket itself; the reader's own source is never used.
class UnusedSource final : public wire::ByteSource {
public:
    boost::asio::awaitable<std::size_t> read_some(std::span<std::byte>, boost::system::error_code& ec) override {
        ec = boost::asio::error::operation_not_supported;
        co_return 0;
    }
    void cancel() noexcept override {}
};

// An empty query result (no result items) under `tag`, as bytes.
std::vector<std::uint8_t> empty_result(std::uint64_t tag) {
    std::vector<std::uint8_t> f(26 + 4, 0);
    const std::uint16_t version = 1;
    const std::uint32_t opcode = 13, len = 4;
    std::memcpy(f.data(), &version, 2);
    std::memcpy(f.data() + 2, &opcode, 4);
    std::memcpy(f.data() + 6, &tag, 8);
    std::memcpy(f.data() + 22, &len, 4);
    return f;
}

struct Fixture {
    explicit Fixture(std::chrono::nanoseconds idle = std::chrono::seconds(30))
        : reader(source, idle, io.get_executor()) {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        lease->set_wake([this] { ++wakes; });
    }
    ~Fixture() {
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }

    // Lends, starts "select 1" and reads its frame on the peer's side; the tag it went under.
    std::uint64_t start() {
        lease->lend(core, reader, fds[0]);
        auto q = wire::Query::create("select 1");
        driven = DrivenQuery::start(lease, q.value(), tx);
        EXPECT_TRUE(driven);
        EXPECT_EQ(lease->state(), Lease::State::Held);
        EXPECT_EQ(driven->step(std::chrono::milliseconds(1)), Step::Pending);  // the frame goes out
        std::uint8_t header[26];
        EXPECT_EQ(::recv(fds[1], header, sizeof header, MSG_WAITALL), 26);
        std::uint32_t len = 0;
        std::memcpy(&len, header + 22, 4);
        std::vector<std::uint8_t> body(len);
        EXPECT_EQ(::recv(fds[1], body.data(), len, MSG_WAITALL), static_cast<ssize_t>(len));
        std::uint64_t tag = 0;
        std::memcpy(&tag, header + 6, 8);
        return tag;
    }
    void peer_send(const std::uint8_t* p, std::size_t n) { ASSERT_EQ(::send(fds[1], p, n, 0), static_cast<ssize_t>(n)); }

    boost::asio::io_context io;
    UnusedSource source;
    wire::TimedReader reader;
    session::SessionCore core{false};
    std::shared_ptr<Lease> lease = std::make_shared<Lease>();
    int fds[2] = {-1, -1};
    int wakes = 0;
    std::pair<runtime::OneshotSender<session::QueryReply>, runtime::OneshotReceiver<session::QueryReply>> pair =
        runtime::oneshot<session::QueryReply>();
    runtime::OneshotSender<session::QueryReply>& tx = pair.first;
    runtime::OneshotReceiver<session::QueryReply>& rx = pair.second;
    std::unique_ptr<DrivenQuery> driven;
};

TEST(Lease, StatesBetweenTheTaskAndAHolder) {
    Fixture f;
    EXPECT_FALSE(f.lease->try_acquire());  // the task has it
    f.lease->ask();
    EXPECT_TRUE(f.lease->callers_asked());
    EXPECT_FALSE(f.lease->callers_asked());

    f.lease->lend(f.core, f.reader, f.fds[0]);
    EXPECT_TRUE(f.lease->try_acquire());
    EXPECT_FALSE(f.lease->try_acquire());  // one holder at a time
    f.lease->give_back(false);
    EXPECT_EQ(f.lease->state(), Lease::State::Free);
    EXPECT_EQ(f.wakes, 0);

    // Wanted while held: the holder is told through the wake-up file, and
    // handing it back wakes the task.
    EXPECT_TRUE(f.lease->try_acquire());
    EXPECT_FALSE(f.lease->take_back());
    EXPECT_EQ(f.lease->state(), Lease::State::Wanted);
    pollfd p{f.lease->wanted_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    f.lease->give_back(false);
    EXPECT_EQ(f.lease->state(), Lease::State::Task);
    EXPECT_EQ(f.wakes, 1);
    EXPECT_TRUE(f.lease->take_back());
    f.lease->clear_wanted();
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    EXPECT_EQ(f.lease->uses(), 2u);
}

TEST(Lease, HolderRunsTheRoundTripAndKeepsTheLeaseFree) {
    Fixture f;
    const auto tag = f.start();
    const auto frame = empty_result(tag);
    f.peer_send(frame.data(), 10);  // in two pieces
    EXPECT_EQ(f.driven->step(std::chrono::milliseconds(5)), Step::Pending);
    f.peer_send(frame.data() + 10, frame.size() - 10);
    EXPECT_EQ(f.driven->step(std::chrono::seconds(5)), Step::Done);
    EXPECT_TRUE(f.rx.ready());
    EXPECT_EQ(f.lease->state(), Lease::State::Free);
    EXPECT_EQ(f.wakes, 0);
    EXPECT_TRUE(f.core.pending().empty());
}

TEST(Lease, BytesAfterTheReplyGoBackToTheTask) {
    Fixture f;
    const auto tag = f.start();
    auto bytes = empty_result(tag);
    const auto next = empty_result(tag + 7);
    bytes.insert(bytes.end(), next.begin(), next.begin() + 5);
    f.peer_send(bytes.data(), bytes.size());
    EXPECT_EQ(f.driven->step(std::chrono::seconds(5)), Step::Done);
    EXPECT_EQ(f.lease->state(), Lease::State::Task);
    EXPECT_EQ(f.wakes, 1);
    EXPECT_EQ(f.reader.buffered().size(), 5u);
}

TEST(Lease, WantedMidFrameHandsTheBegunFrameToTheTask) {
    Fixture f;
    const auto tag = f.start();
    const auto frame = empty_result(tag);
    f.peer_send(frame.data(), 20);
    EXPECT_EQ(f.driven->step(std::chrono::milliseconds(5)), Step::Pending);
    EXPECT_FALSE(f.lease->take_back());
    EXPECT_EQ(f.driven->step(std::chrono::seconds(5)), Step::Returned);
    EXPECT_TRUE(f.lease->take_back());
    ASSERT_TRUE(f.lease->returned.partial);
    EXPECT_FALSE(f.lease->returned.failure);
    // The task's reader finishes the frame where the holder left it.
    auto rest = std::as_bytes(std::span(frame)).subspan(20);
    auto progress = f.lease->returned.partial->feed(rest);
    ASSERT_EQ(progress.status, wire::FrameDecoder::Status::Done);
    auto msg = f.lease->returned.partial->take_message();
    EXPECT_EQ(msg.tag, tag);
    EXPECT_FALSE(f.rx.ready());  // still registered: the task delivers it
    EXPECT_EQ(f.core.pending().size(), 1u);
}

TEST(Lease, FailuresInTheHoldersHandsGoBackWithTheirReport) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds idle;
        bool close_peer;
        const char* text;
    };
    const Case cases[] = {
        {"end of stream", std::chrono::seconds(30), true, "Recv failed - "},
        {"idle timeout", std::chrono::milliseconds(30), false, "Recv failed - idle timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.idle);
        f.start();
        if (c.close_peer) {
            ::close(f.fds[1]);
            f.fds[1] = -1;
        }
        EXPECT_EQ(f.driven->step(std::chrono::seconds(5)), Step::Returned);
        EXPECT_EQ(f.lease->state(), Lease::State::Task);
        EXPECT_EQ(f.wakes, 1);
        ASSERT_TRUE(f.lease->returned.failure);
        EXPECT_EQ(f.lease->returned.failure->text().rfind(c.text, 0), 0u) << f.lease->returned.failure->text();
        EXPECT_EQ(f.core.pending().size(), 1u);  // the query waits for the task's verdict
    }
}

}  // namespace
