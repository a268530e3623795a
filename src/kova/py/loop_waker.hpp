#pragma once
// Waking asyncio from the session's threads without the interpreter lock.
// Each event loop gets one waker: an eventfd registered once with
// loop.add_reader, and a queue of wake-up ids. A session thread only appends
// an id and, when the queue was empty, writes the eventfd; the reader callback
// then runs on the loop, drains every id at once and resolves the matching
// loop futures. A loop that cannot take a reader is served by a helper thread
// (never a session thread) through call_soon_threadsafe.
//
// Ownership: the coroutine that waits owns its loop future and a reference to
// the waker, both through its WakeTicket, where the collector sees them; the
// waker knows the future only by id and owns no Python object. A task dropped
// while it waits (its loop closed, say) is so collected with its coroutine,
// which lets go of everything it borrowed.

#include <cstdint>
#include <functional>
#include <memory>

#include "kova/py/ref.hpp"

namespace kova::py {

struct WakeQueue;

// A registration of one loop future with its loop's waker.
class WakeTicket {
public:
    WakeTicket() = default;
    WakeTicket(WakeTicket&& o) noexcept;
    WakeTicket& operator=(WakeTicket&& o) noexcept;
    WakeTicket(const WakeTicket&) = delete;
    WakeTicket& operator=(const WakeTicket&) = delete;
    ~WakeTicket();  // forgets the future if it was not resolved yet; lock held

    // The callback for Op::on_ready: safe on any thread; it never takes the
    // interpreter lock.
    std::function<void()> waker() const;
    // The loop future (borrowed).
    PyObject* future() const noexcept { return future_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(waker_); }
    int traverse(visitproc visit, void* arg) const;

private:
    friend WakeTicket register_future(PyObject* loop, Ref future);
    void unregister() noexcept;

    Ref waker_;
    Ref future_;
    std::shared_ptr<WakeQueue> queue_;
    std::uint64_t id_ = 0;
};

// Registers `future` (of `loop`) to be resolved with None when the ticket's
// waker fires. The loop's waker is registered for the loop only once the loop
// took its reader (or its helper thread runs). Throws with a Python error set.
WakeTicket register_future(PyObject* loop, Ref future);

// The waker class, for the module state.
Ref build_loop_waker_class();

}  // namespace kova::py
