// Loading and calling the conversion scripts. Each script has a cell, kept in
// the module state for the process, that goes once from empty to filled (the entry function, or the
// exception that loading raised) and stays so.
//
// Locking: the cell's mutex is only ever held for a few instructions and never
// while waiting for the interpreter lock, and a thread that finds the cell
// being filled waits with the interpreter lock released. The filling thread
// keeps the interpreter lock while the script runs (the script may release and
// re-take it, for example while importing), so neither side can end up
// waiting for a lock the other holds.

#include "kova/py/conversion.hpp"

#include <atomic>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kova/py/embedded_scripts.hpp"
#include "kova/py/methods.hpp"
#include "kova/py/module_state.hpp"
#include "kova/py/ref.hpp"

namespace kova::py {

namespace {

struct Script {
    const char* source;       // NUL-terminated Python source
    const char* file_name;    // shown in tracebacks
    const char* module_name;  // the entry in sys.modules
    const char* entry;        // the function that converts a Rows object
};

const Script kNumpyScript{embedded::to_numpy_py, "to_numpy.py", "to_numpy", "to_np_arr"};
const Script kPandasScript{embedded::to_pandas_py, "to_pandas.py", "to_pandas", "to_pd_df"};
// What both scripts import from; its "entry" only proves it ran to the end.
const Script kCommonScript{embedded::conversion_common_py, "conversion_common.py", "_kova_conversion_common",
                           "import_optional"};

// Takes the exception in flight, normalised and with its traceback attached,
// and clears the error indicator. Never null: a failure without an exception
// would be a broken C API contract, reported as SystemError.
PyObject* take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = PyErr_GetRaisedException();
#else
    PyObject* type = nullptr;
    PyObject* exc = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    if (exc && tb) PyException_SetTraceback(exc, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
#endif
    if (!exc) {
        PyErr_SetString(PyExc_SystemError, "conversion script failed without an exception");
        return take_exception();
    }
    return exc;
}

// Makes exc the exception in flight; steals the reference.
void raise_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

class ScriptCell {
public:
    // `before`, when given, is loaded first: the module the script imports from.
    explicit ScriptCell(const Script& script, ScriptCell* before = nullptr) noexcept
        : script_(script), before_(before) {}

    PyObject* call(PyObject* rows) noexcept {
        PyObject* entry = load();
        return entry ? PyObject_CallOneArg(entry, rows) : nullptr;
    }

    // The entry function (borrowed: the cell keeps it for the life of the
    // process), or null with the exception set.
    PyObject* load() noexcept {
        for (;;) {
            if (state_.load(std::memory_order_acquire) == Filled) return stored();
            bool mine = false;
            bool reentered = false;
            {
                std::lock_guard lock(mu_);
                int state = state_.load(std::memory_order_relaxed);
                if (state == Empty) {
                    state_.store(Filling, std::memory_order_relaxed);
                    filler_ = std::this_thread::get_id();
                    mine = true;
                } else if (state == Filling) {
                    reentered = filler_ == std::this_thread::get_id();
                }
            }
            if (mine) return fill();
            if (reentered) {
                // Waiting for ourselves would never end.
                PyErr_Format(PyExc_RuntimeError, "%s is being loaded by this thread and cannot be used until it is done",
                             script_.file_name);
                return nullptr;
            }
            wait_while_filling();
        }
    }

private:
    enum State : int { Empty, Filling, Filled };

    void wait_while_filling() noexcept {
        Py_BEGIN_ALLOW_THREADS
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return state_.load(std::memory_order_relaxed) != Filling; });
        }  // the mutex goes before the interpreter lock is taken again
        Py_END_ALLOW_THREADS
    }

    // Runs the script; the caller gets exactly what it gave, the original
    // exception included.
    PyObject* fill() noexcept {
        PyObject* fn = nullptr;
        if (before_ && !before_->load()) {
            // The shared module failed: this script fails with its exception.
        } else if (Ref code = Ref::steal(Py_CompileString(script_.source, script_.file_name, Py_file_input))) {
            Ref module = Ref::steal(PyImport_ExecCodeModuleEx(script_.module_name, code.get(), script_.file_name));
            if (module) fn = PyObject_GetAttrString(module.get(), script_.entry);
        }
        if (fn) {
            publish(fn, nullptr);
            return fn;
        }
        PyObject* exc = take_exception();
        if (!PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
            // Ctrl-C (or an exit) during the first import says nothing about
            // the script; keeping it would make every later call fail.
            {
                std::lock_guard lock(mu_);
                state_.store(Empty, std::memory_order_relaxed);
            }
            cv_.notify_all();
            raise_exception(exc);
            return nullptr;
        }
        publish(nullptr, exc);
        raise_exception(Py_NewRef(exc));
        return nullptr;
    }

    // Takes over the references.
    void publish(PyObject* fn, PyObject* exc) noexcept {
        if (exc) {
            error_type_ = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
            error_args_ = PyObject_GetAttrString(exc, "args");
            if (!error_args_) PyErr_Clear();
            error_cause_ = PyException_GetCause(exc);
        }
        {
            std::lock_guard lock(mu_);
            function_ = fn;
            error_ = exc;
            state_.store(Filled, std::memory_order_release);
        }
        cv_.notify_all();
    }

    PyObject* stored() noexcept {
        if (function_) return function_;
        raise_exception(fresh_error());
        return nullptr;
    }

    // A new exception object like the stored one: same type, arguments and
    // cause. Re-raising the stored object itself would pile each call's
    // traceback and context onto it.
    PyObject* fresh_error() noexcept {
        if (error_args_) {
            if (PyObject* exc = PyObject_Call(error_type_, error_args_, nullptr)) {
                if (PyExceptionInstance_Check(exc)) {
                    if (error_cause_) PyException_SetCause(exc, Py_NewRef(error_cause_));
                    return exc;
                }
                Py_DECREF(exc);
            } else {
                PyErr_Clear();
            }
        }
        // A type that cannot be rebuilt from its arguments: the original it is.
        return Py_NewRef(error_);
    }

    const Script& script_;
    ScriptCell* const before_;
    std::atomic<int> state_{Empty};
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread::id filler_;
    // Set once, under mu_, before state_ becomes Filled; never released.
    PyObject* function_ = nullptr;
    PyObject* error_ = nullptr;
    PyObject* error_type_ = nullptr;
    PyObject* error_args_ = nullptr;
    PyObject* error_cause_ = nullptr;
};

}  // namespace

// The shared module first, then either script.
class ConversionScripts {
public:
    ScriptCell common{kCommonScript};
    ScriptCell numpy{kNumpyScript, &common};
    ScriptCell pandas{kPandasScript, &common};
};

std::shared_ptr<ConversionScripts> make_conversion_scripts() { return std::make_shared<ConversionScripts>(); }

PyObject* rows_to_numpy(ConversionScripts& scripts, PyObject* rows) noexcept { return scripts.numpy.call(rows); }

PyObject* rows_to_pandas(ConversionScripts& scripts, PyObject* rows) noexcept { return scripts.pandas.call(rows); }

namespace {

// The pandas script's frame_of, looked up in the script's globals on each call.
PyObject* pandas_frame_fn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    if (PyVectorcall_NARGS(nargsf) != 2 || kwnames != nullptr) {
        PyErr_SetString(PyExc_TypeError, "_pandas_frame() takes exactly two positional arguments (series, names)");
        return nullptr;
    }
    PyObject* entry = module_state().conversion_scripts->pandas.load();  // borrowed
    if (!entry) return nullptr;
    PyObject* globals = PyFunction_Check(entry) ? PyFunction_GetGlobals(entry) : nullptr;  // borrowed
    Ref assemble = Ref::borrow(globals ? PyDict_GetItemString(globals, "frame_of") : nullptr);
    if (!assemble) {
        PyErr_SetString(PyExc_RuntimeError, "the pandas conversion script has no frame_of");
        return nullptr;
    }
    return PyObject_Vectorcall(assemble.get(), args, 2, nullptr);
}

PyMethodDef pandas_frame_method = fast_method(
    "_pandas_frame", pandas_frame_fn,
    "_pandas_frame(series, names, /)\n--\n\n"
    "The data frame of the column series under the names, put together as Rows.to_pandas() does");

}  // namespace

PyMethodDef* pandas_frame_def() { return &pandas_frame_method; }

}  // namespace kova::py
