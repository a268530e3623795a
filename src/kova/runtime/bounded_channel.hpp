#pragma once
// A bounded multi-producer, single-consumer channel. Senders run on any thread
// and never block: a send that finds the channel full becomes a waiting send,
// whose completion fires once it moved into the channel. The receiver polls
// (try_receive) and is woken through a notify callback that the owner installs.
// The channel counts its senders; with none left it is closed.
// In a child made by fork(), a channel made before the fork has no receiver:
// its senders neither count nor lock, and every send is refused.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "kova/runtime/fork.hpp"
#include "kova/runtime/oneshot.hpp"
#include "kova/util/result.hpp"

namespace kova::runtime {

struct ChannelClosed {};
using SendResult = Result<void, ChannelClosed>;

template <class T>
class BoundedChannel {
public:
    // `abandoned(item)` tells whether a waiting send that has no completion of
    // its own is still wanted (e.g. whether anyone waits for its reply).
    explicit BoundedChannel(std::size_t capacity, std::function<bool(const T&)> abandoned = {})
        : capacity_(capacity), abandoned_(std::move(abandoned)) {}

    // Sender side ------------------------------------------------------------

    void add_sender() {
        if (inherited()) return;
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void remove_sender() {
        if (inherited()) return;
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex_);
            if (--senders_ != 0) return;
            notify = notify_;
        }
        if (notify) notify();
    }

    // Queues `item` now if there is room; otherwise it waits outside the queue until there is.
    // `done` (optional) receives the outcome; dropping its receiver while the
    // item waits withdraws the item. Without `done`, the channel's
    // `abandoned` test decides. False when the receiver is gone: the item was
    // refused (and dropped).
    bool send(T item, OneshotSender<SendResult> done = {}) {
        if (inherited()) {
            complete(std::move(done), fail(ChannelClosed{}));
            return false;
        }
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_) {
                complete(std::move(done), fail(ChannelClosed{}));
                return false;
            }
            notify = notify_;  // a waiting send can matter too (e.g. a Stop while connecting)
            if (queue_.size() < capacity_ && waiting_.empty()) {
                queue_.push_back(std::move(item));
            } else {
                waiting_.push_back(WaitingSend{std::move(item), std::move(done)});
            }
        }
        if (done) done.send(SendResult{});
        if (notify) notify();
        return true;
    }

    // Receiver side ----------------------------------------------------------

    void set_notify(std::function<void()> notify) {
        std::lock_guard lock(mutex_);
        notify_ = std::move(notify);
    }

    enum class Recv { Item, Empty, Closed };

    Recv try_receive(std::optional<T>& out) {
        std::optional<OneshotSender<SendResult>> promoted;
        Recv r;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                // Only waiting sends that were abandoned can be left here.
                drop_abandoned_locked();
                if (queue_.empty()) return senders_ == 0 ? Recv::Closed : Recv::Empty;
            }
            out.emplace(std::move(queue_.front()));
            queue_.pop_front();
            promoted = promote_locked();
            r = Recv::Item;
        }
        if (promoted && *promoted) promoted->send(SendResult{});
        return r;
    }

    // Takes the front item only if `pred` accepts it.
    template <class Pred>
    bool try_receive_if(std::optional<T>& out, Pred pred) {
        std::optional<OneshotSender<SendResult>> promoted;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || !pred(queue_.front())) return false;
            out.emplace(std::move(queue_.front()));
            queue_.pop_front();
            promoted = promote_locked();
        }
        if (promoted && *promoted) promoted->send(SendResult{});
        return true;
    }

    // Removes and returns the first queued or waiting item that `pred` accepts.
    template <class Pred>
    std::optional<T> take_first(Pred pred) {
        std::lock_guard lock(mutex_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (pred(*it)) {
                std::optional<T> r(std::move(*it));
                queue_.erase(it);
                return r;
            }
        }
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (pred(it->item)) {
                std::optional<T> r(std::move(it->item));
                OneshotSender<SendResult> done = std::move(it->done);
                waiting_.erase(it);
                if (done) done.send(SendResult{});
                return r;
            }
        }
        return std::nullopt;
    }

    // True when try_receive would not come back Empty: items are waiting, or
    // no sender is left.
    bool ready() const {
        std::lock_guard lock(mutex_);
        return !queue_.empty() || !waiting_.empty() || senders_ == 0;
    }

    // Made before this process was forked from its parent.
    bool inherited() const noexcept { return generation_ != fork_generation(); }

    bool closed() const {
        if (inherited()) return true;
        std::lock_guard lock(mutex_);
        return senders_ == 0;
    }

    // The receiver is going away: waiting and later sends fail as closed.
    void close_receiver() {
        std::deque<WaitingSend> waiting;
        std::deque<T> queued;
        {
            std::lock_guard lock(mutex_);
            receiver_gone_ = true;
            notify_ = nullptr;
            waiting.swap(waiting_);
            queued.swap(queue_);
        }
        for (auto& p : waiting)
            if (p.done) p.done.send(fail(ChannelClosed{}));
    }

private:
    struct WaitingSend {
        T item;
        OneshotSender<SendResult> done;
    };

    static void complete(OneshotSender<SendResult> done, SendResult r) {
        // Completing under our lock is safe: a oneshot callback never calls back
        // into this channel synchronously.
        if (done) done.send(std::move(r));
    }

    bool is_abandoned(const WaitingSend& p) const {
        if (p.done) return p.done.receiver_gone();
        return abandoned_ && abandoned_(p.item);
    }

    void drop_abandoned_locked() {
        while (!waiting_.empty() && is_abandoned(waiting_.front())) waiting_.pop_front();
        if (!waiting_.empty() && queue_.size() < capacity_) {
            // Keep the channel moving even when it drained past a waiting send.
            queue_.push_back(std::move(waiting_.front().item));
            auto done = std::move(waiting_.front().done);
            waiting_.pop_front();
            if (done) done.send(SendResult{});
        }
    }

    // Moves the first waiting send that is still wanted into the queue.
    std::optional<OneshotSender<SendResult>> promote_locked() {
        while (!waiting_.empty()) {
            WaitingSend p = std::move(waiting_.front());
            waiting_.pop_front();
            if (is_abandoned(p)) continue;
            queue_.push_back(std::move(p.item));
            return std::optional<OneshotSender<SendResult>>(std::move(p.done));
        }
        return std::nullopt;
    }

    const std::size_t capacity_;
    std::function<bool(const T&)> abandoned_;
    mutable std::mutex mutex_;
    std::deque<T> queue_;
    std::deque<WaitingSend> waiting_;
    std::size_t senders_ = 0;
    bool receiver_gone_ = false;
    std::function<void()> notify_;
    const unsigned generation_ = fork_generation();
};

}  // namespace kova::runtime
