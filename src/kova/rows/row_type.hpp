#pragma once
// The columns of a result and the byte layout every row of it follows: values packed
// back to back from offset 0, padding, then a null bitmap written backwards from the
// end of the fixed part; the fixed part is rounded up to the alignment.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kova/rows/data_type.hpp"
#include "kova/util/result.hpp"

namespace kova::rows {

inline constexpr std::size_t kMaxNumCols = 1024;
inline constexpr std::size_t kMaxRowSize = 65535;

struct ColumnSpec {
    std::string name;
    LogicalType type;
    bool nullable = false;
};

struct Column {
    LogicalType type;
    std::string name;
    std::uint16_t offset = 0;
    std::uint16_t size = 0;
    bool nullable = false;
    PhysicalType physical;
};

struct RowTypeError {
    enum class Kind : std::uint8_t { TooManyColumns, RowTooLarge };
    Kind kind;
    std::size_t actual;   // the column count or the row size that was refused
    std::size_t limit;    // kMaxNumCols or kMaxRowSize

    // "too many columns: 1025 (at most 1024)", "row too large: 70000 bytes (at most 65535)"
    std::string text() const;
};

class RowType {
public:
    // Lays out `columns` in order with alignment 4, the layout of every received result.
    static kova::Result<RowType, RowTypeError> build(std::string name, std::vector<ColumnSpec> columns);
    // The same layout rounded to another alignment (1, 2, 4 or 8; anything else throws
    // std::invalid_argument). Alignment 1 rows carry no padding.
    static kova::Result<RowType, RowTypeError> build(std::string name, std::vector<ColumnSpec> columns,
                                                     std::uint8_t alignment);

    const std::vector<Column>& columns() const { return columns_; }
    std::size_t num_columns() const { return columns_.size(); }
    const std::string& name() const { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }

    std::uint16_t row_size() const { return row_size_; }
    std::uint8_t alignment() const { return alignment_; }
    bool any_nullable() const { return any_nullable_; }
    bool is_varlen() const { return is_varlen_; }
    // Offset + size of the last column: the values without padding and null bitmap.
    std::size_t unaligned_size() const;
    // The number of columns.
    std::size_t size() const { return columns_.size(); }

    // Where the null bit of column `c` lives inside the fixed part.
    std::size_t null_byte(std::size_t c) const { return row_size_ - 1 - c / 8; }
    static std::uint8_t null_mask(std::size_t c) { return static_cast<std::uint8_t>(1u << (c % 8)); }

    std::string text() const;   // "record@4(id i64, label text?, pos point)"

private:
    RowType() = default;

    std::vector<Column> columns_;
    std::string name_;
    std::uint16_t row_size_ = 0;
    std::uint8_t alignment_ = 4;
    bool any_nullable_ = false;
    bool is_varlen_ = false;
};

}  // namespace kova::rows
