// The bounded command channel: room, waiting sends, withdrawal, closing, senders.

#include "kova/runtime/bounded_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

using kova::runtime::BoundedChannel;
using kova::runtime::oneshot;
using kova::runtime::OneshotReceiver;
using kova::runtime::Poll;
using kova::runtime::SendResult;
using Recv = BoundedChannel<int>::Recv;

// The outcome of a send's completion: pending, sent, closed.
enum class Done { Pending, Sent, Closed, Dropped };

// Maps a completion poll to a Done value: Ready with ok gives Sent, Ready with an error gives
// Closed, and a Closed oneshot, whose result was never sent, gives Dropped.
Done done_of(OneshotReceiver<SendResult>& rx) {
    std::optional<SendResult> r;
    switch (rx.try_take(r)) {
        case Poll::Pending: return Done::Pending;
        case Poll::Closed: return Done::Dropped;
        case Poll::Ready: return r->ok() ? Done::Sent : Done::Closed;
    }
    // Reached only if try_take returns a value outside the three cases.
    return Done::Dropped;
}

// Pairs each send with a oneshot so its completion can be polled. The returned receiver keeps a
// waiting send alive, and dropping it withdraws the send.
OneshotReceiver<SendResult> send(BoundedChannel<int>& ch, int v) {
    auto [tx, rx] = oneshot<SendResult>();
    ch.send(v, std::move(tx));
    return std::move(rx);
}

// Treats Empty and Closed alike as nullopt.
std::optional<int> receive(BoundedChannel<int>& ch) {
    std::optional<int> out;
    return ch.try_receive(out) == Recv::Item ? out : std::nullopt;
}

TEST(BoundedChannel, QueuesUpToCapacityThenKeepsSendsWaitingInOrder) {
    // With capacity 2, sends 1 and 2 complete at once. Sends 3 and 4 wait in arrival order, and
    // each receive admits one of them.
    BoundedChannel<int> ch(2);
    ch.add_sender();
    auto a = send(ch, 1), b = send(ch, 2), c = send(ch, 3), d = send(ch, 4);
    EXPECT_EQ(done_of(a), Done::Sent);
    EXPECT_EQ(done_of(b), Done::Sent);
    EXPECT_EQ(done_of(c), Done::Pending);  // waiting for room
    EXPECT_EQ(done_of(d), Done::Pending);
    EXPECT_EQ(receive(ch), 1);
    EXPECT_EQ(done_of(c), Done::Sent);  // moved in as room was made
    EXPECT_EQ(done_of(d), Done::Pending);
    EXPECT_EQ(receive(ch), 2);
    EXPECT_EQ(done_of(d), Done::Sent);
    EXPECT_EQ(receive(ch), 3);
    EXPECT_EQ(receive(ch), 4);
    std::optional<int> out;
    EXPECT_EQ(ch.try_receive(out), Recv::Empty);
}

TEST(BoundedChannel, DroppingTheCompletionWithdrawsAWaitingSend) {
    BoundedChannel<int> ch(1);
    ch.add_sender();
    // Capacity 1: item 1 is queued and the next send has to wait.
    auto a = send(ch, 1);
    { auto withdrawn = send(ch, 2); }
    auto c = send(ch, 3);
    EXPECT_EQ(receive(ch), 1);
    EXPECT_EQ(receive(ch), 3);  // 2 was never delivered
    EXPECT_EQ(done_of(c), Done::Sent);
    EXPECT_EQ(receive(ch), std::nullopt);
}

TEST(BoundedChannel, AbandonedTestDropsWaitingSendsWithoutCompletion) {
    std::set<int> unwanted{2};
    // The predicate is consulted for waiting sends. Item 2 waits behind item 1 and is discarded
    // without being delivered, and 3 takes its place.
    BoundedChannel<int> ch(1, [&](const int& v) { return unwanted.count(v) > 0; });
    ch.add_sender();
    // These sends carry no completion.
    ch.send(1);
    ch.send(2);
    ch.send(3);
    EXPECT_EQ(receive(ch), 1);
    EXPECT_EQ(receive(ch), 3);
}

TEST(BoundedChannel, ClosedWhenTheLastSenderGoesAndNotifiedOnce) {
    BoundedChannel<int> ch(4);
    int notified = 0;
    ch.set_notify([&] { ++notified; });
    ch.add_sender();
    ch.add_sender();
    // A send notifies the receiver, and removing the last sender notifies it once more.
    ch.send(7);
    EXPECT_EQ(notified, 1);
    ch.remove_sender();
    EXPECT_FALSE(ch.closed());
    EXPECT_EQ(notified, 1);
    ch.remove_sender();  // the last one
    EXPECT_TRUE(ch.closed());
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(receive(ch), 7);  // what was queued is still delivered
    std::optional<int> out;
    EXPECT_EQ(ch.try_receive(out), Recv::Closed);
}

TEST(BoundedChannel, ClosingTheReceiverFailsWaitingAndLaterSends) {
    BoundedChannel<int> ch(1);
    ch.add_sender();
    auto a = send(ch, 1), waiting = send(ch, 2);
    // Item 1 was already queued and stays Sent. The waiting send and every later send fail as
    // Closed, and a send without completion returns false.
    ch.close_receiver();
    EXPECT_EQ(done_of(a), Done::Sent);
    EXPECT_EQ(done_of(waiting), Done::Closed);
    auto late = send(ch, 3);
    EXPECT_EQ(done_of(late), Done::Closed);
    EXPECT_FALSE(ch.send(4));
}

TEST(BoundedChannel, TakeFirstFindsQueuedAndWaitingItems) {
    BoundedChannel<int> ch(1);
    ch.add_sender();
    auto a = send(ch, 1), b = send(ch, 2);
    // take_first also searches waiting sends. Taking 2 from the waiting list completes it as Sent.
    EXPECT_EQ(ch.take_first([](int v) { return v == 2; }), 2);
    EXPECT_EQ(done_of(b), Done::Sent);
    EXPECT_EQ(ch.take_first([](int v) { return v == 9; }), std::nullopt);
    std::optional<int> out;
    // try_receive_if takes the front item only when the predicate accepts it.
    EXPECT_FALSE(ch.try_receive_if(out, [](int v) { return v != 1; }));
    EXPECT_TRUE(ch.try_receive_if(out, [](int v) { return v == 1; }));
    EXPECT_EQ(out, 1);
}

// Several senders on their threads against one receiver: every item that was
// confirmed sent arrives exactly once, in each sender's order.
TEST(BoundedChannel, ConcurrentSenders) {
    // Capacity 3 against 2000 items keeps most sends waiting.
    constexpr int kSenders = 4, kItems = 500;
    BoundedChannel<int> ch(3);
    std::atomic<int> wakeups{0};
    ch.set_notify([&] { wakeups.fetch_add(1); });
    for (int s = 0; s < kSenders; ++s) ch.add_sender();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&ch, s] {
            std::vector<OneshotReceiver<SendResult>> dones;
            for (int i = 0; i < kItems; ++i) dones.push_back(send(ch, s * kItems + i));
            for (auto& d : dones) {
                // Waits until each completion arrives before checking it.
                while (!d.wait_for(std::chrono::milliseconds(10))) {
                }
                EXPECT_EQ(done_of(d), Done::Sent);
            }
            // The last sender to leave closes the channel, which ends the receive loop.
            ch.remove_sender();
        });
    }
    std::vector<int> last(kSenders, -1);
    int received = 0;
    for (;;) {
        std::optional<int> out;
        auto r = ch.try_receive(out);
        if (r == Recv::Closed) break;
        if (r == Recv::Empty) {
            std::this_thread::yield();
            continue;
        }
        // Each value is s * kItems + i, so s = 1203 / 500 = 2 and i = 1203 % 500 = 203.
        const int s = *out / kItems, i = *out % kItems;
        EXPECT_EQ(i, last[s] + 1);
        last[s] = i;
        ++received;
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(received, kSenders * kItems);
    EXPECT_GT(wakeups.load(), 0);
}

}  // namespace
