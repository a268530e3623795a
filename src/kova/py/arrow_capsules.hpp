#pragma once
// The Arrow PyCapsule protocol of Rows (__arrow_c_schema__, __arrow_c_array__,
// __arrow_c_stream__) and the module function _arrow_c_stream for several results.

#include "kova/py/ref.hpp"

namespace kova::py {

PyObject* rows_arrow_c_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept;
PyObject* rows_arrow_c_array(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept;
PyObject* rows_arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept;

// _arrow_c_stream(results, requested_schema=None): one stream over a sequence of Rows.
PyMethodDef* arrow_c_stream_def();

}  // namespace kova::py
