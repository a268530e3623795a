// SessionStatus: four singleton values, compared by value, never ordered or
// hashed.

#include "kova/py/classes.hpp"
#include "kova/py/errors.hpp"
#include "kova/py/module_state.hpp"
#include "kova/py/type_builder.hpp"

namespace kova::py {

namespace {

using session::SessionStatus;

constexpr const char* kMemberNames[] = {"Connected", "AuthenticationFailed", "NoReachableHosts", "Stopped"};
constexpr int kMemberCount = 4;

int index_of(SessionStatus s) noexcept { return static_cast<int>(s); }

PyObject* status_repr(PyObject* self) noexcept {
    return guard([&] {
        int i = index_of(unbox<SessionStatus>(self));
        return PyUnicode_FromFormat("SessionStatus.%s", kMemberNames[i]);
    });
}

PyObject* status_int(PyObject* self) noexcept { return PyLong_FromLong(index_of(unbox<SessionStatus>(self))); }

int status_bool(PyObject* self) noexcept { return unbox<SessionStatus>(self) == SessionStatus::Connected; }

PyObject* status_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    if (!is_exactly(other, Py_TYPE(self)) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
    bool equal = unbox<SessionStatus>(self) == unbox<SessionStatus>(other);
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

}  // namespace

Ref build_session_status_class(std::array<Ref, kMemberCount>& members) {
    Ref type = build_class({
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
    });
    std::array<Ref, kMemberCount> made;
    for (int i = 0; i < kMemberCount; ++i) {
        made[i] = new_box<SessionStatus>(as_type(type), static_cast<SessionStatus>(i));
        set_class_attribute(as_type(type), kMemberNames[i], made[i].get());
    }
    members = std::move(made);
    return type;
}

Ref status_object(SessionStatus status) {
    int i = index_of(status);
    if (i < 0 || i >= kMemberCount) throw Internal{"unknown session status: " + std::to_string(i)};
    return Ref::borrow(module_state().statuses[i].get());
}

}  // namespace kova::py
