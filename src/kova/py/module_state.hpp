#pragma once
// Everything the module keeps between calls: its classes, the SessionStatus
// members, the interned names, the conversion scripts' load cells and the
// registry of loop wakers. There is one
// state per process, made by the first execution of the module and kept to the
// end: the session runtime beneath it is process-wide too, so the module
// supports one interpreter only (and says so where the interpreter asks).

#include <array>
#include <memory>
#include <unordered_map>

#include "kova/py/ref.hpp"

namespace kova::py {

class ConversionScripts;

struct ModuleState {
    // The module's classes, in the order it lists them.
    Ref session_config;
    Ref session_handle;
    Ref result_handle;
    Ref cancel_handle;
    Ref session_status;
    Ref row_iter;
    Ref rows;
    Ref row_type;
    // Classes the module does not list.
    Ref coroutine;
    Ref loop_waker;
    Ref internal_failure;  // an exception class

    // SessionStatus members, by value: the same object wherever a status comes from.
    std::array<Ref, 4> statuses;

    // Interned attribute names.
    Ref str_create_future;
    Ref str_asyncio_future_blocking;
    Ref str_done;
    Ref str_set_result;
    Ref str_add_reader;
    Ref str_call_soon_threadsafe;
    Ref str_is_closed;

    // The load cells of the NumPy and pandas conversion scripts (conversion.hpp).
    std::shared_ptr<ConversionScripts> conversion_scripts;

    // Parameter names for keyword matching (args.hpp), interned on first use
    // and found by the address of their text.
    std::unordered_map<const char*, Ref> keywords;

    // The interned str of a parameter name; throws with a Python error set.
    PyObject* keyword(const char* name);

    // asyncio.get_running_loop; imported by the first awaited drive, not at
    // module import.
    Ref get_running_loop;

    // The waker of each loop. Where the loop takes weak references, a weak
    // key dictionary (made on first use) from the loop to a weak reference to
    // its waker: the loop owns its waker, this only finds it. A loop without
    // weak references is mapped to its waker for good. The last loop met and
    // its waker (both weakly) spare the lookup for the usual drive.
    Ref wakers;
    Ref wakers_of_strong_loops;
    Ref last_loop;
    Ref last_waker;
};

// Makes the state on the first call; later calls find it made. Throws with a
// Python error set (nothing is kept then).
ModuleState& init_module_state();

// The state; only after init_module_state succeeded.
ModuleState& module_state() noexcept;

// The state, or null before it is made (for reporting failures while it is).
ModuleState* module_state_if_made() noexcept;

inline PyTypeObject* as_type(const Ref& r) noexcept { return reinterpret_cast<PyTypeObject*>(r.get()); }

}  // namespace kova::py
