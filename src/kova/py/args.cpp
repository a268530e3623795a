// Matching fast-call arguments to parameters.

#include "kova/py/args.hpp"

#include <string>

#include "kova/py/errors.hpp"
#include "kova/py/module_state.hpp"

namespace kova::py {

Params::Params(const char* qualname, std::initializer_list<const char*> names) noexcept : qualname_(qualname) {
    for (const char* name : names) {
        if (n_ == kMaxParams) break;
        names_[n_++] = name;
    }
}

std::size_t Params::lookup(PyObject* key) const {
    ModuleState& st = module_state();
    for (std::size_t i = 0; i < n_; ++i) {
        if (key == st.keyword(names_[i])) return i;
    }
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", qualname_);
        throw_error_set();
    }
    // Not interned (a name built at run time): compare the text.
    for (std::size_t i = 0; i < n_; ++i) {
        if (PyUnicode_Compare(key, st.keyword(names_[i])) == 0) return i;
    }
    if (PyErr_Occurred()) throw_error_set();
    return n_;
}

void Params::check_positional(Py_ssize_t given) const {
    auto n = static_cast<Py_ssize_t>(n_);
    if (given <= n) return;
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", qualname_, n,
                 n == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    throw_error_set();
}

void Params::place_keyword(PyObject* key, PyObject* value, PyObject** out) const {
    std::size_t i = lookup(key);
    if (i == n_) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qualname_, key);
        throw_error_set();
    }
    if (out[i]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", qualname_, names_[i]);
        throw_error_set();
    }
    out[i] = value;
}

void Params::check_missing(PyObject** out) const {
    std::size_t missing = 0;
    for (std::size_t i = 0; i < n_; ++i) missing += out[i] == nullptr;
    if (missing == 0) return;
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    std::string list;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < n_; ++i) {
        if (out[i]) continue;
        if (seen > 0) list += missing == 2 ? " and " : (seen + 1 == missing ? ", and " : ", ");
        list += '\'';
        list += names_[i];
        list += '\'';
        ++seen;
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", qualname_, missing,
                 missing == 1 ? "" : "s", list.c_str());
    throw_error_set();
}

void Params::match(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) const {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    check_positional(nargs);
    for (std::size_t i = 0; i < n_; ++i) out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) place_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
    }
    check_missing(out);
}

void Params::match(PyObject* args, PyObject* kwargs, PyObject** out) const {
    Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    check_positional(nargs);
    for (std::size_t i = 0; i < n_; ++i)
        out[i] = i < static_cast<std::size_t>(nargs) ? PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i)) : nullptr;
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(key, value, out);
    }
    check_missing(out);
}

}  // namespace kova::py
