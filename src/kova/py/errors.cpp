// Raising Python exceptions from C++ failures, and the InternalFailure class.

#include "kova/py/errors.hpp"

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
