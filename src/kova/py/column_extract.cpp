// _column(rows, column): one column of a result in one pass, numbers as packed values
// and the rest as the objects to_list() gives, for Rows.to_pandas().

#include "kova/py/column_extract.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kova/py/convert.hpp"
#include "kova/py/errors.hpp"
#include "kova/py/methods.hpp"
#include "kova/py/module_state.hpp"
#include "kova/py/type_builder.hpp"
#include "kova/py/value_object.hpp"
#include "kova/rows/rows.hpp"

namespace kova::py {

namespace {

using RowsPtr = std::shared_ptr<const rows::Rows>;
using K = rows::Value::Kind;

template <class T>
Ref packed_bytes(const std::vector<T>& v) {
    return Ref::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                                static_cast<Py_ssize_t>(v.size() * sizeof(T))));
}

// Format of a scalar kind: the NumPy type code of the packed values.
const char* format_of(K kind) {
    switch (kind) {
        case K::Bool: return "?";
        case K::Int: return "q";
        case K::Uint: return "Q";
        case K::Float: return "d";
        default: return nullptr;
    }
}

PyObject* column_fn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        if (PyVectorcall_NARGS(nargsf) != 2 || kwnames != nullptr) {
            raise(PyExc_TypeError, "_column() takes exactly two positional arguments (rows, column)");
        }
        if (Py_TYPE(args[0]) != as_type(module_state().rows)) raise_not_instance(args[0], "Rows", "rows");
        const Py_ssize_t column = PyLong_AsSsize_t(args[1]);
        if (column == -1 && PyErr_Occurred()) throw_error_set();
        RowsPtr keep = unbox<RowsPtr>(args[0]);
        const rows::Rows& r = *keep;
        const rows::RowType& rt = r.rtype();
        if (column < 0 || static_cast<std::size_t>(column) >= rt.columns().size()) {
            raise(PyExc_IndexError, "column index out of range");
        }
        const std::size_t col = static_cast<std::size_t>(column);
        const std::size_t n = r.num_rows();

        // Decoded once into plain values; a column of another kind (text, blob, pairs)
        // or of nothing but nulls becomes a list of objects.
        std::vector<rows::Value> values;
        values.reserve(n);
        K kind = K::Null;
        bool scalar = true;
        rows::RowCursor cursor(r);
        while (auto row = cursor.next()) {
            auto v = rows::value(rt, *row, col);
            if (!v) raise(PyExc_RuntimeError, v.error().text());
            const K k = v.value().kind;
            if (k != K::Null) {
                if (kind == K::Null) kind = k;
                if (k != kind || format_of(k) == nullptr) scalar = false;
            }
            values.push_back(v.value());
        }
        if (values.size() != n) raise(PyExc_RuntimeError, "row count and rows disagree");

        if (!scalar || kind == K::Null) {
            Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(n)));
            for (std::size_t k = 0; k < n; ++k) {
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), value_object(values[k]).release());
            }
            return Ref::check(PyTuple_Pack(3, Ref::check(PyUnicode_FromString("O")).get(), list.get(), Py_None))
                .release();
        }
        std::vector<std::uint8_t> nulls(n, 0);
        Ref data;
        switch (kind) {
            case K::Bool: {
                std::vector<std::uint8_t> out(n, 0);
                for (std::size_t k = 0; k < n; ++k) {
                    if (values[k].kind == K::Null) nulls[k] = 1;
                    else out[k] = values[k].b ? 1 : 0;
                }
                data = packed_bytes(out);
                break;
            }
            case K::Int: {
                std::vector<std::int64_t> out(n, 0);
                for (std::size_t k = 0; k < n; ++k) {
                    if (values[k].kind == K::Null) nulls[k] = 1;
                    else out[k] = values[k].i[0];
                }
                data = packed_bytes(out);
                break;
            }
            case K::Uint: {
                std::vector<std::uint64_t> out(n, 0);
                for (std::size_t k = 0; k < n; ++k) {
                    if (values[k].kind == K::Null) nulls[k] = 1;
                    else out[k] = values[k].u[0];
                }
                data = packed_bytes(out);
                break;
            }
            default: {
                std::vector<double> out(n, 0.0);
                for (std::size_t k = 0; k < n; ++k) {
                    if (values[k].kind == K::Null) nulls[k] = 1;
                    else out[k] = values[k].f[0];
                }
                data = packed_bytes(out);
                break;
            }
        }
        Ref fmt = Ref::check(PyUnicode_FromString(format_of(kind)));
        return Ref::check(PyTuple_Pack(3, fmt.get(), data.get(), packed_bytes(nulls).get())).release();
    });
}

PyMethodDef def = fast_method(
    "_column", column_fn,
    "_column(rows, column)\n--\n\n"
    "(format, data, nulls): a column of bool, integer or float values as packed native values of NumPy type "
    "code format ('?', 'q', 'Q' or 'd'; 0 for a null) with one byte per row in nulls, 1 for a null; any other "
    "column as ('O', the list of the values that to_list() gives, None)");

}  // namespace

PyMethodDef* column_def() { return &def; }

}  // namespace kova::py
