#pragma once
// A one-shot reply channel that serves both a blocking thread (wait_for) and a
// callback (on_ready). The sender side is used by session tasks; the receiver
// side by Python threads (blocking) or the asyncio wake-up path (callback).
// Dropping the sender without a value closes the channel; dropping the receiver
// makes a later send a no-op.
//
// In a child made by fork(), a channel made before the fork never waits and
// never blocks: its sender lives in a thread that is gone. Whatever value had
// arrived can still be taken; otherwise it reads as closed.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kova/runtime/fork.hpp"

namespace kova::runtime {

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    bool taken = false;
    std::function<void()> callback;  // fired once, outside the lock, when ready or closed
    const unsigned generation = fork_generation();

    bool done_locked() const { return value.has_value() || sender_gone; }
    bool inherited() const noexcept { return generation != fork_generation(); }
};

}  // namespace detail

enum class Poll { Pending, Ready, Closed };

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneshotSender() { close(); }

    // Delivers the value; a receiver that is gone makes this a no-op.
    void send(T value) {
        auto s = std::move(s_);
        if (!s) return;
        if (s->inherited()) return leak(std::move(s));
        std::function<void()> cb;
        {
            std::lock_guard lock(s->mutex);
            if (s->receiver_gone) return;
            s->value.emplace(std::move(value));
            cb = std::move(s->callback);
        }
        s->cv.notify_all();
        if (cb) cb();
    }

    // True when the receiver has been dropped: nobody waits for the value.
    bool receiver_gone() const {
        if (!s_ || s_->inherited()) return true;
        std::lock_guard lock(s_->mutex);
        return s_->receiver_gone;
    }

    explicit operator bool() const noexcept { return s_ != nullptr; }

private:
    void close() {
        auto s = std::move(s_);
        if (!s) return;
        if (s->inherited()) return leak(std::move(s));
        std::function<void()> cb;
        {
            std::lock_guard lock(s->mutex);
            s->sender_gone = true;
            cb = std::move(s->callback);
        }
        s->cv.notify_all();
        if (cb) cb();
    }

    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    explicit operator bool() const noexcept { return s_ != nullptr; }

    // Without waiting: Ready moves the value into `out`; Closed means the sender
    // went away without a value.
    Poll try_take(std::optional<T>& out) {
        if (!s_) return Poll::Closed;
        if (s_->inherited()) return take_inherited(out);
        std::lock_guard lock(s_->mutex);
        if (s_->value) {
            out.emplace(std::move(*s_->value));
            s_->value.reset();
            s_->taken = true;
            return Poll::Ready;
        }
        return (s_->sender_gone || s_->taken) ? Poll::Closed : Poll::Pending;
    }

    // Waits up to `timeout` until a value arrived or the sender is gone; true
    // when try_take will not return Pending.
    bool wait_for(std::chrono::nanoseconds timeout) {
        if (!s_ || s_->inherited()) return true;
        std::unique_lock lock(s_->mutex);
        return s_->cv.wait_for(lock, timeout, [&] { return s_->done_locked() || s_->taken; });
    }

    bool ready() const {
        if (!s_ || s_->inherited()) return true;
        std::lock_guard lock(s_->mutex);
        return s_->done_locked() || s_->taken;
    }

    // Calls `cb` once when a value arrives or the sender goes, on the thread
    // that causes it (never under the channel's lock). If that already happened,
    // `cb` runs right here. Replaces a callback that has not fired yet.
    void on_ready(std::function<void()> cb) {
        if (!s_ || s_->inherited()) {
            cb();
            return;
        }
        {
            std::lock_guard lock(s_->mutex);
            if (!s_->done_locked()) {
                s_->callback = std::move(cb);
                return;
            }
        }
        cb();
    }

    // Made before this process was forked from its parent.
    bool inherited() const noexcept { return s_ && s_->inherited(); }

private:
    Poll take_inherited(std::optional<T>& out) {
        std::unique_lock lock(s_->mutex, std::try_to_lock);
        if (!lock || !s_->value) return Poll::Closed;
        out.emplace(std::move(*s_->value));
        s_->value.reset();
        s_->taken = true;
        return Poll::Ready;
    }

    void release() {
        auto s = std::move(s_);
        if (!s) return;
        if (s->inherited()) return leak(std::move(s));
        std::function<void()> old;
        std::lock_guard lock(s->mutex);
        s->receiver_gone = true;
        old = std::move(s->callback);
        s->value.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace kova::runtime
