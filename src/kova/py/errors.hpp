#pragma once
// How failures cross into Python. Inside the binding a failure is a C++
// exception: ErrorAlreadySet when a Python exception is already set, Internal
// for a broken invariant, anything else for a fault below us. Every entry point
// runs its body through guard(), which turns whichever it was into exactly one
// Python exception and returns the interpreter's failure value.
//
// One thing is never converted: the forced unwind with which CPython ends a
// daemon thread that reaches for the interpreter lock at exit. It must run on
// through every frame, so guard() is not noexcept and neither are the entry
// points that can wait (a noexcept frame would turn it into std::terminate).

#include <exception>
#include <new>
#include <string>

#include "kova/py/ref.hpp"
#include "kova/session/session_error.hpp"
#include "kova/wire/client_message.hpp"
#include "kova/wire/query_error.hpp"

namespace kova::py {

// A broken invariant of the binding or the session: raised as InternalFailure
// with the invariant's text, ": " and what was being done.
struct Internal {
    std::string text;
};

[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise_internal(const char* invariant, const char* doing);
// Raises `type` with `message`; a non-empty `cause` becomes its __cause__, a
// RuntimeError with that text, which tracebacks show above it.
[[noreturn]] void raise_with_cause(PyObject* type, const std::string& message, const std::string& cause);

// Sets type(message) as the current exception, every byte of the message kept
// (NUL included; bytes that are not UTF-8 are replaced).
void set_error_text(PyObject* type, const std::string& message) noexcept;

// ---- query errors
// kova_driver.errors registers its exception classes when it is imported
// (the private _set_error_classes): from then on a query's error is raised as
// the class of its kind's family, with `code`, `kind`, `category` and `detail`
// (a session error: `status`) set from the error itself, its text unchanged.
// Until then the same error is a plain RuntimeError (the client-side length
// check a ValueError) with the same text and cause.

// Raises `error`; a non-empty `cause` (the session's report) becomes its
// __cause__, a RuntimeError with that text. `status` is the session's status
// when it gave the query up: it picks the class of a session end
// (ConnectionFailed after NoHosts, AuthenticationFailed after AuthFailed).
[[noreturn]] void raise_query_error(const wire::QueryError& error, const std::string& cause,
                                    session::SessionStatus status);
// Sets a query text's refusal before sending (the length check) as the
// current exception: QueryTooLong with `code` None, else ValueError.
void set_refused_query(const wire::ProtoError& error);
[[noreturn]] void raise_refused_query(const wire::ProtoError& error);

// The module's private functions _set_error_classes and _query_error_kinds.
PyMethodDef* error_class_defs();

// The InternalFailure exception class, derived from BaseException so that
// `except Exception` passes it by; built into the module state.
Ref build_internal_failure_class();

// The class from the module state (borrowed), or null with SystemError set
// while the state is not made.
PyObject* internal_failure_type();

// Sets InternalFailure(text) as the current exception.
void set_internal_failure(const std::string& text) noexcept;

// True in a catch block for an exception foreign to C++: the forced unwind
// above, above all. It has no C++ object (so it is not caught by type: the
// reference would bind to null), and is rethrown unchanged.
inline bool foreign_exception() noexcept { return !std::current_exception(); }

// Converts the exception in flight; call only from a catch block. Rethrows a
// foreign exception (the thread is being ended; there is no interpreter to tell).
void set_error_from_current_exception();

template <class F>
PyObject* guard(F&& body) {
    try {
        return body();
    } catch (...) {
        if (foreign_exception()) throw;
        set_error_from_current_exception();
        return nullptr;
    }
}

// For slots that return int or Py_ssize_t and signal failure with -1.
template <class R, class F>
R guard_value(F&& body) {
    try {
        return body();
    } catch (...) {
        if (foreign_exception()) throw;
        set_error_from_current_exception();
        return R(-1);
    }
}

// Replaces a TypeError in flight with "argument '<name>': <message>", the
// original attached as the cause. Other exceptions stay as they are.
void prefix_argument_error(const char* name) noexcept;

// The short name of an object's type, for error messages.
std::string type_name_of(PyObject* o);

}  // namespace kova::py
