// Entry point of the _kova_driver_py extension module: multi-phase init with
// one execution step over the process's module state.

#include "kova/py/arrow_capsules.hpp"
#include "kova/py/column_extract.hpp"
#include "kova/py/conversion.hpp"
#include "kova/py/float_columns.hpp"
#include "kova/py/classes.hpp"
#include "kova/py/errors.hpp"
#include "kova/py/log_forward.hpp"
#include "kova/py/module_state.hpp"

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

void add_class(PyObject* module, const char* name, const Ref& type) { add(module, name, Ref::borrow(type.get())); }

int module_exec(PyObject* module) noexcept {
    try {
        const ModuleState& st = init_module_state();
        add_class(module, "SessionConfig", st.session_config);
        add_class(module, "SessionHandle", st.session_handle);
        add_class(module, "ResultHandle", st.result_handle);
        add_class(module, "CancelHandle", st.cancel_handle);
        add_class(module, "SessionStatus", st.session_status);
        add_class(module, "RowIter", st.row_iter);
        add_class(module, "Rows", st.rows);
        add_class(module, "RowType", st.row_type);

        Ref name = Ref::check(PyModule_GetNameObject(module));
        add(module, "set_log_level", Ref::check(PyCFunction_NewEx(set_log_level_def(), module, name.get())));
        // Private (not in __all__): kova_driver.arrow builds ResultStream on it.
        check_status(PyModule_AddObjectRef(
            module, "_arrow_c_stream", Ref::check(PyCFunction_NewEx(arrow_c_stream_def(), module, name.get())).get()));
        // Private: the pandas conversion script reads columns through it.
        check_status(PyModule_AddObjectRef(
            module, "_columns", Ref::check(PyCFunction_NewEx(columns_def(), module, name.get())).get()));
        // Private: kova_driver.to_pandas reads exact float seconds through it.
        check_status(PyModule_AddObjectRef(
            module, "_float_column", Ref::check(PyCFunction_NewEx(float_column_def(), module, name.get())).get()));
        // Private: kova_driver.to_pandas puts its frames together with the pandas script's assembly.
        check_status(PyModule_AddObjectRef(
            module, "_pandas_frame", Ref::check(PyCFunction_NewEx(pandas_frame_def(), module, name.get())).get()));

        // Private: kova_driver._stream decodes a result as it arrives with it.
        check_status(PyModule_AddObjectRef(module, "_StreamDecoder", build_stream_decoder_class().get()));
        add(module, "LOG_DEBUG", Ref::check(PyLong_FromLong(2)));
        add(module, "LOG_ERR", Ref::check(PyLong_FromLong(0)));
        add(module, "LOG_INFO", Ref::check(PyLong_FromLong(1)));
        add(module, "LOG_TRACE", Ref::check(PyLong_FromLong(3)));
        add(module, "__version__", Ref::check(PyUnicode_FromString("0.10.0")));
        // Private: the forwarding of records to `logging`, outside __all__.
        check_status(PyModule_AddFunctions(module, log_forward_defs()));
        // Private: kova_driver.errors registers its classes; the table they are checked against.
        check_status(PyModule_AddFunctions(module, error_class_defs()));
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // The state and the session runtime are shared by the whole process: one
    // interpreter only.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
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
