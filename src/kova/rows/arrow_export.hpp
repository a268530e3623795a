#pragma once
// Exports a Rows through the Arrow C data interface: one struct array (a record batch)
// whose children are the result's columns, built column by column from the row bytes.
// Every exported structure owns its memory and frees it in its release callback.
//
// Column mapping (the documentation's table says the same):
//   bool -> boolean; i8..u64, f32, f64 -> the same widths;
//   ts -> timestamp[us, UTC] (NaN, infinities and values outside the int64 microsecond
//         range become null, so the field is always nullable);
//   epoch -> timestamp[s, UTC]; tp -> float64 (seconds, no fixed origin);
//   ranges -> struct<lower, upper>; changes -> struct<old, new>; point -> struct<x, y>;
//   text -> utf8 (large_utf8 beyond 2^31 - 1 bytes); blob and every other variable-length
//   type -> binary (large_binary likewise), the stored bytes unchanged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kova/rows/arrow_abi.hpp"
#include "kova/rows/rows.hpp"
#include "kova/util/result.hpp"

namespace kova::rows {

struct ArrowExportError {
    enum class Kind : std::uint8_t {
        BadRow,     // malformed row bytes (the RowError's text)
        BadText,    // a text value that is not UTF-8 (the Utf8Error's text)
        Mismatch,   // results of one stream with different columns
        NoResults,  // a stream of no results has no schema
        TooLarge,   // variable-length data past what the planned offsets can hold
    };
    Kind kind;
    std::string message;

    const std::string& text() const { return message; }
};

// Per-column choices that depend on the data: whether a variable-length column needs
// 64-bit offsets, and whether the field is declared nullable. A stream merges the plans
// of all its results.
struct ArrowPlan {
    std::vector<bool> large;
    std::vector<bool> nullable;
    // Bytes of each column's values in the Rows the plan was made from, so that its
    // export need not count them again; dropped by merge.
    std::vector<std::uint64_t> totals;
    const Rows* source = nullptr;

    void merge(const ArrowPlan& other);
};

kova::Result<ArrowPlan, ArrowExportError> arrow_plan(const Rows& rows);

// The schema of a struct whose fields are the columns.
void export_arrow_schema(const RowType& rtype, const ArrowPlan& plan, ArrowSchema* out);

// The rows as one struct array (no nulls at the top level). On failure `out` is untouched.
kova::Result<void, ArrowExportError> export_arrow_array(const Rows& rows, const ArrowPlan& plan,
                                                       ArrowArray* out);

// A stream of one batch per result, in order. The results must have the same column
// names and types; a column nullable in one of them is nullable in the stream.
kova::Result<void, ArrowExportError> export_arrow_stream(std::vector<std::shared_ptr<const Rows>> results,
                                                        ArrowArrayStream* out);

// Exported structures (schemas, arrays, streams, children included) not yet released;
// for tests that check every release callback runs.
std::size_t arrow_live_exports();

}  // namespace kova::rows
