// SessionHandle, ResultHandle and CancelHandle: thin Python objects over the
// session's command channel and a query's result channel.

#include "kova/py/args.hpp"
#include "kova/py/borrow.hpp"
#include "kova/py/classes.hpp"
#include "kova/py/convert.hpp"
#include "kova/py/errors.hpp"
#include "kova/py/methods.hpp"
#include "kova/py/ops.hpp"
#include "kova/py/type_builder.hpp"
#include "kova/runtime/runtime.hpp"

namespace kova::py {

namespace {

struct SessionHandleBox {
    BorrowState borrow;
    session::SessionHandle handle;

    explicit SessionHandleBox(session::SessionHandle h) : handle(std::move(h)) {}
};

struct ResultHandleBox {
    BorrowState borrow;
    ResultState state;
};

struct CancelHandleBox {
    BorrowState borrow;
    session::CancelHandle cancel;

    explicit CancelHandleBox(const session::CancelHandle& c) : cancel(c) {}
};

PyTypeObject* g_session_handle = nullptr;
PyTypeObject* g_result_handle = nullptr;
PyTypeObject* g_cancel_handle = nullptr;

// The blocking methods make sure the process runtime exists before they wait.
void force_runtime() { runtime::Runtime::get(); }

// ---- SessionHandle ------------------------------------------------------

session::SessionHandle& handle_of(PyObject* self) { return unbox<SessionHandleBox>(self).handle; }

Ref query(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, const Params& params,
          QueryOp::Mode mode) {
    PyObject* arg[1];
    params.match(args, nargsf, kwnames, arg);
    SharedBorrow borrow(unbox<SessionHandleBox>(self).borrow);
    std::string sql = to_utf8(arg[0], "query");
    force_runtime();
    auto submission = handle_of(self).submit_query(std::move(sql));
    if (!submission) raise(PyExc_ValueError, submission.error().text());
    QueryOp op(std::move(submission.value()), mode);
    return run_blocking(op);
}

const Params submit_query_params("SessionHandle.submit_query", {"query"});
const Params run_query_params("SessionHandle.run_query", {"query"});
const Params restart_params("SessionHandle.restart", {});
const Params status_params("SessionHandle.status", {});
const Params stop_params("SessionHandle.stop", {});

PyObject* session_submit_query(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] { return query(self, args, nargsf, kwnames, submit_query_params, QueryOp::Mode::Submit).release(); });
}

PyObject* session_run_query(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] { return query(self, args, nargsf, kwnames, run_query_params, QueryOp::Mode::Run).release(); });
}

template <session::SendOp (session::SessionHandle::*Send)() const>
Ref command(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, const Params& params,
            const char* doing) {
    params.match(args, nargsf, kwnames, nullptr);
    SharedBorrow borrow(unbox<SessionHandleBox>(self).borrow);
    force_runtime();
    CommandOp op((handle_of(self).*Send)(), doing);
    return run_blocking(op);
}

PyObject* session_restart(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        return command<&session::SessionHandle::restart>(self, args, nargsf, kwnames, restart_params,
                                                         "sending the restart command")
            .release();
    });
}

PyObject* session_stop(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        return command<&session::SessionHandle::stop>(self, args, nargsf, kwnames, stop_params,
                                                      "sending the stop command")
            .release();
    });
}

PyObject* session_status(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        status_params.match(args, nargsf, kwnames, nullptr);
        SharedBorrow borrow(unbox<SessionHandleBox>(self).borrow);
        force_runtime();
        StatusRequestOp op(handle_of(self).status());
        return run_blocking(op).release();
    });
}

int session_bool(PyObject* self) noexcept {
    return guard_value<int>([&] {
        SharedBorrow borrow(unbox<SessionHandleBox>(self).borrow);
        force_runtime();
        StatusRequestOp op(handle_of(self).status());
        Ref status = run_blocking(op);
        return status.get() == status_object(wire::SessionStatus::Connected).get() ? 1 : 0;
    });
}

PyMethodDef session_methods[] = {
    fast_method("submit_query", session_submit_query, "submit_query($self, query)\n--\n\nSubmits a query for execution"),
    fast_method("run_query", session_run_query,
                "run_query($self, query)\n--\n\nSends a query to the server and waits for the result. Returns a "
                "list of results as Rows objects"),
    fast_method("restart", session_restart,
                "restart($self)\n--\n\nRestarts the KOVA client session (but only if stopped or failed, otherwise "
                "does nothing)"),
    fast_method("status", session_status,
                "status($self)\n--\n\nReturns the KOVA client session status as a SessionStatus enum"),
    fast_method("stop", session_stop, "stop($self)\n--\n\nStops the KOVA client session"),
    method_table_end,
};

// ---- ResultHandle -------------------------------------------------------

const Params get_params("ResultHandle.get", {});
const Params try_get_params("ResultHandle.try_get", {});

PyObject* result_get(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        get_params.match(args, nargsf, kwnames, nullptr);
        auto& box = unbox<ResultHandleBox>(self);
        ExclusiveBorrow borrow(box.borrow);
        ResultWaitOp op(box.state);
        return run_blocking(op).release();
    });
}

PyObject* result_try_get(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        try_get_params.match(args, nargsf, kwnames, nullptr);
        auto& box = unbox<ResultHandleBox>(self);
        ExclusiveBorrow borrow(box.borrow);
        if (!settle(box.state)) return Ref::borrow(Py_None).release();
        return box.state.done->to_python().release();
    });
}

PyMethodDef result_methods[] = {
    fast_method("get", result_get, "get($self)\n--\n\nWaits for the result to be ready and returns it"),
    fast_method("try_get", result_try_get,
                "try_get($self)\n--\n\nIf the result is ready, returns it, otherwise returns None"),
    method_table_end,
};

// ---- CancelHandle -------------------------------------------------------

const Params cancel_params("CancelHandle.cancel", {});

PyObject* cancel_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        cancel_params.match(args, nargsf, kwnames, nullptr);
        auto& box = unbox<CancelHandleBox>(self);
        SharedBorrow borrow(box.borrow);
        CommandOp op(box.cancel.cancel(), "sending the cancel command");
        return run_blocking(op).release();
    });
}

PyMethodDef cancel_methods[] = {
    fast_method("cancel", cancel_cancel,
                "cancel($self)\n--\n\nTries to cancel a submitted query. If the query is already done, does "
                "nothing."),
    method_table_end,
};

}  // namespace

PyTypeObject* session_handle_class() {
    if (!g_session_handle) {
        g_session_handle = build_class({
            "kova_driver.SessionHandle",
            "Handle through which users can interact with the KOVA client session",
            static_cast<int>(sizeof(Box<SessionHandleBox>)),
            box_dealloc<SessionHandleBox>,
            false,
            {
                {Py_tp_methods, session_methods},
                {Py_nb_bool, reinterpret_cast<void*>(session_bool)},
            },
        });
    }
    return g_session_handle;
}

PyTypeObject* result_handle_class() {
    if (!g_result_handle) {
        g_result_handle = build_class({
            "kova_driver.ResultHandle",
            "Handle through which users can obtain results from submitted KOVA queries",
            static_cast<int>(sizeof(Box<ResultHandleBox>)),
            box_dealloc<ResultHandleBox>,
            false,
            {{Py_tp_methods, result_methods}},
        });
    }
    return g_result_handle;
}

PyTypeObject* cancel_handle_class() {
    if (!g_cancel_handle) {
        g_cancel_handle = build_class({
            "kova_driver.CancelHandle",
            "Handle through which users can cancel submitted KOVA queries",
            static_cast<int>(sizeof(Box<CancelHandleBox>)),
            box_dealloc<CancelHandleBox>,
            false,
            {{Py_tp_methods, cancel_methods}},
        });
    }
    return g_cancel_handle;
}

Ref new_session_handle(session::SessionHandle handle) {
    return new_box<SessionHandleBox>(session_handle_class(), std::move(handle));
}

Ref new_result_handle(session::ResultOp receiver) {
    Ref obj = new_box<ResultHandleBox>(result_handle_class());
    unbox<ResultHandleBox>(obj.get()).state.receiver = std::move(receiver);
    return obj;
}

Ref new_cancel_handle(const session::CancelHandle& cancel) {
    return new_box<CancelHandleBox>(cancel_handle_class(), cancel);
}

}  // namespace kova::py
