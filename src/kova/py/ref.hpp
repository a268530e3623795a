#pragma once
// An owning reference to a Python object. Ownership is always explicit: steal()
// adopts a new reference, borrow() takes one of its own; release() hands the
// reference to the caller (the way entry points return their result).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace kova::py {

// Thrown when a Python exception is set and the call must unwind to its entry
// point, which returns the failure to the interpreter unchanged.
struct ErrorAlreadySet {};

[[noreturn]] inline void throw_error_set() { throw ErrorAlreadySet{}; }

class Ref {
public:
    Ref() noexcept = default;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    // Adopts a new reference (may be null).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Takes a reference of its own to an object owned elsewhere.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    // Adopts the result of a C API call that returns null with an exception set.
    static Ref check(PyObject* p) {
        if (!p) throw_error_set();
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Gives up ownership without a decref.
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    // A new reference for the caller, keeping ours.
    PyObject* new_ref() const noexcept {
        Py_XINCREF(p_);
        return p_;
    }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Sets the exception in flight aside for a scope (work that must run whatever
// failed) and puts it back when the scope ends.
class ErrorStash {
public:
    ErrorStash() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    ~ErrorStash() { PyErr_Restore(type_, value_, tb_); }
    ErrorStash(const ErrorStash&) = delete;
    ErrorStash& operator=(const ErrorStash&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
};

// Throws when a C API call returning an int status reported failure.
inline void check_status(int rc) {
    if (rc < 0) throw_error_set();
}

// Releases the interpreter lock for a scope that touches no Python object
// (a pass over a result's own buffers); takes it back at the end.
class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil() { PyEval_RestoreThread(state_); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace kova::py
