// SessionHandle, ResultHandle and CancelHandle: thin Python objects over the
// session's command channel and a query's result channel.

#include "kova/py/args.hpp"
#include "kova/py/borrow.hpp"
#include "kova/py/classes.hpp"
#include "kova/py/convert.hpp"
#include "kova/py/coroutine.hpp"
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

// An awaitable method's call: new references to self and the arguments from
// the call on; the borrow and the conversions at the first drive.
template <class Borrow, class BoxT>
class MethodCall final : public AsyncCall {
public:
    using Start = std::unique_ptr<Op> (*)(PyObject* self, PyObject* const* args);

    MethodCall(PyObject* self, PyObject* const* args, std::size_t nargs, Start start)
        : self_(Ref::borrow(self)), start_(start) {
        for (std::size_t i = 0; i < nargs; ++i) args_.push_back(Ref::borrow(args[i]));
    }

    std::unique_ptr<Op> start() override {
        borrow_.emplace(unbox<BoxT>(self_.get()).borrow);
        std::vector<PyObject*> argv;
        for (auto& a : args_) argv.push_back(a.get());
        return start_(self_.get(), argv.data());
    }

    void release() noexcept override { borrow_.reset(); }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(self_.get());
        for (auto& a : args_) Py_VISIT(a.get());
        return 0;
    }

private:
    Ref self_;
    std::vector<Ref> args_;
    Start start_;
    std::optional<Borrow> borrow_;
};

template <class Borrow, class BoxT, std::size_t N>
PyObject* awaitable(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    const Params& params, const char* qualname, bool throw_hook,
                    typename MethodCall<Borrow, BoxT>::Start start) {
    return guard([&] {
        PyObject* arg[N > 0 ? N : 1];
        params.match(args, nargsf, kwnames, N > 0 ? arg : nullptr);
        auto call = std::make_unique<MethodCall<Borrow, BoxT>>(self, arg, N, start);
        return new_coroutine(std::move(call), qualname, throw_hook).release();
    });
}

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

PyObject* session_submit_query(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guard([&] { return query(self, args, nargsf, kwnames, submit_query_params, QueryOp::Mode::Submit).release(); });
}

PyObject* session_run_query(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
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

PyObject* session_restart(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guard([&] {
        return command<&session::SessionHandle::restart>(self, args, nargsf, kwnames, restart_params,
                                                         "sending the restart command")
            .release();
    });
}

PyObject* session_stop(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guard([&] {
        return command<&session::SessionHandle::stop>(self, args, nargsf, kwnames, stop_params,
                                                      "sending the stop command")
            .release();
    });
}

PyObject* session_status(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guard([&] {
        status_params.match(args, nargsf, kwnames, nullptr);
        SharedBorrow borrow(unbox<SessionHandleBox>(self).borrow);
        force_runtime();
        StatusRequestOp op(handle_of(self).status());
        return run_blocking(op).release();
    });
}

int session_bool(PyObject* self) {
    return guard_value<int>([&] {
        SharedBorrow borrow(unbox<SessionHandleBox>(self).borrow);
        force_runtime();
        StatusRequestOp op(handle_of(self).status());
        Ref status = run_blocking(op);
        return status.get() == status_object(wire::SessionStatus::Connected).get() ? 1 : 0;
    });
}

std::unique_ptr<Op> start_query(PyObject* self, PyObject* const* args, QueryOp::Mode mode) {
    std::string sql = to_utf8(args[0], "query");
    force_runtime();
    auto submission = handle_of(self).submit_query(std::move(sql));
    if (!submission) raise(PyExc_ValueError, submission.error().text());
    return std::make_unique<QueryOp>(std::move(submission.value()), mode);
}

const Params async_submit_query_params("SessionHandle.async_submit_query", {"query"});
const Params async_run_query_params("SessionHandle.async_run_query", {"query"});
const Params async_restart_params("SessionHandle.async_restart", {});
const Params async_status_params("SessionHandle.async_status", {});
const Params async_stop_params("SessionHandle.async_stop", {});

PyObject* session_async_submit_query(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                     PyObject* kwnames) noexcept {
    return awaitable<SharedBorrow, SessionHandleBox, 1>(
        self, args, nargsf, kwnames, async_submit_query_params, "SessionHandle.async_submit_query", false,
        [](PyObject* s, PyObject* const* a) { return start_query(s, a, QueryOp::Mode::Submit); });
}

// Only this one hands a thrown exception (a cancelled task) to its operation,
// which then cancels the query on the server.
PyObject* session_async_run_query(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                  PyObject* kwnames) noexcept {
    return awaitable<SharedBorrow, SessionHandleBox, 1>(
        self, args, nargsf, kwnames, async_run_query_params, "SessionHandle.async_run_query", true,
        [](PyObject* s, PyObject* const* a) { return start_query(s, a, QueryOp::Mode::Run); });
}

PyObject* session_async_restart(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                PyObject* kwnames) noexcept {
    return awaitable<SharedBorrow, SessionHandleBox, 0>(
        self, args, nargsf, kwnames, async_restart_params, "SessionHandle.async_restart", false,
        [](PyObject* s, PyObject* const*) -> std::unique_ptr<Op> {
            return std::make_unique<CommandOp>(handle_of(s).restart(), "sending the restart command");
        });
}

PyObject* session_async_stop(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return awaitable<SharedBorrow, SessionHandleBox, 0>(
        self, args, nargsf, kwnames, async_stop_params, "SessionHandle.async_stop", false,
        [](PyObject* s, PyObject* const*) -> std::unique_ptr<Op> {
            return std::make_unique<CommandOp>(handle_of(s).stop(), "sending the stop command");
        });
}

PyObject* session_async_status(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) noexcept {
    return awaitable<SharedBorrow, SessionHandleBox, 0>(
        self, args, nargsf, kwnames, async_status_params, "SessionHandle.async_status", false,
        [](PyObject* s, PyObject* const*) -> std::unique_ptr<Op> {
            return std::make_unique<StatusRequestOp>(handle_of(s).status());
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
    fast_method("async_submit_query", session_async_submit_query,
                "async_submit_query($self, query)\n--\n\nSubmits a query for execution asynchronously"),
    fast_method("async_run_query", session_async_run_query,
                "async_run_query($self, query)\n--\n\nSends a query to the server and awaits the result "
                "asynchronously. Returns a list of results as Rows objects."),
    fast_method("async_restart", session_async_restart,
                "async_restart($self)\n--\n\nRestarts the KOVA client session asynchronously (but only if "
                "stopped or failed, otherwise does nothing)"),
    fast_method("async_status", session_async_status,
                "async_status($self)\n--\n\nReturns the KOVA client session status asynchronously as a "
                "SessionStatus enum"),
    fast_method("async_stop", session_async_stop,
                "async_stop($self)\n--\n\nStops the KOVA client session asynchronously"),
    method_table_end,
};

// ---- ResultHandle -------------------------------------------------------

const Params get_params("ResultHandle.get", {});
const Params try_get_params("ResultHandle.try_get", {});

PyObject* result_get(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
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

const Params async_get_params("ResultHandle.async_get", {});

PyObject* result_async_get(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return awaitable<ExclusiveBorrow, ResultHandleBox, 0>(
        self, args, nargsf, kwnames, async_get_params, "ResultHandle.async_get", false,
        [](PyObject* s, PyObject* const*) -> std::unique_ptr<Op> {
            return std::make_unique<ResultWaitOp>(unbox<ResultHandleBox>(s).state);
        });
}

PyMethodDef result_methods[] = {
    fast_method("get", result_get, "get($self)\n--\n\nWaits for the result to be ready and returns it"),
    fast_method("try_get", result_try_get,
                "try_get($self)\n--\n\nIf the result is ready, returns it, otherwise returns None"),
    fast_method("async_get", result_async_get,
                "async_get($self)\n--\n\nAsynchronously waits for the result to be ready and returns it"),
    method_table_end,
};

// ---- CancelHandle -------------------------------------------------------

const Params cancel_params("CancelHandle.cancel", {});

PyObject* cancel_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guard([&] {
        cancel_params.match(args, nargsf, kwnames, nullptr);
        auto& box = unbox<CancelHandleBox>(self);
        SharedBorrow borrow(box.borrow);
        CommandOp op(box.cancel.cancel(), "sending the cancel command");
        return run_blocking(op).release();
    });
}

const Params async_cancel_params("CancelHandle.async_cancel", {});

PyObject* cancel_async_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return awaitable<SharedBorrow, CancelHandleBox, 0>(
        self, args, nargsf, kwnames, async_cancel_params, "CancelHandle.async_cancel", false,
        [](PyObject* s, PyObject* const*) -> std::unique_ptr<Op> {
            return std::make_unique<CommandOp>(unbox<CancelHandleBox>(s).cancel.cancel(), "sending the cancel command");
        });
}

PyMethodDef cancel_methods[] = {
    fast_method("cancel", cancel_cancel,
                "cancel($self)\n--\n\nTries to cancel a submitted query. If the query is already done, does "
                "nothing."),
    fast_method("async_cancel", cancel_async_cancel,
                "async_cancel($self)\n--\n\nAsynchronously tries to cancel a submitted query. If the query is "
                "already done, does nothing."),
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
