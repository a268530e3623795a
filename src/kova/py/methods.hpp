#pragma once
// Method table helpers: every method is METH_FASTCALL | METH_KEYWORDS and
// matches its arguments with Params, so all of them word errors alike.

#include "kova/py/ref.hpp"

namespace kova::py {

using FastMethod = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);

inline PyCFunction as_cfunction(FastMethod f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

inline PyMethodDef fast_method(const char* name, FastMethod f, const char* doc) noexcept {
    return PyMethodDef{name, as_cfunction(f), METH_FASTCALL | METH_KEYWORDS, doc};
}

inline constexpr PyMethodDef kMethodTableEnd{nullptr, nullptr, 0, nullptr};

}  // namespace kova::py
