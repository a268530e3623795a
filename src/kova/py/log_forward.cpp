// Records for the `logging` module. The logger's sink appends each record to a
// queue and returns at once, whichever thread wrote it (a runtime worker never
// waits for the interpreter lock); a Python thread of the package takes the
// records with _log_take, the lock released while it waits, and hands them to
// `logging`. Once the queue is closed (at exit) records go to standard error.

#include "kova/py/log_forward.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "kova/py/args.hpp"
#include "kova/py/convert.hpp"
#include "kova/py/errors.hpp"
#include "kova/py/methods.hpp"
#include "kova/util/log.hpp"
#include "kova/util/log_queue.hpp"

namespace kova::py {

namespace {

// Made by the first successful _log_to_python and kept to the end: the
// logger's sink holds it too, and session threads may write while the
// interpreter shuts down.
std::shared_ptr<log::RecordQueue> g_queue;  // guarded by the interpreter lock

const Params kLogToPythonParams("_log_to_python", {"level"});
const Params kLogTakeParams("_log_take", {"wait"});
const Params kLogCloseParams("_log_close", {});
const Params kLogPendingParams("_log_pending", {});

std::shared_ptr<log::RecordQueue> queue() {
    if (!g_queue) raise(PyExc_RuntimeError, "the driver's records are not forwarded to Python");
    return g_queue;
}

Ref text(const std::string& s) {
    return Ref::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// (level, target, message, time in seconds since the epoch)
Ref record_tuple(const log::QueuedRecord& r) {
    Ref level = Ref::check(PyLong_FromLong(static_cast<long>(r.level)));
    Ref target = text(r.target);
    Ref message = text(r.message);
    double secs = std::chrono::duration<double>(r.time.time_since_epoch()).count();
    Ref time = Ref::check(PyFloat_FromDouble(secs));
    return Ref::check(PyTuple_Pack(4, level.get(), target.get(), message.get(), time.get()));
}

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The reader woke while the interpreter shuts down (the exit hook did not get
// to stop it): taking the interpreter lock back would end this thread by an
// unwind that C++ frames cannot pass. Its records and every later one go to
// standard error instead, and the thread waits for the process to end.
[[noreturn]] void write_to_stderr_until_exit(log::RecordQueue& q, std::vector<log::QueuedRecord>& records) noexcept {
    q.close();
    for (;;) {
        for (const auto& r : records) log::write_stderr(r.level, r.target, r.message);
        records.clear();
        try {
            records = q.take(false);
        } catch (...) {
        }
        if (records.empty()) std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

// Installs the logger at facade level `level` (1 error .. 5 trace) with the
// queue as its sink; False when a logger was already installed.
PyObject* log_to_python(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        PyObject* arg[1];
        kLogToPythonParams.match(args, nargsf, kwnames, arg);
        std::int32_t v = to_i32(arg[0], "level");
        if (v < static_cast<int>(log::Level::Error) || v > static_cast<int>(log::Level::Trace))
            raise(PyExc_ValueError, "level must be between 1 (error) and 5 (trace)");
        auto q = std::make_shared<log::RecordQueue>();
        auto sink = [q](log::Level level, std::string_view target, std::string_view message) {
            if (!q->push(level, target, message)) log::write_stderr(level, target, message);
        };
        if (!log::install(static_cast<log::Level>(v), std::move(sink))) Py_RETURN_FALSE;
        g_queue = std::move(q);
        Py_RETURN_TRUE;
    });
}

// Every queued record as a list of tuples; with `wait`, blocks (the lock
// released) until there is one. None once the queue is closed and drained.
// Not noexcept: when finalization starts between the check below and taking
// the lock back, the interpreter ends this thread by a forced unwind, which
// must pass through (guard rethrows it).
PyObject* log_take(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* arg[1];
        kLogTakeParams.match(args, nargsf, kwnames, arg);
        bool wait = to_bool(arg[0], "wait");
        std::shared_ptr<log::RecordQueue> q = queue();
        std::vector<log::QueuedRecord> records;
        if (wait) {
            PyThreadState* ts = PyEval_SaveThread();
            try {
                records = q->take(true);
            } catch (...) {
                PyEval_RestoreThread(ts);
                throw;
            }
            if (interpreter_finalizing()) write_to_stderr_until_exit(*q, records);
            PyEval_RestoreThread(ts);
        } else {
            records = q->take(false);
        }
        if (records.empty() && q->closed()) Py_RETURN_NONE;
        Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(records.size())));
        for (std::size_t i = 0; i < records.size(); ++i)
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), record_tuple(records[i]).release());
        return list.release();
    });
}

// Refuses later records (they go to standard error) and wakes the reader.
PyObject* log_close(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        kLogCloseParams.match(args, nargsf, kwnames, nullptr);
        queue()->close();
        Py_RETURN_NONE;
    });
}

// (records queued now, the most ever queued at once)
PyObject* log_pending(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        kLogPendingParams.match(args, nargsf, kwnames, nullptr);
        auto q = queue();
        return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(q->size()), static_cast<Py_ssize_t>(q->peak()));
    });
}

PyMethodDef defs[] = {
    fast_method("_log_to_python", log_to_python, "_log_to_python(level)\n--\n\n"),
    fast_method("_log_take", log_take, "_log_take(wait)\n--\n\n"),
    fast_method("_log_close", log_close, "_log_close()\n--\n\n"),
    fast_method("_log_pending", log_pending, "_log_pending()\n--\n\n"),
    kMethodTableEnd,
};

}  // namespace

PyMethodDef* log_forward_defs() { return defs; }

}  // namespace kova::py
