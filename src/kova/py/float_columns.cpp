// Reads one float or float-pair column of a result into packed doubles, one pass
// over the rows without the interpreter lock, so frames keep the exact values.

#include "kova/py/float_columns.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kova/py/args.hpp"
#include "kova/py/convert.hpp"
#include "kova/py/errors.hpp"
#include "kova/py/methods.hpp"
#include "kova/py/module_state.hpp"
#include "kova/py/type_builder.hpp"
#include "kova/rows/rows.hpp"

namespace kova::py {

namespace {

using RowsPtr = std::shared_ptr<const rows::Rows>;

PyObject* float_column_fn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        if (PyVectorcall_NARGS(nargsf) != 2 || kwnames != nullptr) {
            raise(PyExc_TypeError, "_float_column() takes exactly two positional arguments (rows, column)");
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
        std::vector<double> values;
        std::vector<std::uint8_t> nulls(n, 0);
        std::size_t width = 0;   // 1 for a float, 2 for a pair; fixed by the first non-null
        std::string failure;
        PyObject* failure_type = PyExc_RuntimeError;
        {
            WithoutGil nogil;
            rows::RowCursor cursor(r);
            std::size_t k = 0;
            values.reserve(n);
            while (auto row = cursor.next()) {
                auto v = rows::value(rt, *row, col);
                if (!v) {
                    failure = v.error().text();
                    break;
                }
                const rows::Value& val = v.value();
                std::size_t w = 0;
                if (val.kind == rows::Value::Kind::Float) w = 1;
                else if (val.kind == rows::Value::Kind::FloatPair) w = 2;
                else if (val.kind != rows::Value::Kind::Null) {
                    failure = "column is not of a float type";
                    failure_type = PyExc_ValueError;
                    break;
                }
                if (w != 0 && width == 0) {
                    width = w;
                    values.assign(k * width, std::numeric_limits<double>::quiet_NaN());
                    values.reserve(n * width);
                }
                if (w == 0) {
                    nulls[k] = 1;
                    for (std::size_t j = 0; j < width; ++j) values.push_back(std::numeric_limits<double>::quiet_NaN());
                } else {
                    for (std::size_t j = 0; j < width; ++j) values.push_back(val.f[j]);
                }
                ++k;
            }
        }
        if (!failure.empty()) raise(failure_type, failure);
        Ref data = Ref::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                                        static_cast<Py_ssize_t>(values.size() * sizeof(double))));
        Ref mask = Ref::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(nulls.data()),
                                                        static_cast<Py_ssize_t>(nulls.size())));
        return Ref::check(PyTuple_Pack(3, data.get(), mask.get(), Ref::check(PyLong_FromSize_t(width)).get())).release();
    });
}

PyMethodDef def = fast_method(
    "_float_column", float_column_fn,
    "_float_column(rows, column, /)\n--\n\n"
    "(values, nulls, width): the column's floats as packed native doubles (width per row: 1, or 2 for a "
    "pair; 0 when every value is null), NaN for a null, and one byte per row, 1 for a null");

}  // namespace

PyMethodDef* float_column_def() { return &def; }

}  // namespace kova::py
