#pragma once
// Heap classes with a C++ value inside each instance. Every class is final (no
// Py_TPFLAGS_BASETYPE) and immutable; classes without a constructor also refuse
// object.__new__, which heap types would otherwise inherit.

#include <new>
#include <utility>
#include <vector>

#include "kova/py/ref.hpp"

namespace kova::py {

template <class T>
struct Box {
    PyObject_HEAD
    T value;
};

template <class T>
T& unbox(PyObject* o) noexcept {
    return reinterpret_cast<Box<T>*>(o)->value;
}

// A new instance of `type` holding T(args...). An instance of a collected
// class is tracked only once its T exists, so the collector never meets it
// half made.
template <class T, class... A>
Ref new_box(PyTypeObject* type, A&&... args) {
    PyObject* raw = type->tp_alloc(type, 0);
    if (!raw) throw_error_set();
    const bool gc = PyType_IS_GC(type);
    if (gc) PyObject_GC_UnTrack(raw);
    try {
        new (&reinterpret_cast<Box<T>*>(raw)->value) T(std::forward<A>(args)...);
    } catch (...) {
        // No T to destroy: free the memory and the type reference tp_alloc took.
        type->tp_free(raw);
        Py_DECREF(type);
        throw;
    }
    if (gc) PyObject_GC_Track(raw);
    return Ref::steal(raw);
}

template <class T>
void box_dealloc(PyObject* o) noexcept {
    PyTypeObject* type = Py_TYPE(o);
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(o);
    if (type->tp_weaklistoffset) PyObject_ClearWeakRefs(o);
    unbox<T>(o).~T();
    type->tp_free(o);
    Py_DECREF(type);  // instances of heap types own a reference to their type
}

// The collector's view of a Box<T> whose T holds Python objects:
// T::traverse(visit, arg) visits each of them, T::clear() drops them.
template <class T>
int box_traverse(PyObject* o, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(o));  // instances of heap types own a reference to their type
    return unbox<T>(o).traverse(visit, arg);
}

template <class T>
int box_clear(PyObject* o) noexcept {
    unbox<T>(o).clear();
    return 0;
}

struct ClassSpec {
    // "kova_driver.SessionHandle"; "builtins.Rows" for a class without a
    // qualifier, as the interpreter reports its own unqualified classes.
    const char* name;
    const char* doc;   // may start with a text signature: "Name(...)\n--\n\n"
    int basicsize;
    destructor dealloc;
    bool instantiable = false;  // true only with a Py_tp_new slot
    std::vector<PyType_Slot> slots = {};
    // Both set for a class whose instances the collector must see
    // (box_traverse<T>, box_clear<T>); neither for the others.
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
    // Instances take weak references (their list follows the Box).
    bool weak_referenceable = false;
};

// Creates the class; throws with a Python error set.
Ref build_class(const ClassSpec& spec);

// Sets a class attribute on an immutable class (during its creation only).
void set_class_attribute(PyTypeObject* type, const char* name, PyObject* value);

// Whether `o` is an instance of exactly `type` (the classes are final).
inline bool is_exactly(PyObject* o, PyTypeObject* type) noexcept { return Py_TYPE(o) == type; }

}  // namespace kova::py
