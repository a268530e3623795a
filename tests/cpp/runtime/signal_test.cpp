// The strand wake-up flag: a notify before or during the wait, cancellation,
// and a waiter outliving its Signal or its context.

#include "kova/runtime/signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <memory>
#include <optional>

namespace {

namespace asio = boost::asio;
using kova::runtime::Signal;

TEST(Signal, NotifyBeforeAndDuringTheWait) {
    asio::io_context io;
    Signal signal(asio::make_strand(io));
    int woken = 0;
    signal.notify();  // marked ahead: the first wait returns at once
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await signal.wait();
        ++woken;
        co_await signal.wait();  // waits for the notify posted below
        ++woken;
        co_await signal.wait();  // two notifies woke once: nothing is marked
        ++woken;
    }, asio::detached);
    io.poll();
    EXPECT_EQ(woken, 1);
    asio::post(io, [&] { signal.notify(); signal.notify(); });
    while (woken < 2) io.run_one();
    io.poll();
    EXPECT_EQ(woken, 2);
    signal.notify();
    io.run();
    EXPECT_EQ(woken, 3);
}

// How a wait ends when its cancellation arrives: alone, or after a notify in
// the same handler (the notify wins: the wake-up is not lost).
struct CancelCase {
    const char* name;
    bool notify_first;
};

class SignalCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(SignalCancel, EndsTheWait) {
    asio::io_context io;
    Signal signal(io.get_executor());
    asio::cancellation_signal cancel;
    std::exception_ptr ended;
    bool finished = false;
    asio::co_spawn(io, signal.wait(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       ended = e;
                       finished = true;
                   }));
    io.poll();
    EXPECT_FALSE(finished);
    asio::post(io, [&] {
        if (GetParam().notify_first) signal.notify();
        cancel.emit(asio::cancellation_type::terminal);
    });
    io.run();
    ASSERT_TRUE(finished);
    if (GetParam().notify_first) {
        EXPECT_FALSE(ended);
        return;
    }
    ASSERT_TRUE(ended);
    try {
        std::rethrow_exception(ended);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalCancel,
                         ::testing::Values(CancelCase{"Alone", false}, CancelCase{"AfterNotify", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A waiter whose Signal or whose context goes away first is destroyed without
// running on: its frame (and what it holds) is released, nothing resumes.
struct OrphanCase {
    const char* name;
    bool destroy_context;
};

class SignalOrphan : public ::testing::TestWithParam<OrphanCase> {};

TEST_P(SignalOrphan, ReleasesTheWaiter) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    bool resumed = false;
    bool completed = false;
    {
        std::optional<asio::io_context> io(std::in_place);
        auto signal = std::make_unique<Signal>(io->get_executor());
        asio::co_spawn(*io, [&, h = std::move(held)]() -> asio::awaitable<void> {
            (void)h;
            co_await signal->wait();
            resumed = true;
        }, [&](std::exception_ptr) { completed = true; });
        io->poll();
        if (GetParam().destroy_context) {
            io.reset();  // shutdown destroys the waiter while the Signal lives
            signal.reset();
        } else {
            signal.reset();
            io->run();  // unwinds the dropped frames
        }
        EXPECT_TRUE(watch.expired());
    }
    EXPECT_FALSE(resumed);
    EXPECT_FALSE(completed);
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalOrphan,
                         ::testing::Values(OrphanCase{"SignalDestroyed", false}, OrphanCase{"ContextDestroyed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
