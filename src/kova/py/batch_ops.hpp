#pragma once
// Pipelined batches: the operation behind SessionHandle._run_queries and its
// awaitable twin. The whole batch is one command; its outcome is one list,
// in the order given, of each query's list of Rows or its exception object.

#include <memory>

#include "kova/py/ops.hpp"
#include "kova/py/ref.hpp"
#include "kova/session/session.hpp"

namespace kova::py {

// Converts `queries` (a sequence of str, never a single str or bytes) and
// sends the batch. TypeError for an item that is no str, ValueError for a
// text over 1 MiB (naming its position); in either case nothing is sent.
std::unique_ptr<Op> start_batch(const session::SessionHandle& handle, PyObject* queries);

}  // namespace kova::py
