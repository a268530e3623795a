#include "kova/rows/row_type.hpp"

#include <stdexcept>

namespace kova::rows {

std::string RowTypeError::text() const {
    switch (kind) {
        case Kind::TooManyColumns:
            return "too many columns: " + std::to_string(actual) + " (at most " + std::to_string(limit) + ")";
        case Kind::RowTooLarge:
            return "row too large: " + std::to_string(actual) + " bytes (at most " + std::to_string(limit) + ")";
    }
    return "invalid row type";
}

kova::Result<RowType, RowTypeError> RowType::build(std::string name, std::vector<ColumnSpec> columns) {
    return build(std::move(name), std::move(columns), 4);
}

kova::Result<RowType, RowTypeError> RowType::build(std::string name, std::vector<ColumnSpec> columns,
                                                   std::uint8_t alignment) {
    if (alignment != 1 && alignment != 2 && alignment != 4 && alignment != 8) {
        throw std::invalid_argument("row alignment must be 1, 2, 4 or 8");
    }
    if (columns.size() > kMaxNumCols) {
        return kova::fail(RowTypeError{RowTypeError::Kind::TooManyColumns, columns.size(), kMaxNumCols});
    }

    RowType rt;
    rt.columns_.reserve(columns.size());
    // At most 1024 columns of at most 16 bytes each: the total cannot overflow.
    std::size_t total = 0;
    bool any_nullable = false;
    bool is_varlen = false;
    for (ColumnSpec& spec : columns) {
        PhysicalType phys = physical_type(spec.type);
        std::uint16_t size = phys.size();
        is_varlen = is_varlen || spec.type.is_varlen();
        any_nullable = any_nullable || spec.nullable;
        rt.columns_.push_back(Column{std::move(spec.type), std::move(spec.name), static_cast<std::uint16_t>(total),
                                     size, spec.nullable, phys});
        total += size;
    }
    std::size_t fixed = total + (any_nullable ? (columns.size() + 7) / 8 : 0);
    std::size_t row_size = (fixed + alignment - 1) / alignment * alignment;
    if (row_size > kMaxRowSize) {
        return kova::fail(RowTypeError{RowTypeError::Kind::RowTooLarge, row_size, kMaxRowSize});
    }

    rt.name_ = std::move(name);
    rt.row_size_ = static_cast<std::uint16_t>(row_size);
    rt.alignment_ = alignment;
    rt.any_nullable_ = any_nullable;
    rt.is_varlen_ = is_varlen;
    return rt;
}

std::size_t RowType::unaligned_size() const {
    if (columns_.empty()) return 0;
    const Column& last = columns_.back();
    return std::size_t{last.offset} + last.size;
}

std::string RowType::text() const {
    std::string out = name_;
    out += '@';
    out += std::to_string(alignment_);
    out += '(';
    bool first = true;
    for (const Column& c : columns_) {
        if (!first) out += ", ";
        first = false;
        out += c.name;
        out += ' ';
        out += c.type.name();
        if (c.nullable) out += '?';
    }
    out += ')';
    return out;
}

}  // namespace kova::rows
