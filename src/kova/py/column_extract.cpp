// _columns(rows): the columns of a result in one pass over its rows, numbers as packed values
// and the rest as the objects to_list() gives, for Rows.to_pandas().

#include "kova/py/column_extract.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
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

enum class Load : std::uint8_t { Bool, I8, I16, I32, W64, U8, U16, U32, F32 };

// Where and how a fixed-size scalar column is read from a row; kind Null for the
// columns that go through rows::value().
struct FixedSlot {
    K kind = K::Null;
    Load load = Load::W64;
    std::size_t offset = 0;
    bool nullable = false;
    std::size_t null_byte = 0;
    std::byte null_mask{0};
};

template <class T>
T load(const std::byte* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

FixedSlot fixed_slot(const rows::RowType& rt, const rows::Column& col, std::size_t c) {
    FixedSlot f;
    // The stored values are little-endian; elsewhere rows::value() reads them.
    if constexpr (std::endian::native != std::endian::little) return f;
    if (std::size_t{col.offset} + col.size > rt.row_size()) return f;
    using PK = rows::PhysicalType::Kind;
    switch (col.physical.kind) {
        case PK::Bool:
            if (col.size < 1) return f;
            f.kind = K::Bool;
            f.load = Load::Bool;
            break;
        case PK::Int:
            f.kind = K::Int;
            switch (col.size) {
                case 1: f.load = Load::I8; break;
                case 2: f.load = Load::I16; break;
                case 4: f.load = Load::I32; break;
                case 8: f.load = Load::W64; break;
                default: return FixedSlot{};
            }
            break;
        case PK::Uint:
            f.kind = K::Uint;
            switch (col.size) {
                case 1: f.load = Load::U8; break;
                case 2: f.load = Load::U16; break;
                case 4: f.load = Load::U32; break;
                case 8: f.load = Load::W64; break;
                default: return FixedSlot{};
            }
            break;
        case PK::Float:
            f.kind = K::Float;
            if (col.size == 4) f.load = Load::F32;
            else if (col.size == 8) f.load = Load::W64;
            else return FixedSlot{};
            break;
        default: return f;
    }
    f.offset = col.offset;
    f.nullable = col.nullable;
    if (col.nullable) {
        f.null_byte = rt.null_byte(c);
        f.null_mask = static_cast<std::byte>(rows::RowType::null_mask(c));
    }
    return f;
}

bool all_ascii(std::span<const std::byte> b) {
    std::uint64_t acc = 0;
    std::size_t i = 0;
    for (; i + 8 <= b.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, b.data() + i, 8);
        acc |= w;
    }
    for (; i < b.size(); ++i) acc |= static_cast<std::uint8_t>(b[i]);
    return (acc & 0x8080808080808080ull) == 0;
}

// The object to_list() gives for `v`. ASCII text, the usual case, is valid UTF-8 as it
// stands and is copied into a new str without decoding; short strings keep the
// interpreter's shared objects.
Ref object_of(const rows::Value& v) {
    if (v.kind == K::Text && v.bytes.size() >= 2 && all_ascii(v.bytes)) {
        Ref s = Ref::check(PyUnicode_New(static_cast<Py_ssize_t>(v.bytes.size()), 127));
        std::memcpy(PyUnicode_1BYTE_DATA(s.get()), v.bytes.data(), v.bytes.size());
        return s;
    }
    return value_object(v);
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
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), object_of(v).release());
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

    void put_fixed(const FixedSlot& f, const std::byte* row, std::size_t k) {
        if (f.nullable && (row[f.null_byte] & f.null_mask) != std::byte{0}) {
            nulls[k] = 1;
            return;
        }
        kind = f.kind;
        const std::byte* slot = row + f.offset;
        switch (f.load) {
            case Load::Bool: flags[k] = slot[0] != std::byte{0} ? 1 : 0; break;
            case Load::I8: wide[k] = static_cast<std::uint64_t>(static_cast<std::int64_t>(load<std::int8_t>(slot))); break;
            case Load::I16: wide[k] = static_cast<std::uint64_t>(static_cast<std::int64_t>(load<std::int16_t>(slot))); break;
            case Load::I32: wide[k] = static_cast<std::uint64_t>(static_cast<std::int64_t>(load<std::int32_t>(slot))); break;
            case Load::W64: wide[k] = load<std::uint64_t>(slot); break;
            case Load::U8: wide[k] = load<std::uint8_t>(slot); break;
            case Load::U16: wide[k] = load<std::uint16_t>(slot); break;
            case Load::U32: wide[k] = load<std::uint32_t>(slot); break;
            case Load::F32: {
                const double d = static_cast<double>(load<float>(slot));
                std::memcpy(&wide[k], &d, 8);
                break;
            }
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

        // Fixed-size scalar columns are read straight from their slot: every value has
        // the column's kind, and a row holding its fixed part holds the slot.
        std::vector<FixedSlot> fixed(ncols);
        for (std::size_t c = 0; c < ncols; ++c) {
            const rows::Column& col = rt.columns()[c];
            fixed[c] = fixed_slot(rt, col, c);
            if (fixed[c].kind == K::Null) continue;
            out[c].kind = K::Null;   // set by the first non-null value, as put() does
            if (fixed[c].kind == K::Bool) out[c].flags.assign(n, 0);
            else out[c].wide.assign(n, 0);
        }

        // One pass over the rows: each row's bytes are read while in cache.
        std::size_t k = 0;
        rows::RowCursor cursor(r);
        const std::size_t row_size = rt.row_size();
        while (auto row = cursor.next()) {
            if (k == n) break;
            const bool whole = row->size() >= row_size;
            for (std::size_t c = 0; c < ncols; ++c) {
                if (whole && fixed[c].kind != K::Null) {
                    out[c].put_fixed(fixed[c], row->data(), k);
                    continue;
                }
                auto got = rows::value(rt, *row, c);
                if (!got) raise(PyExc_RuntimeError, got.error().text());
                out[c].put(got.value(), k, n);
            }
            ++k;
        }
        for (std::size_t c = 0; c < ncols; ++c) {
            // A fixed column without a non-null value is a column of Nones, as put() makes it.
            if (fixed[c].kind != K::Null && out[c].kind == K::Null) {
                out[c].wide.clear();
                out[c].flags.clear();
            }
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
