// The one-shot reply channel: value, close, callback exactly once, racing threads.

#include "kova/runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kova::runtime::oneshot;
using kova::runtime::Poll;
using namespace std::chrono_literals;

TEST(Oneshot, ValueIsTakenOnce) {
    auto [tx, rx] = oneshot<std::string>();
    std::optional<std::string> out;
    EXPECT_EQ(rx.try_take(out), Poll::Pending);
    EXPECT_FALSE(rx.ready());
    tx.send("answer");
    EXPECT_TRUE(rx.ready());
    EXPECT_TRUE(rx.wait_for(0ns));
    ASSERT_EQ(rx.try_take(out), Poll::Ready);
    EXPECT_EQ(*out, "answer");
    out.reset();
    EXPECT_EQ(rx.try_take(out), Poll::Closed);  // taken: nothing more comes
    EXPECT_FALSE(out);
}

TEST(Oneshot, SenderDroppedWithoutValueCloses) {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    std::optional<int> out;
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(rx.try_take(out), Poll::Closed);
    EXPECT_FALSE(out);
}

TEST(Oneshot, ReceiverDroppedMakesSendANoOp) {
    auto [tx, rx] = oneshot<std::shared_ptr<int>>();
    EXPECT_FALSE(tx.receiver_gone());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    auto value = std::make_shared<int>(7);
    tx.send(value);
    EXPECT_EQ(value.use_count(), 1);  // not kept anywhere
}

TEST(Oneshot, WaitForTimesOutWhilePending) {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(rx.wait_for(1ms));
    tx.send(1);
    EXPECT_TRUE(rx.wait_for(1ms));
}

// The callback runs exactly once, for a value, a close, or when installed late.
TEST(Oneshot, CallbackRunsExactlyOnce) {
    enum class End { Value, Close, AlreadyDone };
    for (End end : {End::Value, End::Close, End::AlreadyDone}) {
        SCOPED_TRACE(static_cast<int>(end));
        auto [tx, rx] = oneshot<int>();
        int calls = 0;
        if (end == End::AlreadyDone) tx.send(1);
        rx.on_ready([&] { ++calls; });
        EXPECT_EQ(calls, end == End::AlreadyDone ? 1 : 0);
        if (end == End::Value) tx.send(2);
        if (end == End::Close) { auto gone = std::move(tx); }
        EXPECT_EQ(calls, 1);
        { auto gone = std::move(tx); }  // a later drop of the sender fires nothing more
        EXPECT_EQ(calls, 1);
    }
}

TEST(Oneshot, ReplacedCallbackNeverRuns) {
    auto [tx, rx] = oneshot<int>();
    int first = 0, second = 0;
    rx.on_ready([&] { ++first; });
    rx.on_ready([&] { ++second; });
    tx.send(1);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST(Oneshot, DroppedReceiverCallbackNeverRuns) {
    auto [tx, rx] = oneshot<int>();
    int calls = 0;
    rx.on_ready([&] { ++calls; });
    { auto gone = std::move(rx); }
    tx.send(1);
    EXPECT_EQ(calls, 0);
}

// A sender on another thread and a waiting receiver: every value arrives,
// every callback fires once, whichever side comes first.
TEST(Oneshot, ConcurrentSendAndWait) {
    constexpr int kRounds = 2000;
    std::atomic<int> callbacks{0};
    for (int i = 0; i < kRounds; ++i) {
        auto [tx, rx] = oneshot<int>();
        auto [tx2, rx2] = oneshot<int>();
        std::thread sender([tx = std::move(tx), tx2 = std::move(tx2), i]() mutable {
            tx.send(i);
            if (i % 2) tx2.send(i);  // else dropped: closes
        });
        rx2.on_ready([&] { callbacks.fetch_add(1); });
        while (!rx.wait_for(10ms)) {
        }
        std::optional<int> out;
        ASSERT_EQ(rx.try_take(out), Poll::Ready);
        EXPECT_EQ(*out, i);
        sender.join();
    }
    EXPECT_EQ(callbacks.load(), kRounds);
}

// A waiter that has gone to sleep on the channel wakes for a value and for a
// close; the sender waits until the waiter is in wait_for, then gives it time
// to park (its spin is short), so both the spinning and the parked path run.
TEST(Oneshot, ParkedWaiterWakesForValueAndClose) {
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "value");
        for (int round = 0; round < 20; ++round) {
            auto [tx, rx] = oneshot<int>();
            std::atomic<bool> waiting{false};
            std::thread sender([&waiting, close, round, tx = std::move(tx)]() mutable {
                while (!waiting.load()) std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::microseconds(round * 100));
                if (close) {
                    auto gone = std::move(tx);
                } else {
                    tx.send(round);
                }
            });
            waiting.store(true);
            EXPECT_TRUE(rx.wait_for(60s));
            std::optional<int> out;
            EXPECT_EQ(rx.try_take(out), close ? Poll::Closed : Poll::Ready);
            if (!close) {
                EXPECT_EQ(out, round);
            }
            sender.join();
        }
    }
}

// A callback replaced while the value arrives on another thread: the one
// installed last runs exactly once, the replaced one at most once.
TEST(Oneshot, CallbackReplacedDuringSendRunsOnce) {
    for (int i = 0; i < 2000; ++i) {
        auto [tx, rx] = oneshot<int>();
        std::atomic<int> first{0}, second{0};
        std::thread sender([tx = std::move(tx)]() mutable { tx.send(1); });
        rx.on_ready([&] { first.fetch_add(1); });
        rx.on_ready([&] { second.fetch_add(1); });
        sender.join();
        EXPECT_EQ(second.load(), 1);
        EXPECT_LE(first.load(), 1);
    }
}

// The receiver dropped while the value is being sent: the value is freed
// exactly once, whichever side finishes last.
TEST(Oneshot, ReceiverDroppedDuringSendFreesTheValue) {
    auto value = std::make_shared<int>(3);
    for (int i = 0; i < 2000; ++i) {
        auto [tx, rx] = oneshot<std::shared_ptr<int>>();
        std::thread sender([&value, tx = std::move(tx)]() mutable { tx.send(value); });
        { auto gone = std::move(rx); }
        sender.join();
        ASSERT_EQ(value.use_count(), 1);
    }
}

}  // namespace
