// The strand wake-up flag: a notify before or during the wait, cancellation.

#include "kova/runtime/signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>

namespace {

namespace asio = boost::asio;
using kova::runtime::Signal;

TEST(Signal, NotifyBeforeAndDuringTheWait) {
    asio::io_context io;
    Signal signal(io.get_executor());
    int woken = 0;
    signal.notify();  // marked ahead: the first wait returns at once
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await signal.wait();
        ++woken;
        co_await signal.wait();  // waits for the notify posted below
        ++woken;
    }, asio::detached);
    io.poll();
    EXPECT_EQ(woken, 1);
    asio::post(io, [&] { signal.notify(); signal.notify(); });  // two notifies wake once
    io.run();
    EXPECT_EQ(woken, 2);
}

TEST(Signal, CancelledWaitThrowsOperationAborted) {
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
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(ended);
    try {
        std::rethrow_exception(ended);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

}  // namespace
