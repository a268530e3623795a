#include "kova/rows/rows.hpp"

#include <algorithm>
#include <cstring>

#include "kova/util/log.hpp"
#include "kova/util/log_targets.hpp"
#include "kova/util/text.hpp"

namespace kova::rows {

namespace {

constexpr std::size_t kMaxRowOffset = 4294967295u;

std::string range_text(std::uint64_t start, std::uint64_t length) {
    return std::to_string(start) + ".." + std::to_string(start + length);
}

}  // namespace

std::string RowError::text() const {
    switch (kind) {
        case Kind::NotPackable: return "All column types must be non-nullable and of fixed size";
        case Kind::ShortWrite: return "failed to write whole buffer";
        case Kind::RowTooShort:
            return "malformed row: " + std::to_string(length) + " bytes, shorter than its fixed part of " +
                   std::to_string(limit) + " bytes";
        case Kind::SlotOutOfRow:
            return "malformed row: column " + std::to_string(column) + " slot " + range_text(start, length) +
                   " lies outside the row of " + std::to_string(limit) + " bytes";
        case Kind::VarLenOutOfRow:
            return "malformed row: column " + std::to_string(column) + " value bytes " + range_text(start, length) +
                   " lie outside the row of " + std::to_string(limit) + " bytes";
        case Kind::MissingOffsets:
            return "malformed rows: buffer " + std::to_string(buffer) + " holds " + std::to_string(length) +
                   " bytes of variable-length rows but no row offsets";
        case Kind::BadOffsets:
            return "malformed rows: buffer " + std::to_string(buffer) +
                   " has row offsets that decrease, pass its end or belong to a fixed-size row type";
        case Kind::StrideMismatch:
            return "malformed rows: buffer " + std::to_string(buffer) + " has row size " + std::to_string(length) +
                   ", the row type " + std::to_string(limit);
        case Kind::NoBuffers: return "malformed rows: no buffer";
        case Kind::NoSuchColumn:
            return "no column " + std::to_string(column) + " in a row of " + std::to_string(limit) + " columns";
    }
    return "malformed row";
}

Rows::Rows(RowType rtype, std::size_t max_part_size)
    : rtype_(std::move(rtype)), max_part_size_(std::min(max_part_size, kMaxRowOffset)) {}

RowsBuffer Rows::new_buffer() const {
    RowsBuffer b;
    b.row_size = rtype_.row_size();
    if (rtype_.is_varlen()) b.row_offs.emplace();
    return b;
}

Rows Rows::make(RowType rtype, std::size_t max_part_size) {
    Rows rows(std::move(rtype), max_part_size);
    rows.buffers_.push_back(rows.new_buffer());
    return rows;
}

kova::Result<Rows, RowError> Rows::from_buffers(RowType rtype, std::vector<RowsBuffer> buffers,
                                                std::size_t max_part_size) {
    if (buffers.empty()) return kova::fail(RowError{RowError::Kind::NoBuffers});
    const bool varlen = rtype.is_varlen();
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const RowsBuffer& b = buffers[i];
        RowError err{RowError::Kind::BadOffsets};
        err.buffer = i;
        if (b.row_size != rtype.row_size()) {
            err.kind = RowError::Kind::StrideMismatch;
            err.length = b.row_size;
            err.limit = rtype.row_size();
            return kova::fail(err);
        }
        if (!varlen) {
            if (b.row_offs) return kova::fail(err);
            continue;
        }
        if (!b.row_offs) {
            if (b.row_data.empty()) continue;
            err.kind = RowError::Kind::MissingOffsets;
            err.length = b.row_data.size();
            return kova::fail(err);
        }
        std::uint64_t prev = 0;
        for (std::uint32_t off : *b.row_offs) {
            if (off < prev || off > b.row_data.size()) return kova::fail(err);
            prev = off;
        }
    }
    Rows rows(std::move(rtype), max_part_size);
    rows.buffers_ = std::move(buffers);
    return rows;
}

void Rows::begin_part_in_new_buffer() {
    buffers_.push_back(new_buffer());
    prefaulted_bytes_ = prefaulted_offs_ = 0;
    if (buffers_.back().row_offs) buffers_.back().row_offs->push_back(0);
}

std::span<std::byte> Rows::extend_part(std::size_t n) {
    std::byte* p = buffers_.back().row_data.extend(n);
    if (n != 0) std::memset(p, 0, n);  // an empty buffer has no storage yet
    return std::span<std::byte>(p, n);
}

void Rows::reserve(std::size_t bytes, std::size_t rows) {
    RowsBuffer& b = buffers_.back();
    b.row_data.reserve(bytes);
    if (b.row_offs) b.row_offs->reserve(rows);
}

void Rows::prefault(std::size_t bytes) noexcept {
    RowsBuffer& b = buffers_.back();
    const std::size_t size = b.row_data.size();
    if (prefaulted_bytes_ >= size + bytes / 2) return;
    const std::size_t to = std::min(b.row_data.capacity(), size + bytes);
    b.row_data.prefault(std::max(prefaulted_bytes_, size), to);
    prefaulted_bytes_ = std::max(prefaulted_bytes_, to);
    if (!b.row_offs || b.row_offs->empty() || size == 0) return;
    // As many offsets as rows of the average size so far (of 16 bytes at the
    // least, so a run of empty rows does not fault in megabytes of offsets).
    const std::size_t rows = b.row_offs->size();
    const std::size_t offs_to = std::min(b.row_offs->capacity(), rows + bytes / std::max<std::size_t>(16, size / rows));
    b.row_offs->prefault(std::max(prefaulted_offs_, rows), offs_to);
    prefaulted_offs_ = std::max(prefaulted_offs_, offs_to);
}

void Rows::shrink_to_fit() {
    RowsBuffer& b = buffers_.back();
    b.row_data.shrink_to_fit();
    if (b.row_offs) b.row_offs->shrink_to_fit();
}

Rows Rows::split_off(std::size_t tail, bool open_part) {
    Rows out(rtype_, max_part_size_);
    out.buffers_ = std::move(buffers_);
    buffers_.clear();
    buffers_.push_back(new_buffer());
    prefaulted_bytes_ = prefaulted_offs_ = 0;
    RowsBuffer& last = out.buffers_.back();
    RowsBuffer& next = buffers_.back();
    if (open_part && last.row_offs && !last.row_offs->empty()) {
        last.row_offs->resize(last.row_offs->size() - 1);
        next.row_offs->push_back(0);
    }
    tail = std::min(tail, last.row_data.size());
    if (tail != 0) {
        const std::size_t keep = last.row_data.size() - tail;
        std::memcpy(next.row_data.room(tail), last.row_data.data() + keep, tail);
        next.row_data.commit(tail);
        last.row_data.resize(keep);
    }
    last.row_data.shrink_to_fit();
    if (last.row_offs) last.row_offs->shrink_to_fit();
    return out;
}

std::span<std::byte> Rows::push_part(std::size_t length) {
    begin_part(length);
    return extend_part(length);
}

std::size_t Rows::num_rows() const {
    std::size_t n = 0;
    for (const RowsBuffer& b : buffers_) {
        if (b.row_offs) {
            n += b.row_offs->size();
        } else if (b.row_size != 0 && !rtype_.is_varlen()) {
            n += b.row_data.size() / b.row_size;
        }
    }
    return n;
}

std::string Rows::text() const {
    std::string out = "Rows { rtype: ";
    out += rtype_.text();
    out += ", buffers: [";
    bool first = true;
    for (const RowsBuffer& b : buffers_) {
        if (!first) out += ", ";
        first = false;
        out += "RowsBuffer { row_size: ";
        out += std::to_string(b.row_size);
        out += ", row_data: ";
        out += byte_literal(b.row_data);
        out += ", row_offs: ";
        if (b.row_offs) {
            out += "Some([";
            bool first_off = true;
            for (std::uint32_t off : *b.row_offs) {
                if (!first_off) out += ", ";
                first_off = false;
                out += std::to_string(off);
            }
            out += "])";
        } else {
            out += "None";
        }
        out += " }";
    }
    out += "], max_part_size: ";
    out += std::to_string(max_part_size_);
    out += ", metadata: ";
    if (metadata_) {
        out += "Some(";
        out += metadata_->text();
        out += ")";
    } else {
        out += "None";
    }
    out += " }";
    return out;
}

std::size_t Rows::packed_size() const { return num_rows() * rtype_.unaligned_size(); }

kova::Result<void, RowError> Rows::write_packed(std::span<std::byte> out) const {
    if (!packable()) return kova::fail(RowError{RowError::Kind::NotPackable});
    const std::size_t need = packed_size();
    if (out.size() < need) return kova::fail(RowError{RowError::Kind::ShortWrite});

    std::byte* dst = out.data();
    if (rtype_.alignment() == 1) {
        // No padding: whole rows of every buffer as they are. A trailing partial row is
        // left out, as enumeration leaves it out.
        for (const RowsBuffer& b : buffers_) {
            if (b.row_size == 0) continue;
            std::size_t bytes = b.row_data.size() / b.row_size * b.row_size;
            if (bytes != 0) std::memcpy(dst, b.row_data.data(), bytes);
            dst += bytes;
        }
    } else {
        KOVA_WARN(kova::log::target::kRows, std::string("Realigning rows, which involves a lot of copying!"));
        const std::size_t width = rtype_.unaligned_size();
        for (const RowsBuffer& b : buffers_) {
            if (b.row_size == 0 || width == 0) continue;
            const std::byte* src = b.row_data.data();
            const std::size_t count = b.row_data.size() / b.row_size;
            if (width == b.row_size) {
                // Rows without padding: the buffer's whole rows are already the image.
                // Copied in cache-sized pieces: one huge memcpy streams past the cache
                // into freshly faulted pages and ends up slower.
                constexpr std::size_t kPiece = 64 * 1024;
                for (std::size_t left = count * width; left != 0;) {
                    const std::size_t n = std::min(left, kPiece);
                    std::memcpy(dst, src, n);
                    dst += n;
                    src += n;
                    left -= n;
                }
                continue;
            }
            for (std::size_t r = 0; r < count; ++r) {
                std::memcpy(dst, src + r * b.row_size, width);
                dst += width;
            }
        }
    }
    std::fill(dst, out.data() + out.size(), std::byte{0});
    return {};
}

std::optional<std::span<const std::byte>> RowCursor::next() {
    const std::vector<RowsBuffer>& bufs = rows_->buffers();
    const bool varlen = rows_->rtype().is_varlen();
    while (buffer_ < bufs.size()) {
        const RowsBuffer& b = bufs[buffer_];
        const std::size_t size = b.row_data.size();
        if (b.row_offs) {
            const PodBuffer<std::uint32_t>& offs = *b.row_offs;
            if (row_ < offs.size()) {
                std::size_t end = row_ + 1 < offs.size() ? offs[row_ + 1] : size;
                // Offsets are checked when the buffers are built; clamp anyway so that a
                // broken buffer can at worst yield a short row, never a read outside it.
                end = std::min(end, size);
                std::size_t start = std::min<std::size_t>(offs[row_], end);
                ++row_;
                return std::span<const std::byte>(b.row_data.data() + start, end - start);
            }
        } else if (!varlen && b.row_size != 0 && size / b.row_size > row_) {
            std::size_t start = row_ * b.row_size;
            ++row_;
            return std::span<const std::byte>(b.row_data.data() + start, b.row_size);
        }
        ++buffer_;
        row_ = 0;
    }
    return std::nullopt;
}

namespace {

std::uint64_t load_le(const std::byte* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t k = n; k > 0; --k) v = (v << 8) | static_cast<std::uint8_t>(p[k - 1]);
    return v;
}

std::int64_t load_signed(const std::byte* p, std::size_t n) {
    std::uint64_t v = load_le(p, n);
    if (n < 8) {
        const unsigned shift = static_cast<unsigned>(64 - 8 * n);
        // Sign-extend from n bytes.
        return static_cast<std::int64_t>(v << shift) >> shift;
    }
    return static_cast<std::int64_t>(v);
}

double load_float(const std::byte* p, std::size_t n) {
    if (n == 4) {
        std::uint32_t bits = static_cast<std::uint32_t>(load_le(p, 4));
        float f;
        std::memcpy(&f, &bits, 4);
        return static_cast<double>(f);
    }
    std::uint64_t bits = load_le(p, 8);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

}  // namespace

kova::Result<Value, RowError> value(const RowType& rt, std::span<const std::byte> row, std::size_t column) {
    if (column >= rt.size()) {
        RowError err{RowError::Kind::NoSuchColumn};
        err.column = column;
        err.limit = rt.size();
        return kova::fail(err);
    }
    if (row.size() < rt.row_size()) {
        RowError err{RowError::Kind::RowTooShort};
        err.column = column;
        err.length = row.size();
        err.limit = rt.row_size();
        return kova::fail(err);
    }
    const Column& col = rt.columns()[column];
    Value v;
    if (col.nullable) {
        const auto bits = static_cast<std::uint8_t>(row[rt.null_byte(column)]);
        if (bits & RowType::null_mask(column)) return v;
    }
    if (std::size_t{col.offset} + col.size > row.size()) {
        RowError err{RowError::Kind::SlotOutOfRow};
        err.column = column;
        err.start = col.offset;
        err.length = col.size;
        err.limit = row.size();
        return kova::fail(err);
    }
    const std::byte* slot = row.data() + col.offset;
    const std::size_t half = col.size / 2;
    using PK = PhysicalType::Kind;
    switch (col.physical.kind) {
        case PK::Bool:
            v.kind = Value::Kind::Bool;
            v.b = slot[0] != std::byte{0};
            break;
        case PK::Int:
            v.kind = Value::Kind::Int;
            v.i[0] = load_signed(slot, col.size);
            break;
        case PK::Uint:
            v.kind = Value::Kind::Uint;
            v.u[0] = load_le(slot, col.size);
            break;
        case PK::Float:
            v.kind = Value::Kind::Float;
            v.f[0] = load_float(slot, col.size);
            break;
        case PK::IntPair:
            v.kind = Value::Kind::IntPair;
            v.i[0] = load_signed(slot, half);
            v.i[1] = load_signed(slot + half, half);
            break;
        case PK::UintPair:
            v.kind = Value::Kind::UintPair;
            v.u[0] = load_le(slot, half);
            v.u[1] = load_le(slot + half, half);
            break;
        case PK::FloatPair:
            v.kind = Value::Kind::FloatPair;
            v.f[0] = load_float(slot, half);
            v.f[1] = load_float(slot + half, half);
            break;
        case PK::VarLen: {
            const std::uint64_t start = load_le(slot, 4);
            const std::uint64_t length = load_le(slot + 4, 4);
            if (start + length > row.size()) {
                RowError err{RowError::Kind::VarLenOutOfRow};
                err.column = column;
                err.start = start;
                err.length = length;
                err.limit = row.size();
                return kova::fail(err);
            }
            v.kind = col.type.kind() == LogicalType::Kind::Text ? Value::Kind::Text : Value::Kind::Bytes;
            v.bytes = row.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
            break;
        }
    }
    return v;
}

}  // namespace kova::rows
