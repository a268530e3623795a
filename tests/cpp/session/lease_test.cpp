// The lease's states, and a query run by its holder over a socket pair.

#include "kova/session/lease.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <vector>

#include "kova/session/link.hpp"
#include "kova/session/session_core.hpp"

namespace {

using namespace kova;
using session::LinkHolder;
using session::Lease;
using Step = LinkHolder::Step;

// An empty query result (no result items) under `tag`, as bytes.
std::vector<std::uint8_t> empty_result(std::uint64_t tag) {
    // Allocates the 26-byte header plus a 4-byte body, all zeroed first. The bytes between the tag
    // and the length field (14 through 21) and the body therefore stay zero.
    std::vector<std::uint8_t> f(26 + 4, 0);
    const std::uint16_t version = 1;
    const std::uint32_t opcode = 13, len = 4;
    // Each field is copied in the host's byte order at a fixed offset: version at 0, opcode at 2,
    // tag at 6 and body length at 22. start() reads the tag and the length back from the same
    // offsets.
    std::memcpy(f.data(), &version, 2);
    std::memcpy(f.data() + 2, &opcode, 4);
    std::memcpy(f.data() + 6, &tag, 8);
    std::memcpy(f.data() + 22, &len, 4);
    return f;
}

// Bundles the core, the link over it, the lease, a socket pair and a oneshot reply channel.
// Members are initialized in declaration order, so core exists before link is bound to it in the
// constructor.
struct Fixture {
    // idle is the link's idle limit, counted from now; the failure test passes 30 ms so that a
    // silent peer makes the link time out.
    explicit Fixture(std::chrono::nanoseconds idle = std::chrono::seconds(30))
        : link(core, idle, std::chrono::steady_clock::now()) {
        // fds[0] is the end lent to the lease; fds[1] plays the server.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The wake callback only counts its calls, so tests can check how often the task would
        // have been woken.
        lease->set_wake([this] { ++wakes; });
    }
    // A test that ends the stream closes fds[1] itself and sets it to -1, hence the check before
    // closing.
    ~Fixture() {
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }

    // Lends, starts "select 1" and reads its frame on the peer's side; the tag it went under.
    std::uint64_t start() {
        // The lease must be lent first: until then the task has it, as the first test shows with
        // try_acquire.
        lease->lend(link, fds[0]);
        auto q = session::one_query(wire::Query::create("select 1").value());
        holder = LinkHolder::start(lease, q, tx);
        EXPECT_TRUE(holder);
        EXPECT_EQ(lease->state(), Lease::State::Held);
        // A 1 ms step can only send the request, since no reply exists yet, so it must report
        // Pending.
        EXPECT_EQ(holder->step(std::chrono::milliseconds(1)), Step::Pending);  // the frame goes out
        std::uint8_t header[26];
        // MSG_WAITALL blocks until all 26 header bytes have arrived, so a request sent in several
        // writes is still read whole.
        EXPECT_EQ(::recv(fds[1], header, sizeof header, MSG_WAITALL), 26);
        std::uint32_t len = 0;
        // The body is drained too, so nothing of the request is left unread in the socket.
        std::memcpy(&len, header + 22, 4);
        std::vector<std::uint8_t> body(len);
        EXPECT_EQ(::recv(fds[1], body.data(), len, MSG_WAITALL), static_cast<ssize_t>(len));
        std::uint64_t tag = 0;
        // The reply must carry this tag to be matched to the query.
        std::memcpy(&tag, header + 6, 8);
        return tag;
    }
    // On failure, ASSERT only returns from this helper, not from the calling test.
    void peer_send(const std::uint8_t* p, std::size_t n) { ASSERT_EQ(::send(fds[1], p, n, 0), static_cast<ssize_t>(n)); }

    // The flag is the one that, in the lost-connection batch test, decides between resending and
    // aborting waiting queries.
    session::SessionCore core{false};
    session::Link link;
    std::shared_ptr<Lease> lease = std::make_shared<Lease>();
    int fds[2] = {-1, -1};
    int wakes = 0;
    // The sender is given to the holder; the receiver shows whether the reply was delivered. tx
    // and rx are references into this pair.
    std::pair<runtime::OneshotSender<session::Replies>, runtime::OneshotReceiver<session::Replies>> pair =
        runtime::oneshot<session::Replies>();
    runtime::OneshotSender<session::Replies>& tx = pair.first;
    runtime::OneshotReceiver<session::Replies>& rx = pair.second;
    // Empty until start() creates it.
    std::unique_ptr<LinkHolder> holder;
};

TEST(Lease, StatesBetweenTheTaskAndAHolder) {
    Fixture f;
    // Right after construction the task has the lease, so no holder can take it.
    EXPECT_FALSE(f.lease->try_acquire());  // the task has it
    f.lease->ask();
    // Reading the ask clears it, so the next call returns false.
    EXPECT_TRUE(f.lease->callers_asked());
    EXPECT_FALSE(f.lease->callers_asked());

    f.lease->lend(f.link, f.fds[0]);
    // After lend, exactly one try_acquire succeeds.
    EXPECT_TRUE(f.lease->try_acquire());
    EXPECT_FALSE(f.lease->try_acquire());  // one holder at a time
    // Giving back a lease nobody wanted leaves it Free and wakes nobody.
    f.lease->give_back(false);
    EXPECT_EQ(f.lease->state(), Lease::State::Free);
    EXPECT_EQ(f.wakes, 0);

    // Wanted while held: the holder is told through the wake-up file, and
    // handing it back wakes the task.
    EXPECT_TRUE(f.lease->try_acquire());
    // take_back fails while the lease is held, but it marks the lease Wanted and makes wanted_fd
    // readable.
    EXPECT_FALSE(f.lease->take_back());
    EXPECT_EQ(f.lease->state(), Lease::State::Wanted);
    // A zero timeout makes poll check readiness without waiting; 1 means the wake-up file is
    // readable.
    pollfd p{f.lease->wanted_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    // Giving back a Wanted lease passes it to the task and fires the wake callback once.
    f.lease->give_back(false);
    EXPECT_EQ(f.lease->state(), Lease::State::Task);
    EXPECT_EQ(f.wakes, 1);
    EXPECT_TRUE(f.lease->take_back());
    // clear_wanted drains the wake-up file, so the next poll finds nothing.
    f.lease->clear_wanted();
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    // Two, matching the two acquire-and-give-back rounds above.
    EXPECT_EQ(f.lease->uses(), 2u);
}

TEST(Lease, HolderRunsTheRoundTripAndKeepsTheLeaseFree) {
    Fixture f;
    const auto tag = f.start();
    const auto frame = empty_result(tag);
    // Cutting at byte 10 leaves the 26-byte header incomplete, so the step that follows cannot
    // finish and must stay Pending.
    f.peer_send(frame.data(), 10);  // in two pieces
    EXPECT_EQ(f.holder->step(std::chrono::milliseconds(5)), Step::Pending);
    f.peer_send(frame.data() + 10, frame.size() - 10);
    // The remaining 20 bytes complete the frame, and the step delivers the reply.
    EXPECT_EQ(f.holder->step(std::chrono::seconds(5)), Step::Done);
    EXPECT_TRUE(f.rx.ready());
    EXPECT_EQ(f.lease->state(), Lease::State::Free);
    EXPECT_EQ(f.wakes, 0);
    // Delivery also removes the query from the core's pending table.
    EXPECT_TRUE(f.core.pending().empty());
}

TEST(Lease, BytesAfterTheReplyGoBackToTheTask) {
    Fixture f;
    const auto tag = f.start();
    auto bytes = empty_result(tag);
    // The bytes of a second frame under another tag, of which only the first 5 follow the reply.
    const auto next = empty_result(tag + 7);
    bytes.insert(bytes.end(), next.begin(), next.begin() + 5);
    f.peer_send(bytes.data(), bytes.size());
    // The holder delivers its own reply. Because the link already holds the start of another
    // frame, the lease goes to the task, not back to Free, and the task is woken.
    EXPECT_EQ(f.holder->step(std::chrono::seconds(5)), Step::Done);
    EXPECT_EQ(f.lease->state(), Lease::State::Task);
    EXPECT_EQ(f.wakes, 1);
    EXPECT_FALSE(f.link.at_boundary());  // the next frame begun: the task finishes it
}

TEST(Lease, WantedMidFrameHandsTheBegunFrameToTheTask) {
    Fixture f;
    const auto tag = f.start();
    const auto frame = empty_result(tag);
    // Twenty of the 30 bytes are sent: the header stops before the length field at offset 22.
    f.peer_send(frame.data(), 20);
    EXPECT_EQ(f.holder->step(std::chrono::milliseconds(5)), Step::Pending);
    // The task asks mid-frame: take_back fails and marks the lease Wanted.
    EXPECT_FALSE(f.lease->take_back());
    // The next step hands the lease back instead of waiting out its budget for the rest of the
    // frame.
    EXPECT_EQ(f.holder->step(std::chrono::seconds(5)), Step::Returned);
    EXPECT_TRUE(f.lease->take_back());
    EXPECT_FALSE(f.link.at_boundary());
    EXPECT_FALSE(f.link.failure());
    EXPECT_FALSE(f.rx.ready());  // still registered: the task delivers it
    EXPECT_EQ(f.core.pending().size(), 1u);
    // The task finishes the frame where the holder left it, in the same link.
    auto rest = std::as_bytes(std::span(frame)).subspan(20);
    // read_room is the link's free buffer space after the bytes it kept. Writing the last 10 bytes
    // there and reporting them through received is what a socket read by the task would do.
    auto room = f.link.read_room();
    ASSERT_GE(room.size(), rest.size());
    std::memcpy(room.data(), rest.data(), rest.size());
    f.link.received(rest.size(), std::chrono::steady_clock::now());
    // Completing the frame delivers the reply and removes the query from the pending table.
    EXPECT_TRUE(f.rx.ready());
    EXPECT_TRUE(f.link.at_boundary());
    EXPECT_TRUE(f.core.pending().empty());
}

TEST(Lease, FailuresInTheHoldersHandsGoBackWithTheirReport) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds idle;
        bool close_peer;
        const char* text;
    };
    // For end of stream, closing the peer gives EOF. For idle timeout, a 30 ms idle limit with
    // nothing sent runs out well within the 5 s step.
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
        // In both cases the holder returns the lease to the task with the failure on the link and
        // wakes it once.
        EXPECT_EQ(f.holder->step(std::chrono::seconds(5)), Step::Returned);
        EXPECT_EQ(f.lease->state(), Lease::State::Task);
        EXPECT_EQ(f.wakes, 1);
        ASSERT_TRUE(f.link.failure());
        // rfind(text, 0) == 0 tests that the failure text starts with c.text; the text is printed
        // on a mismatch.
        EXPECT_EQ(f.link.failure()->text().rfind(c.text, 0), 0u) << f.link.failure()->text();
        EXPECT_EQ(f.core.pending().size(), 1u);  // the query waits for the task's verdict
    }
}

}  // namespace
