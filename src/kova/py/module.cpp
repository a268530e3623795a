// Entry point of the _kova_driver_py extension module: multi-phase init with
// one execution step and no per-module state.

#include "kova/py/classes.hpp"
#include "kova/py/errors.hpp"

namespace kova::py {

namespace {

// Appends `name` to __all__ (creating the list on first use), then sets it.
void add(PyObject* module, const char* name, Ref value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_set();
        PyErr_Clear();
        all = Ref::check(PyList_New(0));
        check_status(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    Ref key = Ref::check(PyUnicode_FromString(name));
    check_status(PyList_Append(all.get(), key.get()));
    check_status(PyObject_SetAttr(module, key.get(), value.get()));
}

void add_class(PyObject* module, const char* name, PyTypeObject* type) {
    add(module, name, Ref::borrow(reinterpret_cast<PyObject*>(type)));
}

int module_exec(PyObject* module) noexcept {
    try {
        add_class(module, "SessionConfig", session_config_class());
        add_class(module, "SessionHandle", session_handle_class());
        add_class(module, "ResultHandle", result_handle_class());
        add_class(module, "CancelHandle", cancel_handle_class());
        add_class(module, "SessionStatus", session_status_class());
        add_class(module, "RowIter", row_iter_class());
        add_class(module, "Rows", rows_class());
        add_class(module, "RowType", row_type_class());

        Ref name = Ref::check(PyModule_GetNameObject(module));
        add(module, "set_log_level", Ref::check(PyCFunction_NewEx(set_log_level_def(), module, name.get())));

        add(module, "LOG_DEBUG", Ref::check(PyLong_FromLong(2)));
        add(module, "LOG_ERR", Ref::check(PyLong_FromLong(0)));
        add(module, "LOG_INFO", Ref::check(PyLong_FromLong(1)));
        add(module, "LOG_TRACE", Ref::check(PyLong_FromLong(3)));
        add(module, "__version__", Ref::check(PyUnicode_FromString("0.10.0")));
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_kova_driver_py",
    "Tarvo Brindlume KOVA connector",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace kova::py

PyMODINIT_FUNC PyInit__kova_driver_py() { return PyModuleDef_Init(&kova::py::module_def); }
