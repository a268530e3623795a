// The coroutine objects of the awaitable methods.

#include "kova/py/coroutine.hpp"

#include <cstring>

#include "kova/py/errors.hpp"
#include "kova/py/loop_waker.hpp"
#include "kova/py/module_state.hpp"
#include "kova/py/type_builder.hpp"

namespace kova::py {

namespace {

struct CoroState {
    CoroState(std::unique_ptr<AsyncCall> c, const char* qualname_, bool hook) noexcept
        : call(std::move(c)), qualname(qualname_), throw_hook(hook) {
        const char* dot = std::strrchr(qualname, '.');
        name = dot ? dot + 1 : qualname;
    }
    CoroState(const CoroState&) = delete;
    CoroState& operator=(const CoroState&) = delete;
    ~CoroState() { finish(); }  // dropping an unfinished coroutine is closing it

    // Ends the coroutine: drops the operation (nothing more is sent for it),
    // the loop future, the borrow and the call's references. Keeps a pending
    // exception intact.
    void finish() noexcept;

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(thrown_type.get());
        Py_VISIT(thrown_value.get());
        Py_VISIT(thrown_tb.get());
        return call ? call->traverse(visit, arg) : 0;
    }
    void clear() noexcept { finish(); }

    std::unique_ptr<AsyncCall> call;
    std::unique_ptr<Op> op;
    const char* qualname;
    const char* name;
    bool throw_hook;
    bool started = false;
    bool finished = false;
    WakeTicket ticket;  // the registration of the current drive's loop future
    // An exception thrown in while the operation still had to finish; raised
    // once it has.
    Ref thrown_type, thrown_value, thrown_tb;
};

CoroState& state(PyObject* self) { return unbox<CoroState>(self); }

PyObject* get_running_loop_fn(ModuleState& st) {
    if (!st.get_running_loop) {
        Ref asyncio = Ref::check(PyImport_ImportModule("asyncio"));
        st.get_running_loop = Ref::check(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
    }
    return st.get_running_loop.get();
}

void CoroState::finish() noexcept {
    if (finished) return;
    finished = true;
    ErrorStash pending;
    ticket = WakeTicket{};
    op.reset();
    if (call) {
        if (started) call->release();
        call.reset();
    }
    thrown_type = Ref{};
    thrown_value = Ref{};
    thrown_tb = Ref{};
}

// One drive: poll the operation; done -> its value (PYGEN_RETURN) or its error;
// pending -> a loop future for the task to wait on (PYGEN_NEXT).
PySendResult drive(PyObject* self, PyObject** result) {
    CoroState& st = state(self);
    *result = nullptr;
    if (st.finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    try {
        if (!st.started) {
            st.started = true;
            st.op = st.call->start();
        }
        st.ticket = WakeTicket{};
        if (st.op->poll()) {
            if (st.thrown_type) {
                PyErr_Restore(st.thrown_type.release(), st.thrown_value.release(), st.thrown_tb.release());
                st.finish();
                return PYGEN_ERROR;
            }
            Ref value = st.op->finish();
            st.finish();
            *result = value.release();
            return PYGEN_RETURN;
        }
        ModuleState& ms = module_state();
        Ref loop = Ref::check(PyObject_CallNoArgs(get_running_loop_fn(ms)));
        Ref future = Ref::check(PyObject_CallMethodNoArgs(loop.get(), ms.str_create_future.get()));
        check_status(PyObject_SetAttr(future.get(), ms.str_asyncio_future_blocking.get(), Py_True));
        WakeTicket ticket = register_future(loop.get(), future.get());
        {
            DriveLoop scope(loop.get());
            st.op->on_ready(ticket.waker());
        }
        st.ticket = std::move(ticket);
        *result = future.release();
        return PYGEN_NEXT;
    } catch (...) {
        set_error_from_current_exception();
        st.finish();
        return PYGEN_ERROR;
    }
}

void set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // Wrapped, so that a tuple or an exception value arrives as it is.
    Ref e = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value));
    if (!e) return;
    PyErr_SetObject(PyExc_StopIteration, e.get());
}

PyObject* send_result(PySendResult r, PyObject* value) {
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_RETURN) set_stop_iteration(Ref::steal(value).get());
    return nullptr;
}

PySendResult coro_am_send(PyObject* self, PyObject*, PyObject** result) noexcept { return drive(self, result); }

PyObject* coro_iternext(PyObject* self) noexcept {
    PyObject* value = nullptr;
    PySendResult r = drive(self, &value);
    return send_result(r, value);
}

PyObject* coro_send(PyObject* self, PyObject*) noexcept {
    PyObject* value = nullptr;
    PySendResult r = drive(self, &value);
    return send_result(r, value);
}

PyObject* coro_await(PyObject* self) noexcept { return Py_NewRef(self); }

PyObject* coro_close(PyObject* self, PyObject*) noexcept {
    state(self).finish();
    Py_RETURN_NONE;
}

// throw(exc) or throw(type[, value[, traceback]]), as generators take it.
PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Ref type, value;
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        value = Ref::borrow(typ);
        type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(typ)));
    } else if (PyExceptionClass_Check(typ)) {
        type = Ref::borrow(typ);
        if (!val || val == Py_None) {
            value = Ref::steal(PyObject_CallNoArgs(typ));
        } else if (PyExceptionInstance_Check(val)) {
            value = Ref::borrow(val);
        } else {
            value = Ref::steal(PyObject_CallOneArg(typ, val));
        }
        if (!value) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb) PyException_SetTraceback(value.get(), tb);

    CoroState& st = state(self);
    bool hooked = false;
    if (!st.finished && st.throw_hook && st.started && st.op) {
        try {
            hooked = st.op->interrupt();
        } catch (...) {
            set_error_from_current_exception();
            st.finish();
            return nullptr;
        }
    }
    if (!hooked) {
        st.finish();
        PyErr_Restore(type.release(), value.release(), Ref::borrow(tb).release());
        return nullptr;
    }
    // The operation finishes what the exception started (a cancel to queue);
    // the exception is raised when it has. Its traceback may lead back here.
    if (!PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
    st.thrown_type = std::move(type);
    st.thrown_value = std::move(value);
    st.thrown_tb = Ref::borrow(tb);
    PyObject* out = nullptr;
    PySendResult r = drive(self, &out);
    return send_result(r, out);
}

PyObject* coro_get_name(PyObject* self, void*) noexcept { return PyUnicode_FromString(state(self).name); }
PyObject* coro_get_qualname(PyObject* self, void*) noexcept { return PyUnicode_FromString(state(self).qualname); }

PyMethodDef coro_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(coro_send), METH_O, "send(value) -> next yielded value or StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value) -> raise exception in coroutine."},
    {"close", reinterpret_cast<PyCFunction>(coro_close), METH_NOARGS, "close() -> abandon the operation."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

Ref build_coroutine_class() {
    return build_class({
        "kova_driver.Coroutine",
        "Awaitable of a KOVA session operation",
        static_cast<int>(sizeof(Box<CoroState>)),
        box_dealloc<CoroState>,
        false,
        {
            {Py_am_await, reinterpret_cast<void*>(coro_await)},
            {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
            {Py_tp_iter, reinterpret_cast<void*>(coro_await)},
            {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
            {Py_tp_methods, coro_methods},
            {Py_tp_getset, coro_getset},
        },
        box_traverse<CoroState>,
        box_clear<CoroState>,
    });
}

Ref new_coroutine(std::unique_ptr<AsyncCall> call, const char* qualname, bool throw_hook) {
    const bool acyclic = call->acyclic();
    Ref coro = new_box<CoroState>(as_type(module_state().coroutine), std::move(call), qualname, throw_hook);
    // A waiting coroutine holds no reference to its loop's waker (loop_waker.hpp);
    // with a call that closes no cycle either, the collector has nothing to
    // find through it, and with many in flight it would visit them all.
    if (acyclic) PyObject_GC_UnTrack(coro.get());
    return coro;
}

}  // namespace kova::py
