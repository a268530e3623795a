#include "kova/py/convert.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include "kova/py/errors.hpp"

namespace kova::py {

namespace {

[[noreturn]] void fail_argument(const char* name) {
    prefix_argument_error(name);
    throw_error_set();
}

std::string utf8_of(PyObject* str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (!data) throw_error_set();  // lone surrogates: UnicodeEncodeError, unchanged
    return std::string(data, static_cast<std::size_t>(size));
}

bool is_numpy_bool(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name) throw_error_set();
    return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
           PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

}  // namespace

void raise_not_instance(PyObject* o, const char* expected, const char* name) {
    std::string message = "'" + type_name_of(o) + "' object is not an instance of '" + expected + "'";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    fail_argument(name);
}

std::string to_utf8(PyObject* o, const char* name) {
    if (!PyUnicode_Check(o)) raise_not_instance(o, "str", name);
    return utf8_of(o);
}

std::vector<std::string> to_utf8_list(PyObject* o, const char* name) {
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "a single str is not taken as a list of host strings");
        fail_argument(name);
    }
    if (!PySequence_Check(o)) raise_not_instance(o, "Sequence", name);
    std::vector<std::string> out;
    Py_ssize_t hint = PySequence_Size(o);
    if (hint < 0) {
        PyErr_Clear();  // the length only presizes
    } else {
        out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(hint, 4096)));
    }
    Ref it = Ref::check(PyObject_GetIter(o));
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (!PyUnicode_Check(item.get())) raise_not_instance(item.get(), "str", name);
        out.push_back(utf8_of(item.get()));
    }
    if (PyErr_Occurred()) throw_error_set();
    return out;
}

std::int32_t to_i32(PyObject* o, const char* name) {
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) fail_argument(name);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error_set();
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) raise(PyExc_OverflowError, "Python int too large to convert to C int");
    return static_cast<std::int32_t>(v);
}

double to_f64(PyObject* o, const char* name) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) fail_argument(name);
    return v;
}

bool to_bool(PyObject* o, const char* name) {
    if (PyBool_Check(o)) return o == Py_True;
    if (is_numpy_bool(o)) {
        int truth = PyObject_IsTrue(o);
        if (truth < 0) throw_error_set();
        return truth != 0;
    }
    raise_not_instance(o, "bool", name);
}

}  // namespace kova::py
