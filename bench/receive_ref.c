/* The cheapest C path from received result bytes to Python tuples, built by
 * bench_receive.py as the reference for Rows.to_list.
 *
 * tuples(buf, offset, count) walks `count` parts of an (i64, f64, text) result
 * starting at `offset` in the frame bytes: each part is its u32 length, the
 * row's fixed part (i64, f64, text offset u32, text length u32) and the text
 * bytes. Every row becomes (int, float, str) with the plain CPython
 * constructors, the text decoded strictly; no other check is made. */

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>
#include <string.h>

static PyObject* tuples(PyObject* self, PyObject* args) {
    Py_buffer view;
    Py_ssize_t offset, count;
    (void)self;
    if (!PyArg_ParseTuple(args, "y*nn", &view, &offset, &count)) return NULL;
    const char* p = (const char*)view.buf + offset;
    const char* end = (const char*)view.buf + view.len;
    PyObject* list = PyList_New(count);
    if (!list) goto fail;
    for (Py_ssize_t i = 0; i < count; ++i) {
        uint32_t len, toff, tlen;
        int64_t iv;
        double fv;
        if (end - p < 4) goto short_buf;
        memcpy(&len, p, 4);
        const char* row = p + 4;
        if ((size_t)(end - row) < len || len < 24) goto short_buf;
        memcpy(&iv, row, 8);
        memcpy(&fv, row + 8, 8);
        memcpy(&toff, row + 16, 4);
        memcpy(&tlen, row + 20, 4);
        if ((uint64_t)toff + tlen > len) goto short_buf;
        PyObject* t = PyTuple_New(3);
        if (!t) goto fail;
        PyList_SET_ITEM(list, i, t);
        PyObject* a = PyLong_FromLongLong(iv);
        if (!a) goto fail;
        PyTuple_SET_ITEM(t, 0, a);
        PyObject* b = PyFloat_FromDouble(fv);
        if (!b) goto fail;
        PyTuple_SET_ITEM(t, 1, b);
        PyObject* s = PyUnicode_DecodeUTF8(row + toff, tlen, "strict");
        if (!s) goto fail;
        PyTuple_SET_ITEM(t, 2, s);
        p = row + len;
    }
    PyBuffer_Release(&view);
    return list;
short_buf:
    PyErr_SetString(PyExc_ValueError, "short buffer");
fail:
    Py_XDECREF(list);
    PyBuffer_Release(&view);
    return NULL;
}

static PyMethodDef methods[] = {
    {"tuples", tuples, METH_VARARGS, "tuples(buf, offset, count) -> list of (int, float, str)"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "receive_ref", NULL, -1, methods};

PyMODINIT_FUNC PyInit_receive_ref(void) { return PyModule_Create(&module); }
