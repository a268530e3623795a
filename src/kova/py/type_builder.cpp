#include "kova/py/type_builder.hpp"

#include "kova/py/errors.hpp"

namespace kova::py {

PyTypeObject* build_class(const ClassSpec& spec) {
    std::vector<PyType_Slot> slots = spec.slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
    if (spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
    slots.push_back({0, nullptr});

    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if (!spec.instantiable) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

    PyType_Spec type_spec{spec.name, spec.basicsize, 0, flags, slots.data()};
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
    if (!type) throw_error_set();
    return type;
}

void set_class_attribute(PyTypeObject* type, const char* name, PyObject* value) {
    check_status(PyDict_SetItemString(type->tp_dict, name, value));
    PyType_Modified(type);
}

}  // namespace kova::py
