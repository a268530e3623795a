#pragma once
// Coroutine objects of the awaitable methods. Calling an async_ method matches
// its arguments and returns one of these; the first drive takes the borrow,
// converts the arguments and starts the operation; every drive polls it once.
// A pending operation suspends the awaiting task on a loop future, which the
// operation's wake-up resolves through the loop's waker (loop_waker.hpp).

#include <memory>

#include "kova/py/ops.hpp"
#include "kova/py/ref.hpp"

namespace kova::py {

// What one awaitable call does at its first drive.
class AsyncCall {
public:
    virtual ~AsyncCall() = default;
    // Takes the borrow of self, converts the arguments and returns the
    // operation. Throws with a Python error set (or Internal).
    virtual std::unique_ptr<Op> start() = 0;
    // Releases the borrow, if start() took it. Called once, lock held.
    virtual void release() noexcept = 0;
    // The Python objects the call holds (self, arguments), for the collector.
    virtual int traverse(visitproc visit, void* arg) = 0;
    // True when every object the call holds is of a class the collector does
    // not follow (str, int, the handles...): such a call closes no cycle.
    virtual bool acyclic() const noexcept { return false; }
};

// A new coroutine object. `qualname` is "ClassName.method_name"; `name` must
// point into it (the part after the dot). With `throw_hook`, throw() hands the
// exception to the operation (Op::interrupt) and drives it to its end before
// raising; without, throw() closes the coroutine and raises at once.
Ref new_coroutine(std::unique_ptr<AsyncCall> call, const char* qualname, bool throw_hook);

// The coroutine class, for the module state.
Ref build_coroutine_class();

}  // namespace kova::py
