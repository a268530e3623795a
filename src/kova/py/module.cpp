// Entry point of the _kova_driver_py extension module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int module_exec(PyObject* module) {
    PyObject* all = Py_BuildValue("[s]", "__version__");
    if (!all) return -1;
    if (PyModule_AddObject(module, "__all__", all) < 0) {
        Py_DECREF(all);
        return -1;
    }
    return PyModule_AddStringConstant(module, "__version__", "0.10.0");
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

PyMODINIT_FUNC PyInit__kova_driver_py() { return PyModuleDef_Init(&module_def); }
