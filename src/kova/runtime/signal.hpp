#pragma once
// A wake-up flag for one coroutine on a strand: notify() marks it and wakes the
// waiter; wait() returns at once when it is marked. Both run on the strand.
// A cancelled wait (per-operation cancellation) throws operation_aborted, as
// any cancelled Asio operation awaited by a coroutine does.
//
// The waiter's completion handler is stored in the Signal itself: a wake-up
// is one posted handler, with no timer to arm or cancel. Pending waiters are
// known to a service of the execution context, so shutting the context down
// destroys them as it destroys the handlers of its own I/O objects.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <utility>

namespace kova::runtime {

class Signal;

namespace detail {

// Keeps the Signals of one execution context that hold a waiter, so that
// shutdown can destroy those waiters (and the coroutine frames they own).
class SignalService : public boost::asio::execution_context::service {
public:
    using key_type = SignalService;
    static inline boost::asio::execution_context::id id;

    explicit SignalService(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

    void link(Signal* s) noexcept;
    void unlink(Signal* s) noexcept;
    void shutdown() override;

private:
    std::mutex mutex_;
    Signal* head_ = nullptr;
};

}  // namespace detail

class Signal {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    explicit Signal(const boost::asio::any_io_executor& ex)
        : ex_(ex),
          service_(&boost::asio::use_service<detail::SignalService>(
              boost::asio::query(ex, boost::asio::execution::context))) {}

    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // A waiter still pending is destroyed, not resumed: its coroutine ends
    // without running on (its frames are unwound through their executor).
    ~Signal() {
        if (Handler h = take()) h.get_cancellation_slot().clear();
    }

    // The mark stays until the waiter runs: notifies before then wake it once.
    void notify() {
        pending_ = true;
        if (Handler h = take()) {
            h.get_cancellation_slot().clear();
            complete(std::move(h), {});
        }
    }

    boost::asio::awaitable<void> wait();

private:
    friend class detail::SignalService;

    // Completes once the flag is marked (at once when it is); the mark stays.
    template <typename Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { start(std::move(handler)); }, token);
    }

    // Cancels a pending wait; installed in the waiter's cancellation slot.
    struct Cancel {
        Signal* signal;
        void operator()(boost::asio::cancellation_type type) const {
            if (type == boost::asio::cancellation_type::none) return;
            // The slot is left as it is: this handler is running from it. The
            // awaiting coroutine clears it once it resumes.
            if (Handler h = signal->take()) signal->complete(std::move(h), boost::asio::error::operation_aborted);
        }
    };

    template <typename H>
    void start(H handler) {
        if (pending_) {
            complete(Handler(std::move(handler)), {});
            return;
        }
        waiter_ = Handler(std::move(handler));
        // The type-erased handler's own slot: it forwards from the waiter's.
        auto slot = waiter_.get_cancellation_slot();
        if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{this});
        service_->link(this);
    }

    // The waiter, out of the Signal (empty when there is none).
    Handler take() noexcept {
        if (!waiter_) return {};
        service_->unlink(this);
        return std::move(waiter_);
    }

    void complete(Handler h, boost::system::error_code ec) {
        boost::asio::post(ex_, boost::asio::append(std::move(h), ec));
    }

    boost::asio::any_io_executor ex_;
    detail::SignalService* service_;
    Handler waiter_;
    bool pending_ = false;
    // The service's list of Signals holding a waiter.
    Signal* prev_ = nullptr;
    Signal* next_ = nullptr;
};

inline boost::asio::awaitable<void> Signal::wait() {
    while (!pending_) {
        auto [ec] = co_await async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        // A notify that came in before the cancelled waiter ran wins.
        if (ec && !pending_) throw boost::system::system_error(ec);
    }
    pending_ = false;
}

namespace detail {

inline void SignalService::link(Signal* s) noexcept {
    std::lock_guard lock(mutex_);
    s->prev_ = nullptr;
    s->next_ = head_;
    if (head_) head_->prev_ = s;
    head_ = s;
}

inline void SignalService::unlink(Signal* s) noexcept {
    std::lock_guard lock(mutex_);
    if (s->prev_) s->prev_->next_ = s->next_;
    else head_ = s->next_;
    if (s->next_) s->next_->prev_ = s->prev_;
    s->prev_ = s->next_ = nullptr;
}

inline void SignalService::shutdown() {
    // Destroying a waiter may destroy Signals (they unlink themselves), so each
    // is taken out under the lock and destroyed outside it.
    for (;;) {
        Signal::Handler h;
        {
            std::lock_guard lock(mutex_);
            if (!head_) return;
            Signal* s = head_;
            head_ = s->next_;
            if (head_) head_->prev_ = nullptr;
            s->prev_ = s->next_ = nullptr;
            h = std::move(s->waiter_);
        }
        h.get_cancellation_slot().clear();
    }
}

}  // namespace detail

}  // namespace kova::runtime
