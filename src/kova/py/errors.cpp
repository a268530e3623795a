// Raising Python exceptions from C++ failures, and the InternalFailure class.

#include "kova/py/errors.hpp"

#include <array>
#include <memory>

#include "kova/py/classes.hpp"
#include "kova/py/module_state.hpp"

namespace kova::py {

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_error_set();
}

// Built from the length, not a C string: a server's message may hold NUL bytes.
void set_error_text(PyObject* type, const std::string& message) noexcept {
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return;  // that failure is the exception now
    PyErr_SetObject(type, text.get());
}

void raise(PyObject* type, const std::string& message) {
    set_error_text(type, message);
    throw_error_set();
}

void raise_with_cause(PyObject* type, const std::string& message, const std::string& cause) {
    if (cause.empty()) raise(type, message);
    // The cause is made first, so a failure to make it leaves nothing half set.
    Ref cause_text = Ref::steal(PyUnicode_FromStringAndSize(cause.data(), static_cast<Py_ssize_t>(cause.size())));
    Ref cause_exc = cause_text ? Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, cause_text.get())) : Ref();
    PyErr_Clear();  // without its cause the exception is still the right one
    PyErr_SetString(type, message.c_str());
    if (cause_exc) {
        PyObject *etype, *value, *tb;
        PyErr_Fetch(&etype, &value, &tb);
        PyErr_NormalizeException(&etype, &value, &tb);
        if (value) PyException_SetCause(value, cause_exc.release());
        PyErr_Restore(etype, value, tb);
    }
    throw_error_set();
}

// ---- query errors ---------------------------------------------------------

namespace {

using wire::QueryError;

constexpr std::size_t kKindCount = static_cast<std::size_t>(QueryError::Kind::Unknown) + 1;

// What kova_driver.errors registered, with the values every exception of a
// kind shares made once.
struct ErrorClasses {
    struct PerKind {
        Ref cls;
        bool session_error = false;  // takes `status`; the others take code, kind, category, detail
        Ref code;                    // null for Unknown: its code comes with it
        Ref kind;
        Ref category;
    };
    std::array<PerKind, kKindCount> kinds;
    Ref connection_failed;
    Ref authentication_failed;
    Ref attr_code, attr_kind, attr_category, attr_detail, attr_status;
};

// Made at registration and kept to the end of the process, like the module
// state; replaced (and the old one freed) only by another registration.
ErrorClasses* g_error_classes = nullptr;

Ref text_object(const std::string& text) {
    return Ref::check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// A new instance of the registered exception class `cls` holding `text`,
// made without running its Python __init__: every attribute it would set is
// set by the caller.
Ref new_exception(PyObject* cls, const std::string& text) {
    Ref message = text_object(text);
    Ref args = Ref::check(PyTuple_Pack(1, message.get()));
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    return Ref::check(type->tp_new(type, args.get(), nullptr));
}

void set_attr(PyObject* o, const Ref& name, PyObject* value) { check_status(PyObject_SetAttr(o, name.get(), value)); }

// The __cause__ of a query given up by the session: a RuntimeError with the report's text.
Ref cause_object(const std::string& cause) {
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(cause.data(), static_cast<Py_ssize_t>(cause.size())));
    Ref exc = text ? Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, text.get())) : Ref();
    PyErr_Clear();  // without its cause the exception is still the right one
    return exc;
}

[[noreturn]] void raise_object(Ref exc, const std::string& cause) {
    if (!cause.empty()) {
        if (Ref c = cause_object(cause)) PyException_SetCause(exc.get(), c.release());
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    throw_error_set();
}

Ref typed_query_error(const ErrorClasses& reg, const QueryError& error, session::SessionStatus status) {
    const auto& k = reg.kinds[static_cast<std::size_t>(error.kind)];
    PyObject* cls = k.cls.get();
    if (error.kind == QueryError::Kind::SessionEnded) {
        if (status == session::SessionStatus::NoHosts) cls = reg.connection_failed.get();
        if (status == session::SessionStatus::AuthFailed) cls = reg.authentication_failed.get();
    }
    Ref exc = new_exception(cls, error.text());
    if (k.session_error) {
        // A session end tells the status the session ended in; an abort happens
        // while the session goes on, so it has none to tell.
        Ref st = error.kind == QueryError::Kind::SessionEnded ? status_object(status) : Ref::borrow(Py_None);
        set_attr(exc.get(), reg.attr_status, st.get());
        return exc;
    }
    Ref unknown_code = k.code ? Ref() : Ref::check(PyLong_FromLong(error.wire_code()));
    Ref detail = error.has_message() ? text_object(error.message) : Ref::borrow(Py_None);
    set_attr(exc.get(), reg.attr_code, k.code ? k.code.get() : unknown_code.get());
    set_attr(exc.get(), reg.attr_kind, k.kind.get());
    set_attr(exc.get(), reg.attr_category, k.category.get());
    set_attr(exc.get(), reg.attr_detail, detail.get());
    return exc;
}

}  // namespace

void raise_query_error(const wire::QueryError& error, const std::string& cause, session::SessionStatus status) {
    const ErrorClasses* reg = g_error_classes;
    if (!reg) raise_with_cause(PyExc_RuntimeError, error.text(), cause);
    raise_object(typed_query_error(*reg, error, status), cause);
}

void set_refused_query(const wire::ProtoError& error) {
    const ErrorClasses* reg = g_error_classes;
    if (!reg || error.kind != wire::ProtoError::Kind::QueryTooLong) {
        set_error_text(PyExc_ValueError, error.text());
        return;
    }
    // Refused before sending: no server code.
    const auto& k = reg->kinds[static_cast<std::size_t>(QueryError::Kind::QueryTooLong)];
    Ref exc = new_exception(k.cls.get(), error.text());
    set_attr(exc.get(), reg->attr_code, Py_None);
    set_attr(exc.get(), reg->attr_kind, k.kind.get());
    set_attr(exc.get(), reg->attr_category, k.category.get());
    set_attr(exc.get(), reg->attr_detail, Py_None);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

void raise_refused_query(const wire::ProtoError& error) {
    set_refused_query(error);
    throw_error_set();
}

namespace {

// The class registered under `name`, checked to be an exception class raised
// where RuntimeError was (and, with `also`, where that was).
Ref registered_class(PyObject* classes, const char* name, PyObject* also = nullptr) {
    PyObject* cls = PyDict_GetItemString(classes, name);  // borrowed
    if (!cls) {
        PyErr_Format(PyExc_KeyError, "no exception class for '%s'", name);
        throw_error_set();
    }
    if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls),
                                                 reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError))) {
        PyErr_Format(PyExc_TypeError, "the class for '%s' must derive from RuntimeError", name);
        throw_error_set();
    }
    if (also && !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), reinterpret_cast<PyTypeObject*>(also))) {
        PyErr_Format(PyExc_TypeError, "the class for '%s' must derive from %s", name,
                     reinterpret_cast<PyTypeObject*>(also)->tp_name);
        throw_error_set();
    }
    return Ref::borrow(cls);
}

Ref interned(const char* text) { return Ref::check(PyUnicode_InternFromString(text)); }

std::unique_ptr<ErrorClasses> make_error_classes(PyObject* classes) {
    if (!PyDict_Check(classes)) {
        PyErr_Format(PyExc_TypeError, "expected a dict of exception classes or None, not '%s'",
                     Py_TYPE(classes)->tp_name);
        throw_error_set();
    }
    auto reg = std::make_unique<ErrorClasses>();
    Ref session_error = registered_class(classes, "SessionError");
    for (const wire::QueryErrorKind& row : wire::query_error_kinds()) {
        auto& k = reg->kinds[static_cast<std::size_t>(row.kind)];
        // The length check raised ValueError before: its class stays one.
        PyObject* also = row.kind == QueryError::Kind::QueryTooLong ? PyExc_ValueError : nullptr;
        k.cls = registered_class(classes, row.family, also);
        k.session_error = PyType_IsSubtype(as_type(k.cls), as_type(session_error)) != 0;
        if (row.kind != QueryError::Kind::Unknown) k.code = Ref::check(PyLong_FromLong(row.code));
        k.kind = interned(row.name);
        k.category = interned(wire::category_name(row.category));
    }
    Ref ended = Ref::borrow(reg->kinds[static_cast<std::size_t>(QueryError::Kind::SessionEnded)].cls.get());
    reg->connection_failed = registered_class(classes, "ConnectionFailed", ended.get());
    reg->authentication_failed = registered_class(classes, "AuthenticationFailed", ended.get());
    reg->attr_code = interned("code");
    reg->attr_kind = interned("kind");
    reg->attr_category = interned("category");
    reg->attr_detail = interned("detail");
    reg->attr_status = interned("status");
    return reg;
}

PyObject* set_error_classes(PyObject*, PyObject* classes) noexcept {
    return guard([&] {
        ErrorClasses* next = classes == Py_None ? nullptr : make_error_classes(classes).release();
        delete std::exchange(g_error_classes, next);
        Py_RETURN_NONE;
    });
}

PyObject* query_error_kinds(PyObject*, PyObject*) noexcept {
    return guard([&] {
        const auto kinds = wire::query_error_kinds();
        Ref out = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(kinds.size())));
        Py_ssize_t i = 0;
        for (const wire::QueryErrorKind& k : kinds) {
            PyObject* row = Py_BuildValue("(sissNs)", k.name, static_cast<int>(k.code), wire::category_name(k.category),
                                          (std::string(wire::category_prefix(k.category)) + k.text).c_str(),
                                          PyBool_FromLong(k.has_message), k.family);
            if (!row) throw_error_set();
            PyTuple_SET_ITEM(out.get(), i++, row);
        }
        return out.release();
    });
}

PyMethodDef defs[] = {
    {"_set_error_classes", set_error_classes, METH_O,
     "_set_error_classes(classes, /)\n--\n\n"
     "Raise query errors as these classes (a dict by family name), or as RuntimeError again (None)."},
    {"_query_error_kinds", query_error_kinds, METH_NOARGS,
     "_query_error_kinds()\n--\n\n"
     "The table of query errors: (kind, code, category, text, has_message, family) for each kind."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* error_class_defs() { return defs; }

void raise_internal(const char* invariant, const char* doing) {
    std::string text = invariant;
    text += ": ";
    text += doing;
    throw Internal{std::move(text)};
}

Ref build_internal_failure_class() {
    return Ref::check(PyErr_NewExceptionWithDoc(
        "kova_driver.InternalFailure",
        "A broken internal invariant of the KOVA driver. Derives from BaseException so that\n"
        "ordinary `except Exception` handlers do not swallow it.",
        PyExc_BaseException, nullptr));
}

PyObject* internal_failure_type() {
    ModuleState* st = module_state_if_made();
    if (st && st->internal_failure) return st->internal_failure.get();
    PyErr_SetString(PyExc_SystemError, "the driver's module state is not made yet");
    return nullptr;
}

void set_internal_failure(const std::string& text) noexcept {
    PyObject* type = internal_failure_type();
    if (!type) return;  // no module state: that exception stays set
    set_error_text(type, text);
}

void set_error_from_current_exception() {
    if (foreign_exception()) throw;
    try {
        throw;
    } catch (const ErrorAlreadySet&) {
        if (!PyErr_Occurred()) set_internal_failure("failure without an exception: error state lost");
    } catch (const Internal& e) {
        set_internal_failure(e.text);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_internal_failure(std::string("unexpected failure below the binding: ") + e.what());
    } catch (...) {
        set_internal_failure("unexpected failure below the binding: unknown exception");
    }
}

void prefix_argument_error(const char* name) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    Ref cause = Ref::steal(value);
    Ref text = cause ? Ref::steal(PyObject_Str(cause.get())) : Ref();
    if (!text) {
        PyErr_Clear();
        text = Ref::steal(PyUnicode_FromString("?"));
        if (!text) return;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!message) return;
    Ref outer = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!outer) return;  // the failure to build it is the exception now
    if (cause) PyException_SetCause(outer.get(), cause.release());
    PyErr_SetObject(PyExc_TypeError, outer.get());
}

std::string type_name_of(PyObject* o) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
    if (!name) {
        PyErr_Clear();
        return Py_TYPE(o)->tp_name;
    }
    const char* utf8 = PyUnicode_AsUTF8(name.get());
    if (!utf8) {
        PyErr_Clear();
        return Py_TYPE(o)->tp_name;
    }
    return utf8;
}

}  // namespace kova::py
