#pragma once
// Waking asyncio from the session's threads without the interpreter lock.
// Each event loop gets one waker: an eventfd registered once with
// loop.add_reader, and a queue of wake-up ids. A session thread only appends
// an id and, when the queue was empty, writes the eventfd; the reader callback
// then runs on the loop, drains every id at once and resolves the matching
// loop futures. A loop that cannot take a reader is served by a helper thread
// (never a session thread) through call_soon_threadsafe.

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
    WakeTicket(WakeTicket&&) noexcept;
    WakeTicket& operator=(WakeTicket&&) noexcept;
    ~WakeTicket();  // forgets the future if it was not resolved yet; lock held

    // The callback for Op::on_ready: safe on any thread; it never takes the
    // interpreter lock.
    std::function<void()> waker() const;
    explicit operator bool() const noexcept { return waker_ != nullptr; }

private:
    friend WakeTicket register_future(PyObject* loop, PyObject* future);
    PyObject* waker_ = nullptr;  // the loop's waker object (owned reference)
    std::shared_ptr<WakeQueue> queue_;
    std::uint64_t id_ = 0;
};

// Registers `future` (of `loop`) to be resolved with None when the ticket's
// waker fires. Throws with a Python error set.
WakeTicket register_future(PyObject* loop, PyObject* future);

}  // namespace kova::py
