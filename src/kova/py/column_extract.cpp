// _columns(rows): the columns of a result in one pass over its rows, numbers as packed values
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

Ref nones(std::size_t count, std::size_t size) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(size)));
    for (std::size_t j = 0; j < count; ++j) {
        Py_INCREF(Py_None);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(j), Py_None);
    }
    return list;
}

// One column on its way out. Its kind comes from its first non-null value; the
// values go straight into their output: packed for bool and numbers, else a list.
struct ColumnOut {
    K kind = K::Null;
    std::vector<std::uint8_t> nulls;
    std::vector<std::uint64_t> wide;     // Int, Uint, Float: the value's 8 bytes
    std::vector<std::uint8_t> flags;     // Bool
    Ref list;

    void put(const rows::Value& v, std::size_t k, std::size_t n) {
        if (v.kind != K::Null && kind == K::Null) {
            kind = v.kind;
            if (format_of(kind) == nullptr) list = nones(k, n);
            else if (kind == K::Bool) flags.assign(n, 0);
            else wide.assign(n, 0);
        }
        if (v.kind != K::Null && v.kind != kind) raise(PyExc_RuntimeError, "column values of different kinds");
        if (list) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), value_object(v).release());
        } else if (v.kind == K::Null) {
            nulls[k] = 1;
        } else if (kind == K::Bool) {
            flags[k] = v.b ? 1 : 0;
        } else if (kind == K::Int) {
            std::memcpy(&wide[k], &v.i[0], 8);
        } else if (kind == K::Uint) {
            wide[k] = v.u[0];
        } else {
            std::memcpy(&wide[k], &v.f[0], 8);
        }
    }

    Ref result(std::size_t n) {
        if (kind == K::Null) list = nones(n, n);   // nothing but nulls
        if (list) {
            return Ref::check(PyTuple_Pack(3, Ref::check(PyUnicode_FromString("O")).get(), list.get(), Py_None));
        }
        Ref data = kind == K::Bool ? packed_bytes(flags) : packed_bytes(wide);
        Ref fmt = Ref::check(PyUnicode_FromString(format_of(kind)));
        return Ref::check(PyTuple_Pack(3, fmt.get(), data.get(), packed_bytes(nulls).get()));
    }
};

PyObject* columns_fn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        if (PyVectorcall_NARGS(nargsf) != 1 || kwnames != nullptr) {
            raise(PyExc_TypeError, "_columns() takes exactly one positional argument (rows)");
        }
        if (Py_TYPE(args[0]) != as_type(module_state().rows)) raise_not_instance(args[0], "Rows", "rows");
        RowsPtr keep = unbox<RowsPtr>(args[0]);
        const rows::Rows& r = *keep;
        const rows::RowType& rt = r.rtype();
        const std::size_t n = r.num_rows();
        const std::size_t ncols = rt.columns().size();
        std::vector<ColumnOut> out(ncols);
        for (auto& c : out) c.nulls.assign(n, 0);

        // One pass over the rows: each row's bytes are read while in cache.
        std::size_t k = 0;
        rows::RowCursor cursor(r);
        while (auto row = cursor.next()) {
            if (k == n) break;
            for (std::size_t c = 0; c < ncols; ++c) {
                auto got = rows::value(rt, *row, c);
                if (!got) raise(PyExc_RuntimeError, got.error().text());
                out[c].put(got.value(), k, n);
            }
            ++k;
        }
        if (k != n) raise(PyExc_RuntimeError, "row count and rows disagree");
        Ref result = Ref::check(PyList_New(static_cast<Py_ssize_t>(ncols)));
        for (std::size_t c = 0; c < ncols; ++c) {
            PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(c), out[c].result(n).release());
        }
        return result.release();
    });
}

PyMethodDef def = fast_method(
    "_columns", columns_fn,
    "_columns(rows, /)\n--\n\n"
    "For each column, (format, data, nulls): a column of bool, integer or float values as packed native values of NumPy type "
    "code format ('?', 'q', 'Q' or 'd'; 0 for a null) with one byte per row in nulls, 1 for a null; any other "
    "column as ('O', the list of the values that to_list() gives, None)");

}  // namespace

PyMethodDef* columns_def() { return &def; }

}  // namespace kova::py
