#pragma once
// One result set: its row type, the row bytes exactly as received (in one or more
// buffers), and a small metadata map. Built part by part by the decoder, immutable after
// that and shared as std::shared_ptr<const Rows>. Values are decoded only on request.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/rows/data_type.hpp"
#include "kova/rows/pod_buffer.hpp"
#include "kova/rows/row_type.hpp"
#include "kova/util/result.hpp"

namespace kova::rows {

class Metadata;

// Int(i64), Uint(u64), Float(double), Str(string) or Obj(a nested map, deep-copied).
class MetadataValue {
public:
    enum class Kind : std::uint8_t { Int, Uint, Float, Str, Obj };

    static MetadataValue Int(std::int64_t v);
    static MetadataValue Uint(std::uint64_t v);
    static MetadataValue Float(double v);
    static MetadataValue Str(std::string v);
    static MetadataValue Obj(Metadata v);

    MetadataValue(const MetadataValue& other);
    MetadataValue(MetadataValue&&) noexcept;
    MetadataValue& operator=(const MetadataValue& other);
    MetadataValue& operator=(MetadataValue&&) noexcept;
    ~MetadataValue();

    Kind kind() const { return kind_; }
    std::int64_t as_int() const { return i_; }
    std::uint64_t as_uint() const { return u_; }
    double as_float() const { return f_; }
    const std::string& as_str() const { return s_; }
    const Metadata& as_obj() const { return *obj_; }

    // "Int(-1)", "Uint(17)", "Float(1.5)", "Str(\"x\")", "Obj({\"k\": Int(1)})"
    std::string text() const;

    friend bool operator==(const MetadataValue& a, const MetadataValue& b);

private:
    explicit MetadataValue(Kind k) : kind_(k) {}

    Kind kind_;
    std::int64_t i_ = 0;
    std::uint64_t u_ = 0;
    double f_ = 0.0;
    std::string s_;
    std::unique_ptr<Metadata> obj_;
};

// A map from keys to values, ordered byte-wise by key.
class Metadata {
public:
    void set(std::string key, MetadataValue value);
    const MetadataValue* get(std::string_view key) const;
    const std::map<std::string, MetadataValue, std::less<>>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // "Metadata({\"exec_time\": Uint(17), \"guid\": Str(\"...\")})"
    std::string text() const;

    friend bool operator==(const Metadata& a, const Metadata& b) { return a.entries_ == b.entries_; }

private:
    std::map<std::string, MetadataValue, std::less<>> entries_;
};

struct RowsBuffer {
    std::size_t row_size = 0;                               // stride of fixed-size rows
    PodBuffer<std::byte> row_data;                          // rows back to back, as received
    std::optional<PodBuffer<std::uint32_t>> row_offs;       // start of every row, for varlen row types
};

// A malformed row or buffer, or a packed image that cannot be written. NotPackable is the
// caller's mistake (a ValueError in Python); every other kind is a RuntimeError there.
struct RowError {
    enum class Kind : std::uint8_t {
        NotPackable,       // a nullable or variable-length column
        ShortWrite,        // the output does not hold the packed image
        RowTooShort,       // row shorter than the fixed part
        SlotOutOfRow,      // a column's slot outside the row
        VarLenOutOfRow,    // a varlen slot pointing outside the row
        MissingOffsets,    // varlen buffer holding data but no row offsets
        BadOffsets,        // row offsets decreasing or past the buffer's end, or offsets on a fixed-size type
        StrideMismatch,    // a fixed-size buffer whose stride is not the row type's row size
        NoBuffers,         // a result without any buffer
        NoSuchColumn,      // a column index past the row type
    };
    Kind kind;
    std::size_t column = 0;      // for SlotOutOfRow, VarLenOutOfRow
    std::size_t buffer = 0;      // for MissingOffsets, BadOffsets, StrideMismatch
    std::uint64_t start = 0;     // the range that was refused (slot or varlen bytes)
    std::uint64_t length = 0;
    std::uint64_t limit = 0;     // the row length (or fixed size) it had to fit into

    // NotPackable: "All column types must be non-nullable and of fixed size";
    // ShortWrite: "failed to write whole buffer"; the others name the column and the range.
    std::string text() const;
};

class Rows {
public:
    static constexpr std::size_t kDefaultMaxPartSize = 4294967295u;

    // One empty buffer, no metadata. max_part_size is capped at 2^32 - 1 so that every
    // row offset fits in 32 bits.
    static Rows make(RowType rtype, std::size_t max_part_size = kDefaultMaxPartSize);
    // Rows over existing buffers, checked: stride, offsets present exactly for varlen row
    // types, offsets non-decreasing and inside their buffer.
    static kova::Result<Rows, RowError> from_buffers(RowType rtype, std::vector<RowsBuffer> buffers,
                                                     std::size_t max_part_size = kDefaultMaxPartSize);

    // Adds one part of `length` zero bytes and returns it for the caller to fill.
    std::span<std::byte> push_part(std::size_t length);
    // For untrusted lengths: announces a part of `length` bytes (picks the buffer, records
    // the row offset) without allocating; the bytes are added by extend_part as they arrive.
    void begin_part(std::uint64_t length) {
        RowsBuffer& last = buffers_.back();
        const std::size_t used = last.row_data.size();
        if (length > max_part_size_ || used > max_part_size_ - length) return begin_part_in_new_buffer();
        // used <= max_part_size_ <= 2^32 - 1 here, so the offset fits.
        if (last.row_offs) last.row_offs->push_back(static_cast<std::uint32_t>(used));
    }
    // Appends n zero bytes to the current part and returns them.
    std::span<std::byte> extend_part(std::size_t n);
    // Room for n more bytes of the current part, left uninitialized; commit_part(k)
    // then takes the first k of them (k <= n) into the part.
    std::span<std::byte> part_room(std::size_t n) { return {buffers_.back().row_data.room(n), n}; }
    void commit_part(std::size_t n) noexcept { buffers_.back().row_data.commit(n); }
    // Bytes the current buffer takes before it has to grow.
    std::size_t room_left() const noexcept {
        const RowsBuffer& b = buffers_.back();
        return b.row_data.capacity() - b.row_data.size();
    }
    // The current buffer's free capacity, for a writer of many whole parts at
    // once: it writes the parts' bytes at `data` and, for varlen row types, their
    // offsets at `offs` (null otherwise), then commit_parts takes them. Every part
    // must end within max_part_size() of the buffer's start (`used` is the next
    // part's offset); a part that does not fit goes through begin_part.
    struct PartsRoom {
        std::byte* data;
        std::size_t data_left;
        std::uint32_t* offs;
        std::size_t offs_left;
        std::size_t used;
    };
    PartsRoom parts_room() noexcept {
        RowsBuffer& b = buffers_.back();
        PartsRoom room{b.row_data.data() + b.row_data.size(), b.row_data.capacity() - b.row_data.size(), nullptr, 0,
                       b.row_data.size()};
        if (b.row_offs) {
            room.offs = b.row_offs->data() + b.row_offs->size();
            room.offs_left = b.row_offs->capacity() - b.row_offs->size();
        }
        return room;
    }
    void commit_parts(std::size_t bytes, std::size_t parts) noexcept {
        RowsBuffer& b = buffers_.back();
        b.row_data.commit(bytes);
        if (b.row_offs) b.row_offs->commit(parts);
    }
    // Faults in the pages the current buffer's next `bytes` row bytes (and their
    // row offsets) will be written to, within its capacity, once less than half
    // of that is ready: a few large steps instead of a fault per page.
    void prefault(std::size_t bytes) noexcept;
    // Capacity of the current buffer for at least `bytes` row bytes and `rows` row
    // offsets in all; exactly that when it has to grow. Never shrinks.
    void reserve(std::size_t bytes, std::size_t rows);
    // Gives back capacity the current buffer did not use.
    void shrink_to_fit();
    // Moves every buffer out into a new Rows of the same row type (without
    // name or metadata) and starts again with one empty buffer. The last `tail`
    // row bytes of the last buffer, a row still arriving, stay here; with
    // `open_part` (a varlen row type only) so does that row's part, whose
    // offset is the last buffer's last one.
    Rows split_off(std::size_t tail, bool open_part);

    void with_name(std::string name) { rtype_.set_name(std::move(name)); }
    void with_metadata(Metadata m) { metadata_ = std::move(m); }

    const RowType& rtype() const { return rtype_; }
    const std::vector<RowsBuffer>& buffers() const { return buffers_; }
    const std::optional<Metadata>& metadata() const { return metadata_; }
    std::size_t max_part_size() const { return max_part_size_; }

    // Rows of a row type without columns have row_size 0 and count as no rows.
    std::size_t num_rows() const;

    // The whole result, every row byte included:
    // "Rows { rtype: ..., buffers: [RowsBuffer { ... }], max_part_size: ..., metadata: ... }"
    std::string text() const;

    // The packed image: every row's first unaligned_size bytes, back to back.
    bool packable() const { return !rtype_.any_nullable() && !rtype_.is_varlen(); }
    std::size_t packed_size() const;
    // Writes the image into `out`, which must hold exactly packed_size() bytes. Announces
    // the row-by-row copy with a warning when the rows carry padding (alignment != 1).
    kova::Result<void, RowError> write_packed(std::span<std::byte> out) const;

private:
    Rows(RowType rtype, std::size_t max_part_size);
    RowsBuffer new_buffer() const;
    void begin_part_in_new_buffer();

    RowType rtype_;
    std::vector<RowsBuffer> buffers_;
    std::size_t max_part_size_;
    std::optional<Metadata> metadata_;
    // How far prefault() got in the current buffer (row bytes, row offsets).
    std::size_t prefaulted_bytes_ = 0;
    std::size_t prefaulted_offs_ = 0;
};

// Walks the rows of a Rows: (buffer index, row index), passing over empty buffers; once
// done it stays done. The Rows must outlive the cursor.
class RowCursor {
public:
    explicit RowCursor(const Rows& rows) : rows_(&rows) {}
    std::optional<std::span<const std::byte>> next();

    std::size_t buffer_index() const { return buffer_; }
    std::size_t row_index() const { return row_; }

private:
    const Rows* rows_;
    std::size_t buffer_ = 0;
    std::size_t row_ = 0;
};

// One decoded value, by the column's physical type. Pairs fill both elements; Text bytes
// are not validated here.
struct Value {
    enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, IntPair, UintPair, FloatPair, Text, Bytes };
    Kind kind = Kind::Null;
    bool b = false;
    std::int64_t i[2] = {0, 0};
    std::uint64_t u[2] = {0, 0};
    double f[2] = {0.0, 0.0};
    std::span<const std::byte> bytes;   // Text and Bytes: a view into the row
};

// Column `column` of `row`, bounds-checked: a malformed row yields a RowError, never a
// read outside `row`.
kova::Result<Value, RowError> value(const RowType& rt, std::span<const std::byte> row, std::size_t column);

}  // namespace kova::rows
