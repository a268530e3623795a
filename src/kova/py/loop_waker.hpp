#pragma once
// Waking asyncio from the session's threads without the interpreter lock.
// Each event loop gets one waker: an eventfd registered once with
// loop.add_reader, and a queue of wake-up ids. A session thread only appends
// an id and, when the queue was empty, writes the eventfd; the reader callback
// then runs on the loop, drains every id at once and resolves the matching
// loop futures. A loop that cannot take a reader is served by a helper thread
// (never a session thread) through call_soon_threadsafe.
//
// Ownership, all of it visible to the collector: a loop owns its waker through
// its reader (or the helper thread does, while the loop is open); the waker
// owns the futures waiting for a wake-up, so a running loop keeps a waiting
// task alive as it does one waiting on a socket. A coroutine that waits holds
// no reference to the waker: its WakeTicket names a slot in it and finds it
// gone once the waker is gone. So a waiting coroutine is in no cycle of its
// own making and needs no visit from the collector. The module state finds a
// loop's waker through weak references only. Once the loop is closed nothing
// outside holds the waker, and a task dropped while it waits is collected
// together with its future (and, by then unreferenced, its coroutine) and
// lets go of everything it borrowed.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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
    explicit operator bool() const noexcept { return static_cast<bool>(queue_); }

private:
    friend WakeTicket register_future(PyObject* loop, PyObject* future);
    void unregister() noexcept;

    std::shared_ptr<WakeQueue> queue_;
    std::uint64_t id_ = 0;
};

// Registers `future` (of `loop`; the waker takes a reference) to be resolved
// with None when the ticket's waker fires. A loop's waker is registered for
// the loop only once the loop took its reader (or its helper thread runs).
// Throws with a Python error set.
WakeTicket register_future(PyObject* loop, PyObject* future);

// The running loop of the coroutine drive in progress on this thread, while
// it hands its operation the wake-up (Op::on_ready): what asking asyncio again
// would return. Null outside such a scope.
class DriveLoop {
public:
    explicit DriveLoop(PyObject* loop) noexcept;
    ~DriveLoop();
    DriveLoop(const DriveLoop&) = delete;
    DriveLoop& operator=(const DriveLoop&) = delete;
    static PyObject* current() noexcept;

private:
    PyObject* outer_;
};

// Wake-ups raised on this thread while a DirectWakes lives, for futures of
// its loop, are resolved when it ends instead of through the eventfd: a
// callback of the loop itself that completes an operation wakes the waiting
// task without another turn of the loop. Lock held, on the loop's thread.
class DirectWakes {
public:
    explicit DirectWakes(PyObject* loop);
    ~DirectWakes();
    DirectWakes(const DirectWakes&) = delete;
    DirectWakes& operator=(const DirectWakes&) = delete;

private:
    friend struct WakeQueue;
    std::shared_ptr<WakeQueue> queue_;
    DirectWakes* outer_;
    std::vector<std::uint64_t> ids_;
};

// A loop keeps one thing for whoever comes next on it (loop_reader.cpp keeps
// a socket's registration between two awaits: the kept registration).
// Keeping replaces what was kept, and what stays kept is dropped within
// `for_seconds` by a timer on the loop, or with the loop's waker. Lock held,
// on the loop's thread. keep() drops `item` at once when the loop takes no
// timer.
void keep(PyObject* loop, std::shared_ptr<void> item, double for_seconds);
std::shared_ptr<void> take_kept(PyObject* loop);

// The waker class, for the module state.
Ref build_loop_waker_class();

}  // namespace kova::py
