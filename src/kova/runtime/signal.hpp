#pragma once
// A wake-up flag for one coroutine on a strand: notify() marks it and wakes the
// waiter; wait() returns at once when it is marked. Both run on the strand.
// A cancelled wait (per-operation cancellation) throws operation_aborted, as
// any cancelled Asio operation awaited by a coroutine does.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kova::runtime {

class Signal {
public:
    explicit Signal(const boost::asio::any_io_executor& ex) : timer_(ex) {}

    void notify() {
        pending_ = true;
        timer_.cancel();
    }

    boost::asio::awaitable<void> wait() {
        while (!pending_) {
            timer_.expires_at(boost::asio::steady_timer::time_point::max());
            co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            auto cs = co_await boost::asio::this_coro::cancellation_state;
            if (cs.cancelled() != boost::asio::cancellation_type::none && !pending_)
                throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        pending_ = false;
    }

private:
    boost::asio::steady_timer timer_;
    bool pending_ = false;
};

}  // namespace kova::runtime
