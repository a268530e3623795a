// Making the module state: every class, member and interned name at once.

#include "kova/py/module_state.hpp"

#include <memory>

#include "kova/py/classes.hpp"
#include "kova/py/conversion.hpp"
#include "kova/py/coroutine.hpp"
#include "kova/py/errors.hpp"
#include "kova/py/loop_waker.hpp"

namespace kova::py {

namespace {

// Made once and never freed: session threads and the waker's helper threads
// may still look at it while the interpreter shuts down.
ModuleState* g_state = nullptr;

Ref intern(const char* text) { return Ref::check(PyUnicode_InternFromString(text)); }

}  // namespace

ModuleState& init_module_state() {
    if (g_state) return *g_state;
    auto st = std::make_unique<ModuleState>();
    st->internal_failure = build_internal_failure_class();
    st->session_config = build_session_config_class();
    st->session_handle = build_session_handle_class();
    st->result_handle = build_result_handle_class();
    st->cancel_handle = build_cancel_handle_class();
    st->session_status = build_session_status_class(st->statuses);
    st->row_iter = build_row_iter_class();
    st->rows = build_rows_class();
    st->row_type = build_row_type_class();
    st->coroutine = build_coroutine_class();
    st->loop_waker = build_loop_waker_class();
    st->conversion_scripts = make_conversion_scripts();

    st->str_create_future = intern("create_future");
    st->str_asyncio_future_blocking = intern("_asyncio_future_blocking");
    st->str_done = intern("done");
    st->str_set_result = intern("set_result");
    st->str_add_reader = intern("add_reader");
    st->str_call_soon_threadsafe = intern("call_soon_threadsafe");
    st->str_is_closed = intern("is_closed");
    g_state = st.release();
    return *g_state;
}

PyObject* ModuleState::keyword(const char* name) {
    auto it = keywords.find(name);
    if (it == keywords.end()) it = keywords.emplace(name, intern(name)).first;
    return it->second.get();
}

ModuleState& module_state() noexcept { return *g_state; }

ModuleState* module_state_if_made() noexcept { return g_state; }

}  // namespace kova::py
