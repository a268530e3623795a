#pragma once
// What the three parts of the Arrow export share: how each column of a result maps
// onto Arrow leaf arrays (arrow_schema.cpp), which the schema declares and the column
// builder (arrow_columns.cpp) fills, and the count of exported structures not yet
// released, which every part's owners keep (arrow_stream.cpp reports it).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "kova/rows/row_type.hpp"

namespace kova::rows::arrow_detail {

// Exported schemas, arrays and streams not yet released (arrow_live_exports()).
extern std::atomic<std::size_t> live_exports;

// Variable-length bytes beyond this need 64-bit offsets.
constexpr std::uint64_t kMaxSmallData = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

enum class LeafKind : std::uint8_t { Bool, Copy, Epoch, Ts, Bytes };

// One Arrow leaf array read from a fixed place in the row.
struct LeafSpec {
    LeafKind kind = LeafKind::Copy;
    std::uint16_t offset = 0;   // from the start of the row
    std::uint8_t width = 0;     // bytes of the stored value (the slot for Bytes)
    const char* format = "";    // fixed formats; Bytes picks by `text` and the plan
    bool text = false;
};

struct ColumnMap {
    bool pair = false;
    LeafSpec leaf[2];
    const char* names[2] = {nullptr, nullptr};
};

// The leaf arrays of a column: one, or two under a struct for a pair type.
ColumnMap map_column(const Column& col);

// Only ts leaves have nulls of their own (values that no microsecond count holds).
inline bool leaf_nullable(const LeafSpec& leaf) { return leaf.kind == LeafKind::Ts; }

// The leaf's Arrow format; a variable-length leaf's depends on its offsets' width.
std::string leaf_format(const LeafSpec& leaf, bool large);

}  // namespace kova::rows::arrow_detail
