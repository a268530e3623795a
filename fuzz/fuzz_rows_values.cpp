// Builds a result from arbitrary bytes — any column types, nullable and
// variable-length layouts, any alignment, parts split across buffers or
// buffers given whole — and reads it as Python does: every value of every
// row (to_list and iteration), the text form (repr), the row type's fields,
// and the packed image (to_bytes). Nothing may read outside the row bytes,
// and the packed image must be each row's leading bytes back to back.
//
// Input: [columns] [flags] then per column [type] [nullable], then the row
// bytes: parts as [u16 length][bytes], or with flag bit 2, buffers as
// [u16 length][bytes][u8 offsets][u16 offset...].
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kova/rows/rows.hpp"
#include "kova/util/utf8.hpp"

namespace {

using namespace kova::rows;

constexpr std::size_t kMaxColumns = 24;  // past 8 and 16: null bitmaps of several bytes
constexpr std::size_t kMaxPacked = 1 << 22;

// Every type a column can have: each wire type id, and the nested and
// generic types the row layout also knows.
std::vector<LogicalType> all_types() {
    std::vector<LogicalType> types;
    for (std::uint32_t id = 0; id < 256; ++id)
        if (auto t = type_from_id(id)) types.push_back(std::move(*t));
    types.push_back(LogicalType::make_array(LogicalType::make_text()));
    types.push_back(LogicalType::make_array(LogicalType::make_array(LogicalType::make_scalar(ScalarType::make_int(32)))));
    types.push_back(LogicalType::make_multirange(ScalarType::make_int(64)));
    types.push_back(LogicalType::make_multirange(ScalarType::make_timestamp(64, true)));
    types.push_back(LogicalType::make_any_geometry());
    types.push_back(LogicalType::make_any_geography());
    types.push_back(LogicalType::make_scalar(ScalarType::make_time_point(32, false)));
    return types;
}

class Input {
public:
    explicit Input(std::span<const std::uint8_t> data) : data_(data) {}
    bool empty() const { return data_.empty(); }
    std::uint8_t u8() {
        if (data_.empty()) return 0;
        const std::uint8_t v = data_[0];
        data_ = data_.subspan(1);
        return v;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::span<const std::byte> bytes(std::size_t n) {
        n = std::min(n, data_.size());
        auto out = std::as_bytes(data_.first(n));
        data_ = data_.subspan(n);
        return out;
    }

private:
    std::span<const std::uint8_t> data_;
};

std::optional<Rows> build_from_parts(RowType rtype, std::size_t max_part_size, Input& in) {
    Rows rows = Rows::make(std::move(rtype), max_part_size);
    while (!in.empty()) {
        const std::uint16_t length = in.u16();
        const auto part = in.bytes(length);
        // As the decoder does: announce the length, then append what arrives.
        rows.begin_part(part.size());
        if (!part.empty()) std::memcpy(rows.extend_part(part.size()).data(), part.data(), part.size());
    }
    return rows;
}

std::optional<Rows> build_from_buffers(RowType rtype, std::size_t max_part_size, bool wrong_stride, Input& in) {
    std::vector<RowsBuffer> buffers;
    while (!in.empty()) {
        RowsBuffer b;
        b.row_size = rtype.row_size() + (wrong_stride ? 1 : 0);
        const auto data = in.bytes(in.u16());
        b.row_data.assign(data.begin(), data.end());
        const std::uint8_t offsets = in.u8();
        if (offsets != 0) {
            b.row_offs.emplace();
            for (std::uint8_t i = 1; i < offsets; ++i) b.row_offs->push_back(in.u16());
        }
        buffers.push_back(std::move(b));
    }
    auto rows = Rows::from_buffers(std::move(rtype), std::move(buffers), max_part_size);
    if (!rows) {
        (void)rows.error().text();
        return std::nullopt;
    }
    return std::move(rows).value();
}

// What Python's to_list, iteration and to_bytes read.
void read_like_python(const Rows& rows) {
    const RowType& rt = rows.rtype();
    (void)rt.text();
    (void)rows.text();
    (void)rt.row_size();
    for (const Column& c : rt.columns()) (void)c.type.name();

    const std::size_t width = rt.unaligned_size();
    std::vector<std::byte> expected_image;
    std::size_t count = 0;
    RowCursor cursor(rows);
    while (auto row = cursor.next()) {
        ++count;
        for (std::size_t c = 0; c < rt.num_columns(); ++c) {
            auto v = value(rt, *row, c);
            if (!v) {
                (void)v.error().text();
                continue;
            }
            const Value& val = v.value();
            if (val.kind == Value::Kind::Text || val.kind == Value::Kind::Bytes) {
                // The view must lie inside the row.
                if (val.bytes.data() < row->data() || val.bytes.data() + val.bytes.size() > row->data() + row->size())
                    __builtin_trap();
                if (val.kind == Value::Kind::Text) (void)kova::validate_utf8(val.bytes);
            }
        }
        if (!value(rt, *row, rt.num_columns())) {
        } else {
            __builtin_trap();  // a column past the row type must be refused
        }
        if (rows.packable() && expected_image.size() < kMaxPacked) {
            if (row->size() < width) __builtin_trap();
            expected_image.insert(expected_image.end(), row->begin(), row->begin() + static_cast<long>(width));
        }
    }
    // to_list sizes its list by num_rows() and fills it by enumeration.
    if (count != rows.num_rows()) __builtin_trap();

    if (!rows.packable()) {
        std::byte none{};
        if (rows.write_packed(std::span<std::byte>(&none, 0))) __builtin_trap();
        return;
    }
    const std::size_t size = rows.packed_size();
    if (size > kMaxPacked) return;
    std::vector<std::byte> image(size);
    if (!rows.write_packed(image)) __builtin_trap();
    if (image != expected_image) __builtin_trap();
    if (size > 0 && rows.write_packed(std::span<std::byte>(image.data(), size - 1))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<LogicalType> types = all_types();
    Input in(std::span(data, size));
    const std::size_t ncols = in.u8() % (kMaxColumns + 1);
    const std::uint8_t flags = in.u8();
    const std::uint8_t alignment = static_cast<std::uint8_t>(1u << (flags & 3));
    const bool whole_buffers = (flags & 4) != 0;
    const bool wrong_stride = (flags & 8) != 0;
    // Small part limits spread the rows over several buffers.
    const std::size_t max_part_size = (flags >> 4) == 0 ? Rows::kDefaultMaxPartSize : (flags >> 4) * 16u;

    std::vector<ColumnSpec> columns;
    for (std::size_t c = 0; c < ncols; ++c) {
        const LogicalType& type = types[in.u8() % types.size()];
        const bool nullable = (in.u8() & 1) != 0;
        columns.push_back(ColumnSpec{"c" + std::to_string(c), type, nullable});
    }
    auto rtype = RowType::build("fuzz", std::move(columns), alignment);
    if (!rtype) {
        (void)rtype.error().text();
        return 0;
    }
    auto rows = whole_buffers ? build_from_buffers(std::move(rtype).value(), max_part_size, wrong_stride, in)
                              : build_from_parts(std::move(rtype).value(), max_part_size, in);
    if (rows) read_like_python(*rows);
    return 0;
}
