// SessionStatus: four singleton values, compared by value, never ordered or
// hashed.

#include "kova/py/classes.hpp"
#include "kova/py/errors.hpp"
#include "kova/py/type_builder.hpp"

namespace kova::py {

namespace {

using wire::SessionStatus;

constexpr const char* member_names[] = {"Connected", "AuthenticationFailed", "NoReachableHosts", "Stopped"};
constexpr int member_count = 4;

PyTypeObject* g_class = nullptr;
PyObject* g_members[member_count] = {};  // one object per value, for the process

int index_of(SessionStatus s) noexcept { return static_cast<int>(s); }

PyObject* status_repr(PyObject* self) noexcept {
    return guard([&] {
        int i = index_of(unbox<SessionStatus>(self));
        return PyUnicode_FromFormat("SessionStatus.%s", member_names[i]);
    });
}

PyObject* status_int(PyObject* self) noexcept { return PyLong_FromLong(index_of(unbox<SessionStatus>(self))); }

int status_bool(PyObject* self) noexcept { return unbox<SessionStatus>(self) == SessionStatus::Connected; }

PyObject* status_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    if (!g_class || !is_exactly(other, g_class) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
    bool equal = unbox<SessionStatus>(self) == unbox<SessionStatus>(other);
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

void create_class() {
    ClassSpec spec{
        "kova_driver.SessionStatus",
        "KOVA client session status",
        static_cast<int>(sizeof(Box<SessionStatus>)),
        box_dealloc<SessionStatus>,
        false,
        {
            {Py_tp_repr, reinterpret_cast<void*>(status_repr)},
            {Py_tp_str, reinterpret_cast<void*>(status_repr)},
            {Py_tp_richcompare, reinterpret_cast<void*>(status_richcompare)},
            {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
            {Py_nb_int, reinterpret_cast<void*>(status_int)},
            {Py_nb_bool, reinterpret_cast<void*>(status_bool)},
        },
    };
    PyTypeObject* type = build_class(spec);
    PyObject* members[member_count] = {};
    try {
        for (int i = 0; i < member_count; ++i) {
            members[i] = new_box<SessionStatus>(type, static_cast<SessionStatus>(i)).release();
            set_class_attribute(type, member_names[i], members[i]);
        }
    } catch (...) {
        for (PyObject* m : members) Py_XDECREF(m);
        Py_DECREF(type);
        throw;
    }
    for (int i = 0; i < member_count; ++i) g_members[i] = members[i];
    g_class = type;
}

}  // namespace

PyTypeObject* session_status_class() {
    if (!g_class) create_class();
    return g_class;
}

Ref status_object(SessionStatus status) {
    session_status_class();
    int i = index_of(status);
    if (i < 0 || i >= member_count) throw Internal{"unknown session status: " + std::to_string(i)};
    return Ref::borrow(g_members[i]);
}

}  // namespace kova::py
