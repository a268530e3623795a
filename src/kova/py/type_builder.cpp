// Creating the heap classes of the module from their specs.
#include "kova/py/type_builder.hpp"

#include <structmember.h>

#include "kova/py/errors.hpp"

namespace kova::py {

Ref build_class(const ClassSpec& spec) {
    std::vector<PyType_Slot> slots = spec.slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
    if (spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if (!spec.instantiable) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    if (spec.traverse) {
        if (!spec.clear) throw Internal{std::string("a collected class without tp_clear: ") + spec.name};
        slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(spec.traverse)});
        slots.push_back({Py_tp_clear, reinterpret_cast<void*>(spec.clear)});
        flags |= Py_TPFLAGS_HAVE_GC;
    }
    int basicsize = spec.basicsize;
    // Copied into the class by PyType_FromSpec.
    PyMemberDef members[] = {
        {"__weaklistoffset__", T_PYSSIZET, basicsize, READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    if (spec.weak_referenceable) {
        basicsize += static_cast<int>(sizeof(PyObject*));
        slots.push_back({Py_tp_members, members});
    }
    slots.push_back({0, nullptr});

    PyType_Spec type_spec{spec.name, basicsize, 0, flags, slots.data()};
    return Ref::check(PyType_FromSpec(&type_spec));
}

void set_class_attribute(PyTypeObject* type, const char* name, PyObject* value) {
    check_status(PyDict_SetItemString(type->tp_dict, name, value));
    PyType_Modified(type);
}

}  // namespace kova::py
