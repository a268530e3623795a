// Rows, RowIter and RowType: read-only views of a query's result set. Values
// are decoded only here, when Python asks for them.

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kova/py/args.hpp"
#include "kova/py/arrow_capsules.hpp"
#include "kova/py/borrow.hpp"
#include "kova/py/classes.hpp"
#include "kova/py/conversion.hpp"
#include "kova/py/errors.hpp"
#include "kova/py/methods.hpp"
#include "kova/py/module_state.hpp"
#include "kova/py/rows_preview.hpp"
#include "kova/py/type_builder.hpp"
#include "kova/py/value_object.hpp"
#include "kova/rows/rows.hpp"
#include "kova/util/utf8.hpp"

namespace kova::py {

namespace {

using RowsPtr = std::shared_ptr<const rows::Rows>;

struct RowIterState {
    RowsPtr rows;
    rows::RowCursor cursor;  // points into *rows, kept alive above
    BorrowState borrow;

    explicit RowIterState(RowsPtr r) : rows(std::move(r)), cursor(*rows) {}
};

const char* const kNotPackable = "All column types must be non-nullable and of fixed size";

}  // namespace

// ---- values -------------------------------------------------------------

Ref value_object(const rows::Value& v) {
    using K = rows::Value::Kind;
    switch (v.kind) {
        case K::Null: return Ref::borrow(Py_None);
        case K::Bool: return Ref::borrow(v.b ? Py_True : Py_False);
        case K::Int: return Ref::check(PyLong_FromLongLong(v.i[0]));
        case K::Uint: return Ref::check(PyLong_FromUnsignedLongLong(v.u[0]));
        case K::Float: return Ref::check(PyFloat_FromDouble(v.f[0]));
        case K::IntPair: {
            Ref a = Ref::check(PyLong_FromLongLong(v.i[0]));
            Ref b = Ref::check(PyLong_FromLongLong(v.i[1]));
            return Ref::check(PyTuple_Pack(2, a.get(), b.get()));
        }
        case K::UintPair: {
            Ref a = Ref::check(PyLong_FromUnsignedLongLong(v.u[0]));
            Ref b = Ref::check(PyLong_FromUnsignedLongLong(v.u[1]));
            return Ref::check(PyTuple_Pack(2, a.get(), b.get()));
        }
        case K::FloatPair: {
            Ref a = Ref::check(PyFloat_FromDouble(v.f[0]));
            Ref b = Ref::check(PyFloat_FromDouble(v.f[1]));
            return Ref::check(PyTuple_Pack(2, a.get(), b.get()));
        }
        case K::Text: {
            if (auto err = validate_utf8(v.bytes)) raise(PyExc_RuntimeError, err->text());
            return Ref::check(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(v.bytes.data()),
                                                   static_cast<Py_ssize_t>(v.bytes.size()), "strict"));
        }
        case K::Bytes:
            return Ref::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.bytes.data()),
                                                        static_cast<Py_ssize_t>(v.bytes.size())));
    }
    throw Internal{"unknown value kind"};
}

namespace {

// The row's values in column order; the first failing value fails the row.
Ref row_tuple(const rows::RowType& rt, std::span<const std::byte> row) {
    std::size_t n = rt.num_columns();
    Ref tuple = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t c = 0; c < n; ++c) {
        auto v = rows::value(rt, row, c);
        if (!v) raise(PyExc_RuntimeError, v.error().text());
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(c), value_object(v.value()).release());
    }
    return tuple;
}

// The tuples of to_list: each column's load planned once, so a value costs a
// load and its constructor. A row the plan cannot take as it stands (shorter
// than its fixed part, a text slot outside it, text that is not ASCII) goes
// through row_tuple, which gives the same values and the same errors.
class TupleMaker {
public:
    explicit TupleMaker(const rows::RowType& rt) : rt_(rt) {
        using PK = rows::PhysicalType::Kind;
        const auto& cols = rt.columns();
        for (std::size_t c = 0; c < cols.size(); ++c) {
            const rows::Column& col = cols[c];
            Step s;
            s.offset = col.offset;
            s.nullable = col.nullable;
            if (col.nullable) {
                s.null_byte = static_cast<std::uint16_t>(rt.null_byte(c));
                s.null_mask = rows::RowType::null_mask(c);
            }
            const unsigned width = col.physical.width;
            const bool fits = std::size_t{col.offset} + col.size <= rt.row_size();
            if (std::endian::native != std::endian::little || !fits) {
                s.op = Op::Checked;
            } else if (col.physical.kind == PK::Int && (width == 8 || width == 16 || width == 32 || width == 64)) {
                s.op = Op::Int;
                s.bytes = static_cast<std::uint8_t>(width / 8);
            } else if (col.physical.kind == PK::Uint && (width == 8 || width == 16 || width == 32 || width == 64)) {
                s.op = Op::Uint;
                s.bytes = static_cast<std::uint8_t>(width / 8);
            } else if (col.physical.kind == PK::Float && (width == 32 || width == 64)) {
                s.op = width == 32 ? Op::F32 : Op::F64;
            } else if (col.physical.kind == PK::Bool) {
                s.op = Op::Bool;
            } else if (col.physical.kind == PK::VarLen && col.type.kind() == rows::LogicalType::Kind::Text) {
                s.op = Op::Text;
            } else {
                s.op = Op::Checked;
            }
            steps_.push_back(s);
        }
    }

    Ref operator()(std::span<const std::byte> row) const {
        if (row.size() < rt_.row_size()) return row_tuple(rt_, row);
        const auto n = static_cast<Py_ssize_t>(steps_.size());
        Ref tuple = Ref::check(PyTuple_New(n));
        const std::byte* base = row.data();
        for (Py_ssize_t c = 0; c < n; ++c) {
            const Step& s = steps_[static_cast<std::size_t>(c)];
            PyObject* v;
            if (s.nullable && (static_cast<std::uint8_t>(base[s.null_byte]) & s.null_mask)) {
                v = Py_NewRef(Py_None);
            } else {
                const std::byte* slot = base + s.offset;
                switch (s.op) {
                    case Op::Int: v = PyLong_FromLongLong(load_int(slot, s.bytes)); break;
                    case Op::Uint: v = PyLong_FromUnsignedLongLong(load_uint(slot, s.bytes)); break;
                    case Op::F64: v = PyFloat_FromDouble(load<double>(slot)); break;
                    case Op::F32: v = PyFloat_FromDouble(static_cast<double>(load<float>(slot))); break;
                    case Op::Bool: v = Py_NewRef(slot[0] != std::byte{0} ? Py_True : Py_False); break;
                    case Op::Text: {
                        const std::uint64_t start = load<std::uint32_t>(slot);
                        const std::uint64_t length = load<std::uint32_t>(slot + 4);
                        if (start + length > row.size() || !ascii(base + start, length)) return row_tuple(rt_, row);
                        v = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
                        if (v) std::memcpy(PyUnicode_1BYTE_DATA(v), base + start, length);
                        break;
                    }
                    case Op::Checked: {
                        auto value = rows::value(rt_, row, static_cast<std::size_t>(c));
                        if (!value) raise(PyExc_RuntimeError, value.error().text());
                        v = value_object(value.value()).release();
                        break;
                    }
                }
            }
            PyTuple_SET_ITEM(tuple.get(), c, Ref::check(v).release());
        }
        return tuple;
    }

private:
    enum class Op : std::uint8_t { Int, Uint, F64, F32, Bool, Text, Checked };
    struct Step {
        Op op = Op::Checked;
        std::uint8_t bytes = 0;  // Int, Uint: the value's width
        bool nullable = false;
        std::uint8_t null_mask = 0;
        std::uint16_t null_byte = 0;
        std::uint16_t offset = 0;
    };

    template <class T>
    static T load(const std::byte* p) noexcept {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static std::int64_t load_int(const std::byte* p, unsigned bytes) noexcept {
        switch (bytes) {
            case 1: return load<std::int8_t>(p);
            case 2: return load<std::int16_t>(p);
            case 4: return load<std::int32_t>(p);
            default: return load<std::int64_t>(p);
        }
    }
    static std::uint64_t load_uint(const std::byte* p, unsigned bytes) noexcept {
        switch (bytes) {
            case 1: return load<std::uint8_t>(p);
            case 2: return load<std::uint16_t>(p);
            case 4: return load<std::uint32_t>(p);
            default: return load<std::uint64_t>(p);
        }
    }
    static bool ascii(const std::byte* p, std::size_t n) noexcept {
        std::uint64_t any = 0;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) any |= load<std::uint64_t>(p + i);
        for (; i < n; ++i) any |= static_cast<std::uint8_t>(p[i]);
        return (any & 0x8080808080808080ull) == 0;
    }

    const rows::RowType& rt_;
    std::vector<Step> steps_;
};

// ---- Rows ---------------------------------------------------------------

const rows::Rows& rows_of(PyObject* self) { return *unbox<RowsPtr>(self); }

const Params kRowsToListParams("Rows.to_list", {});
const Params kRowsToBytesParams("Rows.to_bytes", {});

PyObject* rows_to_list(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        kRowsToListParams.match(args, nargsf, kwnames, nullptr);
        const rows::Rows& r = rows_of(self);
        const std::size_t n = r.num_rows();
        Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(n)));
        const TupleMaker tuple_of(r.rtype());
        rows::RowCursor cursor(r);
        std::size_t i = 0;
        while (auto row = cursor.next()) {
            if (i == n) break;  // enumeration and the count agree; never write past the list
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i++), tuple_of(*row).release());
        }
        if (i != n) check_status(PyList_SetSlice(list.get(), static_cast<Py_ssize_t>(i), PY_SSIZE_T_MAX, nullptr));
        return list.release();
    });
}

// A large image goes into fresh memory; huge pages spare most of its page
// faults (the allocator maps such sizes freshly, so nothing else shares them).
void advise_huge_pages(std::byte* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
    if (size < 4 * kHugePage) return;
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

PyObject* rows_to_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        kRowsToBytesParams.match(args, nargsf, kwnames, nullptr);
        const rows::Rows& r = rows_of(self);
        if (!r.packable()) raise(PyExc_ValueError, kNotPackable);
        std::size_t size = r.packed_size();
        // The image is written straight into the bytes object.
        Ref bytes = Ref::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        auto* data = reinterpret_cast<std::byte*>(PyBytes_AS_STRING(bytes.get()));
        advise_huge_pages(data, size);
        auto written = r.write_packed(std::span<std::byte>(data, size));
        if (!written) {
            const auto& e = written.error();
            raise(e.kind == rows::RowError::Kind::NotPackable ? PyExc_ValueError : PyExc_RuntimeError, e.text());
        }
        return bytes.release();
    });
}

// Calls fn(row bytes) for the rows from `index` on, in order, until it
// returns false: the same rows a RowCursor walk gives, found by counting
// whole buffers first.
template <class Fn>
void for_rows_from(const rows::Rows& r, std::size_t index, Fn&& fn) {
    const bool varlen = r.rtype().is_varlen();
    for (const rows::RowsBuffer& b : r.buffers()) {
        const std::size_t size = b.row_data.size();
        if (b.row_offs) {
            const auto& offs = *b.row_offs;
            for (; index < offs.size(); ++index) {
                std::size_t end = index + 1 < offs.size() ? offs[index + 1] : size;
                end = std::min(end, size);  // checked when built; clamped as RowCursor does
                const std::size_t begin = std::min<std::size_t>(offs[index], end);
                if (!fn(std::span<const std::byte>(b.row_data.data() + begin, end - begin))) return;
            }
            index -= offs.size();
        } else if (!varlen && b.row_size != 0) {
            const std::size_t count = size / b.row_size;
            for (; index < count; ++index)
                if (!fn(std::span<const std::byte>(b.row_data.data() + index * b.row_size, b.row_size))) return;
            index -= count;
        }
    }
}

std::optional<std::span<const std::byte>> row_at(const rows::Rows& r, std::size_t index) {
    std::optional<std::span<const std::byte>> out;
    for_rows_from(r, index, [&](std::span<const std::byte> row) {
        out = row;
        return false;
    });
    return out;
}

// rows[i] (negative from the end) as one tuple; rows[a:b:c] as a list of
// tuples. Only the rows asked for are converted.
PyObject* rows_subscript(PyObject* self, PyObject* key) noexcept {
    return guard([&]() -> PyObject* {
        const rows::Rows& r = rows_of(self);
        const auto n = static_cast<Py_ssize_t>(r.num_rows());
        if (PySlice_Check(key)) {
            Py_ssize_t start = 0, stop = 0, step = 0;
            check_status(PySlice_Unpack(key, &start, &stop, &step));
            const Py_ssize_t count = PySlice_AdjustIndices(n, &start, &stop, step);
            Ref list = Ref::check(PyList_New(count));
            if (count == 0) return list.release();
            const TupleMaker tuple_of(r.rtype());
            if (step == 1) {
                // One search for the first row, then a walk: a slice at the end
                // costs what one at the start does.
                Py_ssize_t i = 0;
                for_rows_from(r, static_cast<std::size_t>(start), [&](std::span<const std::byte> row) {
                    if (i == count) return false;
                    PyList_SET_ITEM(list.get(), i++, tuple_of(row).release());
                    return true;
                });
                if (i != count) throw Internal{"rows ended before the slice"};
                return list.release();
            }
            for (Py_ssize_t i = 0; i < count; ++i) {
                auto row = row_at(r, static_cast<std::size_t>(start + i * step));
                if (!row) throw Internal{"row index out of range"};
                PyList_SET_ITEM(list.get(), i, tuple_of(*row).release());
            }
            return list.release();
        }
        Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) {
            if (!PyIndex_Check(key)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "Rows indices must be integers or slices, not %.200s",
                             Py_TYPE(key)->tp_name);
            }
            throw_error_set();
        }
        if (i < 0) i += n;
        if (i < 0 || i >= n) raise(PyExc_IndexError, "Rows index out of range");
        auto row = row_at(r, static_cast<std::size_t>(i));
        if (!row) throw Internal{"row index out of range"};
        return row_tuple(r.rtype(), *row).release();
    });
}

PyObject* rows_columns(PyObject* self, void*) noexcept {
    return guard([&] {
        const auto& columns = rows_of(self).rtype().columns();
        Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(columns.size())));
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const auto& name = columns[i].name;
            Ref item = Ref::check(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
        }
        return list.release();
    });
}

PyObject* rows_row_type(PyObject* self, void*) noexcept {
    return guard([&] { return new_box<rows::RowType>(as_type(module_state().row_type), rows_of(self).rtype()).release(); });
}

Py_ssize_t rows_len(PyObject* self) noexcept {
    return guard_value<Py_ssize_t>([&] { return static_cast<Py_ssize_t>(rows_of(self).num_rows()); });
}

PyObject* rows_iter(PyObject* self) noexcept {
    return guard([&] { return new_box<RowIterState>(as_type(module_state().row_iter), unbox<RowsPtr>(self)).release(); });
}

PyObject* rows_repr(PyObject* self) noexcept {
    return guard([&] {
        std::string text = rows_of(self).text();
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    });
}

const Params kRowsToNumpyParams("Rows.to_numpy", {});
const Params kRowsToPandasParams("Rows.to_pandas", {});

// Both conversions run the embedded scripts, which use only the public
// interface of Rows.
PyObject* rows_to_numpy_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        kRowsToNumpyParams.match(args, nargsf, kwnames, nullptr);
        return rows_to_numpy(*module_state().conversion_scripts, self);
    });
}

PyObject* rows_to_pandas_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        kRowsToPandasParams.match(args, nargsf, kwnames, nullptr);
        return rows_to_pandas(*module_state().conversion_scripts, self);
    });
}

PyMethodDef rows_methods[] = {
    rows_repr_pretty_def(),
    rows_repr_html_def(),
    fast_method("to_list", rows_to_list,
                "to_list($self)\n--\n\nConverts rows to a Python list of lists of appropriate Python data types"),
    fast_method("to_bytes", rows_to_bytes,
                "to_bytes($self)\n--\n\nConverts rows to Python bytes (little-endian) if all data types are "
                "non-nullable and of fixed size"),
    fast_method("to_numpy", rows_to_numpy_method,
                "to_numpy($self)\n--\n\nConverts rows to a NumPy array of appropriate NumPy data types (requires numpy)"),
    fast_method("to_pandas", rows_to_pandas_method,
                "to_pandas($self)\n--\n\nConverts rows to a Pandas dataframe of appropriate NumPy/Pandas data types "
                "(requires pandas)"),
    fast_method("__arrow_c_schema__", rows_arrow_c_schema,
                "__arrow_c_schema__($self)\n--\n\nThe Arrow schema of the rows, a struct of the columns "
                "(PyCapsule 'arrow_schema')"),
    fast_method("__arrow_c_array__", rows_arrow_c_array,
                "__arrow_c_array__($self, requested_schema=None)\n--\n\nThe rows as one Arrow struct array: "
                "(PyCapsule 'arrow_schema', PyCapsule 'arrow_array')"),
    fast_method("__arrow_c_stream__", rows_arrow_c_stream,
                "__arrow_c_stream__($self, requested_schema=None)\n--\n\nThe rows as an Arrow stream of one "
                "record batch (PyCapsule 'arrow_array_stream')"),
    kMethodTableEnd,
};

PyGetSetDef rows_getset[] = {
    {"row_type", rows_row_type, nullptr, "Row type of rows", nullptr},
    {"columns", rows_columns, nullptr, "The column names, in order", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- RowIter ------------------------------------------------------------

PyObject* row_iter_self(PyObject* self) noexcept {
    Py_INCREF(self);
    return self;
}

PyObject* row_iter_next(PyObject* self) noexcept {
    return guard([&]() -> PyObject* {
        auto& it = unbox<RowIterState>(self);
        ExclusiveBorrow borrow(it.borrow);
        // The cursor moves before the conversion: a row that failed is not offered again.
        auto row = it.cursor.next();
        if (!row) return nullptr;  // exhausted, and stays so
        return row_tuple(it.rows->rtype(), *row).release();
    });
}

// ---- RowType ------------------------------------------------------------

const rows::RowType& rtype_of(PyObject* self) { return unbox<rows::RowType>(self); }

const Params kAnyNullableParams("RowType.any_nullable", {});
const Params kIsVarlenParams("RowType.is_varlen", {});

PyObject* row_type_any_nullable(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        kAnyNullableParams.match(args, nargsf, kwnames, nullptr);
        return PyBool_FromLong(rtype_of(self).any_nullable());
    });
}

PyObject* row_type_is_varlen(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guard([&] {
        kIsVarlenParams.match(args, nargsf, kwnames, nullptr);
        return PyBool_FromLong(rtype_of(self).is_varlen());
    });
}

PyObject* row_type_row_size(PyObject* self, void*) noexcept { return PyLong_FromSize_t(rtype_of(self).row_size()); }

PyObject* row_type_unaligned_size(PyObject* self, void*) noexcept {
    return PyLong_FromSize_t(rtype_of(self).unaligned_size());
}

PyObject* row_type_columns(PyObject* self, void*) noexcept {
    return guard([&] {
        const auto& columns = rtype_of(self).columns();
        Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(columns.size())));
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const auto& c = columns[i];
            std::string type = c.type.name();
            Ref item = Ref::check(Py_BuildValue("(s#s#O)", c.name.data(), static_cast<Py_ssize_t>(c.name.size()),
                                                type.data(), static_cast<Py_ssize_t>(type.size()),
                                                c.nullable ? Py_True : Py_False));
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
        }
        return list.release();
    });
}

Py_ssize_t row_type_len(PyObject* self) noexcept { return static_cast<Py_ssize_t>(rtype_of(self).num_columns()); }

PyObject* row_type_repr(PyObject* self) noexcept {
    return guard([&] {
        std::string text = rtype_of(self).text();
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    });
}

PyMethodDef row_type_methods[] = {
    fast_method("any_nullable", row_type_any_nullable,
                "any_nullable($self)\n--\n\nReturns whether any of the columns can have a null value"),
    fast_method("is_varlen", row_type_is_varlen,
                "is_varlen($self)\n--\n\nReturns whether any of the columns has variable length"),
    kMethodTableEnd,
};

PyGetSetDef row_type_getset[] = {
    {"row_size", row_type_row_size, nullptr, nullptr, nullptr},
    {"unaligned_size", row_type_unaligned_size, nullptr, nullptr, nullptr},
    {"columns", row_type_columns, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

Ref build_rows_class() {
    return build_class({
        "builtins.Rows",
        "KOVA query result rows",
        static_cast<int>(sizeof(Box<RowsPtr>)),
        box_dealloc<RowsPtr>,
        false,
        {
            {Py_tp_methods, rows_methods},
            {Py_tp_getset, rows_getset},
            {Py_mp_length, reinterpret_cast<void*>(rows_len)},
            {Py_mp_subscript, reinterpret_cast<void*>(rows_subscript)},
            {Py_sq_length, reinterpret_cast<void*>(rows_len)},
            {Py_tp_iter, reinterpret_cast<void*>(rows_iter)},
            {Py_tp_repr, reinterpret_cast<void*>(rows_repr)},
        },
    });
}

Ref build_row_iter_class() {
    return build_class({
        "builtins.RowIter",
        "Python iterator over Rows",
        static_cast<int>(sizeof(Box<RowIterState>)),
        box_dealloc<RowIterState>,
        false,
        {
            {Py_tp_iter, reinterpret_cast<void*>(row_iter_self)},
            {Py_tp_iternext, reinterpret_cast<void*>(row_iter_next)},
        },
    });
}

Ref build_row_type_class() {
    return build_class({
        "builtins.RowType",
        "",
        static_cast<int>(sizeof(Box<rows::RowType>)),
        box_dealloc<rows::RowType>,
        false,
        {
            {Py_tp_methods, row_type_methods},
            {Py_tp_getset, row_type_getset},
            {Py_mp_length, reinterpret_cast<void*>(row_type_len)},
            {Py_sq_length, reinterpret_cast<void*>(row_type_len)},
            {Py_tp_repr, reinterpret_cast<void*>(row_type_repr)},
        },
    });
}

Ref new_rows_object(std::shared_ptr<const rows::Rows> rows) {
    return new_box<RowsPtr>(as_type(module_state().rows), std::move(rows));
}

}  // namespace kova::py
