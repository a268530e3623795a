#pragma once
// A one-shot reply channel that serves both a blocking thread (wait_for) and a
// callback (on_ready). The sender side is used by session tasks; the receiver
// side by Python threads (blocking) or the asyncio wake-up path (callback).
// Dropping the sender without a value closes the channel; dropping the receiver
// makes a later send a no-op.
//
// The blocking path takes no lock: one atomic word holds the state, a waiter
// spins briefly on it and then parks on it (futex); the sender wakes it only
// when it parked. Only a callback, installed and fired at most once or twice
// per channel, goes through the small mutex.
//
// In a child made by fork(), a channel made before the fork never waits and
// never blocks: its sender lives in a thread that is gone. Whatever value had
// arrived can still be taken; otherwise it reads as closed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "kova/runtime/fork.hpp"
#include "kova/runtime/park.hpp"

namespace kova::runtime {

namespace detail {

// Bits of OneshotState::word.
inline constexpr std::uint32_t kHasValue = 1;      // value is set (and published)
inline constexpr std::uint32_t kSenderGone = 2;    // closed without a value
inline constexpr std::uint32_t kReceiverGone = 4;
inline constexpr std::uint32_t kTaken = 8;         // the receiver moved the value out
inline constexpr std::uint32_t kHasCallback = 16;  // a callback may be waiting in `callback`
inline constexpr std::uint32_t kParked = 32;       // a waiter sleeps (or is about to) on `word`
inline constexpr std::uint32_t kDone = kHasValue | kSenderGone;

template <class T>
struct OneshotState {
    std::atomic<std::uint32_t> word{0};
    std::atomic<std::uint32_t> refs{2};  // one sender, one receiver
    const unsigned generation = fork_generation();
    std::optional<T> value;  // written once by the sender before kHasValue
    std::mutex callback_mutex;
    std::function<void()> callback;  // fired once, outside the lock, when ready or closed

    bool inherited() const noexcept { return generation != fork_generation(); }
};

// Drops one side's reference. A state of an older fork generation is never
// freed: the other side may be a thread that is gone.
template <class T>
void unref(OneshotState<T>* s) noexcept {
    if (s->inherited()) return;
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

// After the sender published kHasValue or kSenderGone (`prev` is the word before).
template <class T>
void notify_done(OneshotState<T>* s, std::uint32_t prev) {
    if (prev & kParked) unpark_all(s->word);
    if (prev & kHasCallback) {
        std::function<void()> cb;
        {
            std::lock_guard lock(s->callback_mutex);
            cb = std::exchange(s->callback, nullptr);
        }
        if (cb) cb();
    }
}

}  // namespace detail

enum class Poll { Pending, Ready, Closed };

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::exchange(o.s_, nullptr);
        }
        return *this;
    }
    ~OneshotSender() { close(); }

    // Delivers the value; a receiver that is gone makes this a no-op.
    void send(T value) {
        auto* s = std::exchange(s_, nullptr);
        if (!s) return;
        if (s->inherited()) return;  // never freed: see unref
        if (!(s->word.load(std::memory_order_acquire) & detail::kReceiverGone)) {
            s->value.emplace(std::move(value));
            // A receiver that left meanwhile: the value goes with the state.
            const std::uint32_t prev = s->word.fetch_or(detail::kHasValue, std::memory_order_acq_rel);
            if (!(prev & detail::kReceiverGone)) {
                detail::notify_done(s, prev);
                // The receiver, given its answer, may send its next command at once.
                expect_work_soon();
            }
        }
        detail::unref(s);
    }

    // True when the receiver has been dropped: nobody waits for the value.
    bool receiver_gone() const {
        if (!s_ || s_->inherited()) return true;
        return (s_->word.load(std::memory_order_acquire) & detail::kReceiverGone) != 0;
    }

    explicit operator bool() const noexcept { return s_ != nullptr; }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotSender(detail::OneshotState<T>* s) : s_(s) {}

    void close() {
        auto* s = std::exchange(s_, nullptr);
        if (!s) return;
        if (s->inherited()) return;
        const std::uint32_t prev = s->word.fetch_or(detail::kSenderGone, std::memory_order_acq_rel);
        if (!(prev & detail::kReceiverGone)) detail::notify_done(s, prev);
        detail::unref(s);
    }

    detail::OneshotState<T>* s_ = nullptr;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::exchange(o.s_, nullptr);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    explicit operator bool() const noexcept { return s_ != nullptr; }

    // Without waiting: Ready moves the value into `out`; Closed means the sender
    // went away without a value.
    Poll try_take(std::optional<T>& out) {
        if (!s_) return Poll::Closed;
        // Also in a child made by fork(): a value published before the fork is whole.
        const std::uint32_t w = s_->word.load(std::memory_order_acquire);
        if (w & detail::kHasValue) {
            if (w & detail::kTaken) return Poll::Closed;
            out.emplace(std::move(*s_->value));
            s_->value.reset();
            s_->word.fetch_or(detail::kTaken, std::memory_order_relaxed);
            return Poll::Ready;
        }
        return (w & detail::kSenderGone) || s_->inherited() ? Poll::Closed : Poll::Pending;
    }

    // Waits up to `timeout` until a value arrived or the sender is gone; true
    // when try_take will not return Pending. Spins for a short while first.
    bool wait_for(std::chrono::nanoseconds timeout) {
        if (!s_ || s_->inherited()) return true;
        std::uint32_t w = s_->word.load(std::memory_order_acquire);
        if (w & detail::kDone) return true;
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + timeout;
        AdaptiveSpin& spin = this_thread_spin();
        if (const auto spin_for = std::min(timeout, spin.limit()); spin_for.count() > 0) {
            const auto spin_until = start + spin_for;
            for (;;) {
                spin_pause();
                w = s_->word.load(std::memory_order_acquire);
                if (w & detail::kDone) {
                    spin.found(std::chrono::steady_clock::now() - start);
                    return true;
                }
                if (std::chrono::steady_clock::now() >= spin_until) break;
            }
            spin.missed();
        }
        w = s_->word.fetch_or(detail::kParked, std::memory_order_acq_rel) | detail::kParked;
        for (;;) {
            if (w & detail::kDone) return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            park(s_->word, w, deadline - now);
            w = s_->word.load(std::memory_order_acquire);
        }
    }

    bool ready() const {
        if (!s_ || s_->inherited()) return true;
        return (s_->word.load(std::memory_order_acquire) & detail::kDone) != 0;
    }

    // Calls `cb` once when a value arrives or the sender goes, on the thread
    // that causes it (never under the channel's lock). If that already happened,
    // `cb` runs right here. Replaces a callback that has not fired yet.
    void on_ready(std::function<void()> cb) {
        if (!s_ || s_->inherited()) {
            cb();
            return;
        }
        std::function<void()> fire;
        {
            std::lock_guard lock(s_->callback_mutex);
            s_->callback = std::move(cb);
            // Whoever takes the callback out under the lock runs it: here when
            // the sender finished first, else the sender once it sees the flag.
            const std::uint32_t prev = s_->word.fetch_or(detail::kHasCallback, std::memory_order_acq_rel);
            if (prev & detail::kDone) fire = std::exchange(s_->callback, nullptr);
        }
        if (fire) fire();
    }

    // Made before this process was forked from its parent.
    bool inherited() const noexcept { return s_ && s_->inherited(); }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotReceiver(detail::OneshotState<T>* s) : s_(s) {}

    void release() {
        auto* s = std::exchange(s_, nullptr);
        if (!s) return;
        if (s->inherited()) return;
        const std::uint32_t prev = s->word.fetch_or(detail::kReceiverGone, std::memory_order_acq_rel);
        if (prev & detail::kHasCallback) {
            std::function<void()> old;
            std::lock_guard lock(s->callback_mutex);
            old = std::exchange(s->callback, nullptr);
        }
        detail::unref(s);
    }

    detail::OneshotState<T>* s_ = nullptr;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto* s = new detail::OneshotState<T>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace kova::runtime
