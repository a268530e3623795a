#include "kova/py/coroutine.hpp"

#include <cstring>

#include "kova/py/errors.hpp"
#include "kova/py/loop_waker.hpp"

namespace kova::py {

namespace {

struct CoroState {
    std::unique_ptr<AsyncCall> call;
    std::unique_ptr<Op> op;
    const char* qualname;
    const char* name;
    bool throw_hook;
    bool started = false;
    bool finished = false;
    WakeTicket ticket;  // the loop future of the current drive
    Ref future;
    // An exception thrown in while the operation still had to finish; raised
    // once it has.
    Ref thrown_type, thrown_value, thrown_tb;
};

struct Coro {
    PyObject_HEAD
    CoroState* st;
};

CoroState& state(PyObject* self) { return *reinterpret_cast<Coro*>(self)->st; }

PyObject* str_create_future = nullptr;
PyObject* str_blocking = nullptr;

PyObject* get_running_loop_fn() {
    static PyObject* fn = nullptr;
    if (!fn) {
        Ref asyncio = Ref::check(PyImport_ImportModule("asyncio"));
        fn = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
        if (!fn) throw_error_set();
        str_create_future = PyUnicode_InternFromString("create_future");
        str_blocking = PyUnicode_InternFromString("_asyncio_future_blocking");
        if (!str_create_future || !str_blocking) throw_error_set();
    }
    return fn;
}

// Ends the coroutine: drops the operation (nothing more is sent for it), the
// loop future, the borrow and the call's references. Keeps a pending
// exception intact.
void finish(CoroState& st) noexcept {
    if (st.finished) return;
    st.finished = true;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    st.ticket = WakeTicket{};
    st.future = Ref{};
    st.op.reset();
    if (st.call) {
        if (st.started) st.call->release();
        st.call.reset();
    }
    st.thrown_type = Ref{};
    st.thrown_value = Ref{};
    st.thrown_tb = Ref{};
    PyErr_Restore(t, v, tb);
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
        st.future = Ref{};
        if (st.op->poll()) {
            if (st.thrown_type) {
                PyErr_Restore(st.thrown_type.release(), st.thrown_value.release(), st.thrown_tb.release());
                finish(st);
                return PYGEN_ERROR;
            }
            Ref value = st.op->finish();
            finish(st);
            *result = value.release();
            return PYGEN_RETURN;
        }
        Ref loop = Ref::check(PyObject_CallNoArgs(get_running_loop_fn()));
        Ref future = Ref::check(PyObject_CallMethodNoArgs(loop.get(), str_create_future));
        check_status(PyObject_SetAttr(future.get(), str_blocking, Py_True));
        WakeTicket ticket = register_future(loop.get(), future.get());
        st.op->on_ready(ticket.waker());
        st.ticket = std::move(ticket);
        st.future = Ref::borrow(future.get());
        *result = future.release();
        return PYGEN_NEXT;
    } catch (...) {
        set_error_from_current_exception();
        finish(st);
        return PYGEN_ERROR;
    }
}

void set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // Wrapped, so that a tuple or an exception value arrives as it is.
    PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (!e) return;
    PyErr_SetObject(PyExc_StopIteration, e);
    Py_DECREF(e);
}

PyObject* send_result(PySendResult r, PyObject* value) {
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_RETURN) {
        set_stop_iteration(value);
        Py_DECREF(value);
    }
    return nullptr;
}

PySendResult coro_am_send(PyObject* self, PyObject*, PyObject** result) { return drive(self, result); }

PyObject* coro_iternext(PyObject* self) {
    PyObject* value = nullptr;
    PySendResult r = drive(self, &value);
    return send_result(r, value);
}

PyObject* coro_send(PyObject* self, PyObject*) {
    PyObject* value = nullptr;
    PySendResult r = drive(self, &value);
    return send_result(r, value);
}

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

PyObject* coro_close(PyObject* self, PyObject*) {
    finish(state(self));
    Py_RETURN_NONE;
}

// throw(exc) or throw(type[, value[, traceback]]), as generators take it.
PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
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
        value = Ref::steal(val && val != Py_None
                               ? (PyExceptionInstance_Check(val) ? Py_NewRef(val) : PyObject_CallOneArg(typ, val))
                               : PyObject_CallNoArgs(typ));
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
            finish(st);
            return nullptr;
        }
    }
    if (!hooked) {
        finish(st);
        PyErr_Restore(type.release(), value.release(), tb ? Py_NewRef(tb) : nullptr);
        return nullptr;
    }
    // The operation finishes what the exception started (a cancel to queue);
    // the exception is raised when it has.
    st.thrown_type = std::move(type);
    st.thrown_value = std::move(value);
    st.thrown_tb = Ref::borrow(tb);
    PyObject* out = nullptr;
    PySendResult r = drive(self, &out);
    return send_result(r, out);
}

PyObject* coro_get_name(PyObject* self, void*) { return PyUnicode_FromString(state(self).name); }
PyObject* coro_get_qualname(PyObject* self, void*) { return PyUnicode_FromString(state(self).qualname); }

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    auto* c = reinterpret_cast<Coro*>(self);
    if (!c->st) return 0;
    Py_VISIT(c->st->future.get());
    Py_VISIT(c->st->thrown_type.get());
    Py_VISIT(c->st->thrown_value.get());
    Py_VISIT(c->st->thrown_tb.get());
    if (c->st->call) return c->st->call->traverse(visit, arg);
    return 0;
}

int coro_clear(PyObject* self) {
    auto* c = reinterpret_cast<Coro*>(self);
    if (c->st) finish(*c->st);
    return 0;
}

void coro_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto* c = reinterpret_cast<Coro*>(self);
    if (c->st) {
        finish(*c->st);  // dropping an unfinished coroutine is closing it
        delete c->st;
        c->st = nullptr;
    }
    type->tp_free(self);
    Py_DECREF(type);
}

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

PyTypeObject* coroutine_class() {
    static PyTypeObject* type = nullptr;
    if (type) return type;
    static PyType_Slot slots[] = {
        {Py_am_await, reinterpret_cast<void*>(coro_await)},
        {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
        {Py_tp_iter, reinterpret_cast<void*>(coro_await)},
        {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, coro_getset},
        {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
        {Py_tp_doc, const_cast<char*>("Awaitable of a KOVA session operation")},
        {0, nullptr},
    };
    static PyType_Spec spec{"kova_driver.Coroutine", sizeof(Coro), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                Py_TPFLAGS_IMMUTABLETYPE,
                            slots};
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!type) throw_error_set();
    return type;
}

}  // namespace

Ref new_coroutine(std::unique_ptr<AsyncCall> call, const char* qualname, bool throw_hook) {
    PyTypeObject* type = coroutine_class();
    Ref obj = Ref::check(type->tp_alloc(type, 0));
    const char* dot = std::strrchr(qualname, '.');
    reinterpret_cast<Coro*>(obj.get())->st =
        new CoroState{std::move(call), nullptr, qualname, dot ? dot + 1 : qualname, throw_hook};
    return obj;
}

}  // namespace kova::py
