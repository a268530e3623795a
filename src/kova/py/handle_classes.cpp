// SessionHandle, ResultHandle and CancelHandle: thin Python objects over the
// session's command channel and a query's result channel.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "kova/py/args.hpp"
#include "kova/py/batch_ops.hpp"
#include "kova/py/borrow.hpp"
#include "kova/py/classes.hpp"
#include "kova/py/convert.hpp"
#include "kova/py/coroutine.hpp"
#include "kova/py/errors.hpp"
#include "kova/py/methods.hpp"
#include "kova/py/module_state.hpp"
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

// Session operations make sure the process runtime exists before they start.
void force_runtime() { runtime::Runtime::get(); }

// ---- what each operation does -------------------------------------------

// Converts the arguments (already matched) and starts the operation; the
// borrow of self is held around it.
using Start = std::unique_ptr<Op> (*)(PyObject* self, PyObject* const* args);

session::SessionHandle& handle_of(PyObject* self) { return unbox<SessionHandleBox>(self).handle; }

// One query as an operation of its own.
session::Queries one_query(PyObject* arg) {
    std::string sql = to_utf8(arg, "query");
    force_runtime();
    auto query = wire::Query::create(std::move(sql));
    if (!query) raise_refused_query(query.error());
    return session::one_query(std::move(query).value());
}

std::unique_ptr<Op> start_submit_query(PyObject* self, PyObject* const* args) {
    return std::make_unique<QueryOp>(handle_of(self).submit(one_query(args[0])), QueryOp::Mode::Submit);
}

// run_query and its awaitable twin: the calling thread may run the round trip itself.
std::unique_ptr<Op> start_run_query(PyObject* self, PyObject* const* args) {
    return std::make_unique<QueryOp>(
        handle_of(self).submit(one_query(args[0]), session::SessionHandle::Caller::Waiting), QueryOp::Mode::Run);
}

std::unique_ptr<Op> start_run_queries(PyObject* self, PyObject* const* args) {
    force_runtime();
    return start_batch(handle_of(self), args[0]);
}

std::unique_ptr<Op> start_restart(PyObject* self, PyObject* const*) {
    force_runtime();
    return std::make_unique<CommandOp>(handle_of(self).restart(), "sending the restart command");
}

std::unique_ptr<Op> start_stop(PyObject* self, PyObject* const*) {
    force_runtime();
    return std::make_unique<CommandOp>(handle_of(self).stop(), "sending the stop command");
}

std::unique_ptr<Op> start_status(PyObject* self, PyObject* const*) {
    force_runtime();
    return std::make_unique<StatusRequestOp>(handle_of(self).status());
}

std::unique_ptr<Op> start_get(PyObject* self, PyObject* const*) {
    return std::make_unique<ResultWaitOp>(unbox<ResultHandleBox>(self).state);
}

// try_get: the outcome if it is there, else None; never waits.
class ResultPeekOp final : public Op {
public:
    explicit ResultPeekOp(ResultState& state) : state_(&state) {}
    bool poll() override { return true; }
    void wait_for(std::chrono::nanoseconds) override {}
    void on_ready(std::function<void()> wake) override { wake(); }
    Ref finish() override {
        if (!settle(*state_)) return Ref::borrow(Py_None);
        return state_->done->to_python();
    }

private:
    ResultState* state_;
};

std::unique_ptr<Op> start_try_get(PyObject* self, PyObject* const*) {
    return std::make_unique<ResultPeekOp>(unbox<ResultHandleBox>(self).state);
}

std::unique_ptr<Op> start_cancel(PyObject* self, PyObject* const*) {
    return std::make_unique<CommandOp>(unbox<CancelHandleBox>(self).cancel.cancel(), "sending the cancel command");
}

template <class BoxT>
BorrowState& borrow_state(PyObject* self) {
    return unbox<BoxT>(self).borrow;
}

// The borrow a method holds on self for the whole call (for an awaitable,
// from its first drive to its end).
class HeldBorrow {
public:
    HeldBorrow(BorrowState& state, bool exclusive) {
        if (exclusive) {
            exclusive_.emplace(state);
        } else {
            shared_.emplace(state);
        }
    }

private:
    std::optional<SharedBorrow> shared_;
    std::optional<ExclusiveBorrow> exclusive_;
};

enum class Twin {
    None,        // blocking only
    Awaitable,   // and async_<name>; throw() closes it
    Cancelling,  // and async_<name>; throw() hands the exception to the operation
};

// One row of the table: a blocking method and, usually, its awaitable twin
// "async_<name>", which share the parameters, the borrow and the operation.
struct OpMethod {
    OpMethod(const char* cls, const char* name_, std::initializer_list<const char*> names, bool exclusive_,
             BorrowState& (*borrow_of_)(PyObject*), Start start_, Twin twin_, const char* doc_,
             const char* async_doc_ = nullptr)
        : name(name_),
          // A private method's twin stays private: _name -> _async_name.
          async_name(name_[0] == '_' ? std::string("_async") + name_ : std::string("async_") + name_),
          qualname(std::string(cls) + "." + name_),
          async_qualname(std::string(cls) + "." + async_name),
          params(qualname.c_str(), names),
          async_params(async_qualname.c_str(), names),
          exclusive(exclusive_),
          borrow_of(borrow_of_),
          start(start_),
          twin(twin_),
          doc(doc_),
          async_doc(async_doc_) {}
    OpMethod(const OpMethod&) = delete;
    OpMethod& operator=(const OpMethod&) = delete;

    const char* name;
    const std::string async_name;
    const std::string qualname;
    const std::string async_qualname;
    const Params params;
    const Params async_params;
    bool exclusive;
    BorrowState& (*borrow_of)(PyObject*);
    Start start;
    Twin twin;
    const char* doc;        // each with its text signature
    const char* async_doc;
};

// An awaitable method's call: new references to self and the arguments from
// the call on; the borrow and the conversions at the first drive.
class MethodCall final : public AsyncCall {
public:
    MethodCall(const OpMethod& method, PyObject* self, PyObject* const* args)
        : method_(method), self_(Ref::borrow(self)) {
        for (std::size_t i = 0; i < method.params.size(); ++i) args_[i] = Ref::borrow(args[i]);
    }

    std::unique_ptr<Op> start() override {
        borrow_.emplace(method_.borrow_of(self_.get()), method_.exclusive);
        PyObject* argv[Params::kMaxParams] = {};
        for (std::size_t i = 0; i < method_.params.size(); ++i) argv[i] = args_[i].get();
        return method_.start(self_.get(), argv);
    }

    void release() noexcept override { borrow_.reset(); }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(self_.get());
        for (auto& a : args_) Py_VISIT(a.get());
        return 0;
    }

    bool acyclic() const noexcept override {
        if (PyObject_IS_GC(self_.get())) return false;
        for (const auto& a : args_)
            if (a && PyObject_IS_GC(a.get())) return false;
        return true;
    }

private:
    const OpMethod& method_;
    Ref self_;
    std::array<Ref, Params::kMaxParams> args_;
    std::optional<HeldBorrow> borrow_;
};

// Not noexcept: a daemon thread ended at interpreter exit unwinds through here.
template <const OpMethod& M>
PyObject* call_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guard([&] {
        PyObject* arg[Params::kMaxParams] = {};
        M.params.match(args, nargsf, kwnames, arg);
        HeldBorrow borrow(M.borrow_of(self), M.exclusive);
        std::unique_ptr<Op> op = M.start(self, arg);
        return run_blocking(*op).release();
    });
}

template <const OpMethod& M>
PyObject* call_awaitable(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        PyObject* arg[Params::kMaxParams] = {};
        M.async_params.match(args, nargsf, kwnames, arg);
        return new_coroutine(std::make_unique<MethodCall>(M, self, arg), M.async_qualname.c_str(),
                             M.twin == Twin::Cancelling)
            .release();
    });
}

template <const OpMethod& M>
PyMethodDef blocking_def() {
    return fast_method(M.name, call_blocking<M>, M.doc);
}

template <const OpMethod& M>
PyMethodDef awaitable_def() {
    return fast_method(M.async_name.c_str(), call_awaitable<M>, M.async_doc);
}

// ---- the table ----------------------------------------------------------

const OpMethod kSubmitQuery{
    "SessionHandle", "submit_query", {"query"}, false, borrow_state<SessionHandleBox>,
    start_submit_query, Twin::Awaitable,
    "submit_query($self, query)\n--\n\nSubmits a query for execution",
    "async_submit_query($self, query)\n--\n\nSubmits a query for execution asynchronously"};

// Only this awaitable hands a thrown exception (a cancelled task) to its
// operation, which then cancels the query on the server.
const OpMethod kRunQuery{
    "SessionHandle", "run_query", {"query"}, false, borrow_state<SessionHandleBox>,
    start_run_query, Twin::Cancelling,
    "run_query($self, query)\n--\n\nSends a query to the server and waits for the result. Returns a list of "
    "results as Rows objects",
    "async_run_query($self, query)\n--\n\nSends a query to the server and awaits the result asynchronously. "
    "Returns a list of results as Rows objects."};

// Private: the batch call under kova_driver.Connection.run_queries. Its
// awaitable twin cancels every unfinished query of the batch when the task is.
const OpMethod kRunQueries{
    "SessionHandle", "_run_queries", {"queries"}, false, borrow_state<SessionHandleBox>, start_run_queries,
    Twin::Cancelling,
    "_run_queries($self, queries)\n--\n\nSends the queries as one pipelined batch and waits for every outcome. "
    "Returns a list, in order, of each query's list of Rows or its exception",
    "_async_run_queries($self, queries)\n--\n\nThe awaitable twin of _run_queries."};

const OpMethod kRestart{
    "SessionHandle", "restart", {}, false, borrow_state<SessionHandleBox>, start_restart, Twin::Awaitable,
    "restart($self)\n--\n\nRestarts the KOVA client session (but only if stopped or failed, otherwise does "
    "nothing)",
    "async_restart($self)\n--\n\nRestarts the KOVA client session asynchronously (but only if stopped or "
    "failed, otherwise does nothing)"};

const OpMethod kStatus{
    "SessionHandle", "status", {}, false, borrow_state<SessionHandleBox>, start_status, Twin::Awaitable,
    "status($self)\n--\n\nReturns the KOVA client session status as a SessionStatus enum",
    "async_status($self)\n--\n\nReturns the KOVA client session status asynchronously as a SessionStatus enum"};

const OpMethod kStop{
    "SessionHandle", "stop", {}, false, borrow_state<SessionHandleBox>, start_stop, Twin::Awaitable,
    "stop($self)\n--\n\nStops the KOVA client session",
    "async_stop($self)\n--\n\nStops the KOVA client session asynchronously"};

const OpMethod kGet{
    "ResultHandle", "get", {}, true, borrow_state<ResultHandleBox>, start_get, Twin::Awaitable,
    "get($self)\n--\n\nWaits for the result to be ready and returns it",
    "async_get($self)\n--\n\nAsynchronously waits for the result to be ready and returns it"};

const OpMethod kTryGet{
    "ResultHandle", "try_get", {}, true, borrow_state<ResultHandleBox>, start_try_get, Twin::None,
    "try_get($self)\n--\n\nIf the result is ready, returns it, otherwise returns None"};

const OpMethod kCancel{
    "CancelHandle", "cancel", {}, false, borrow_state<CancelHandleBox>, start_cancel, Twin::Awaitable,
    "cancel($self)\n--\n\nTries to cancel a submitted query. If the query is already done, does nothing.",
    "async_cancel($self)\n--\n\nAsynchronously tries to cancel a submitted query. If the query is already done, "
    "does nothing."};

// Private, under kova_driver.Connection's timeout=: run_query and
// _run_queries with a deadline `seconds` from the call. When it passes, the
// call ends as Ctrl-C ends it (unfinished queries are cancelled on the server)
// and raises TimeoutError, on the calling thread.
template <const OpMethod& M>
PyObject* call_within(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return guard([&] {
        if (kwnames || PyVectorcall_NARGS(nargsf) != 2)
            raise(PyExc_TypeError, std::string(M.name) + "_within() takes two arguments: the call's and seconds");
        const double seconds = PyFloat_AsDouble(args[1]);
        if (seconds == -1.0 && PyErr_Occurred()) throw_error_set();
        if (!(seconds > 0.0) || !std::isfinite(seconds)) raise(PyExc_ValueError, "seconds must be positive and finite");
        // Past about thirty years the deadline is as good as none.
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(std::min(seconds, 1e9)));
        const auto deadline = std::chrono::steady_clock::now() + wait;
        PyObject* arg[Params::kMaxParams] = {args[0]};
        HeldBorrow borrow(M.borrow_of(self), M.exclusive);
        std::unique_ptr<Op> op = M.start(self, arg);
        return run_blocking(*op, deadline).release();
    });
}

// Private, for tests: whether the session has lent its connection to
// blocking callers, who then run their round trips themselves.
PyObject* connection_lent(PyObject* self, PyObject*) noexcept {
    return guard([&] { return Ref::borrow(handle_of(self).connection_lent() ? Py_True : Py_False).release(); });
}

PyObject* lease_uses(PyObject* self, PyObject*) noexcept {
    return guard([&] { return PyLong_FromUnsignedLongLong(handle_of(self).lease_uses()); });
}

// Private, under kova_driver.Connection's reconnect: whether a query restarts
// a session that gave up on every host, for queries sent from now on.
PyObject* set_restart_on_query(PyObject* self, PyObject* on) noexcept {
    return guard([&] {
        handle_of(self).set_restart_on_query(to_bool(on, "restart_on_query"));
        return Ref::borrow(Py_None).release();
    });
}

// Private: the report of the give-up or stop the session sits in (what a
// query sent now gets as its cause), or None while a phase runs. Never blocks.
PyObject* give_up_cause(PyObject* self, PyObject*) noexcept {
    return guard([&] {
        std::optional<std::string> cause = handle_of(self).give_up_cause();
        if (!cause) return Ref::borrow(Py_None).release();
        return PyUnicode_DecodeUTF8(cause->data(), static_cast<Py_ssize_t>(cause->size()), "replace");
    });
}

// Private: the connections the session has made so far. Never blocks.
PyObject* connects(PyObject* self, PyObject*) noexcept {
    return guard([&] { return PyLong_FromUnsignedLongLong(handle_of(self).connects()); });
}

PyMethodDef session_methods[] = {
    {"_restart_on_query", set_restart_on_query, METH_O, nullptr},
    {"_connects", connects, METH_NOARGS, nullptr},
    {"_give_up_cause", give_up_cause, METH_NOARGS, nullptr},
    {"_connection_lent", connection_lent, METH_NOARGS, nullptr},
    {"_lease_uses", lease_uses, METH_NOARGS, nullptr},
    fast_method("_run_query_within", call_within<kRunQuery>, nullptr),
    fast_method("_run_queries_within", call_within<kRunQueries>, nullptr),
    blocking_def<kSubmitQuery>(),
    blocking_def<kRunQuery>(),
    blocking_def<kRestart>(),
    blocking_def<kStatus>(),
    blocking_def<kStop>(),
    blocking_def<kRunQueries>(),
    awaitable_def<kSubmitQuery>(),
    awaitable_def<kRunQuery>(),
    awaitable_def<kRestart>(),
    awaitable_def<kStatus>(),
    awaitable_def<kStop>(),
    awaitable_def<kRunQueries>(),
    kMethodTableEnd,
};

PyMethodDef result_methods[] = {
    blocking_def<kGet>(),
    blocking_def<kTryGet>(),
    awaitable_def<kGet>(),
    kMethodTableEnd,
};

PyMethodDef cancel_methods[] = {
    blocking_def<kCancel>(),
    awaitable_def<kCancel>(),
    kMethodTableEnd,
};

// The truth test: whether the session is connected right now.
int session_bool(PyObject* self) {
    return guard_value<int>([&] {
        SharedBorrow borrow(unbox<SessionHandleBox>(self).borrow);
        Ref status = run_blocking(*start_status(self, nullptr));
        return status.get() == status_object(session::SessionStatus::Connected).get() ? 1 : 0;
    });
}

}  // namespace

Ref build_session_handle_class() {
    return build_class({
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

Ref build_result_handle_class() {
    return build_class({
        "kova_driver.ResultHandle",
        "Handle through which users can obtain results from submitted KOVA queries",
        static_cast<int>(sizeof(Box<ResultHandleBox>)),
        box_dealloc<ResultHandleBox>,
        false,
        {{Py_tp_methods, result_methods}},
    });
}

Ref build_cancel_handle_class() {
    return build_class({
        "kova_driver.CancelHandle",
        "Handle through which users can cancel submitted KOVA queries",
        static_cast<int>(sizeof(Box<CancelHandleBox>)),
        box_dealloc<CancelHandleBox>,
        false,
        {{Py_tp_methods, cancel_methods}},
    });
}

Ref new_session_handle(session::SessionHandle handle) {
    return new_box<SessionHandleBox>(as_type(module_state().session_handle), std::move(handle));
}

Ref new_result_handle(session::ResultOp receiver) {
    Ref obj = new_box<ResultHandleBox>(as_type(module_state().result_handle));
    unbox<ResultHandleBox>(obj.get()).state.receiver = std::move(receiver);
    return obj;
}

Ref new_cancel_handle(const session::CancelHandle& cancel) {
    return new_box<CancelHandleBox>(as_type(module_state().cancel_handle), cancel);
}

}  // namespace kova::py
