// The Arrow export's columns: the arrays of a record batch, built column by column
// from row-major result bytes, and the plan of what the data needs.
#include "kova/rows/arrow_export.hpp"

#include <algorithm>
#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <optional>
#include <utility>

#include "kova/rows/arrow_mapping.hpp"
#include "kova/util/utf8.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kova::rows {
namespace {

using arrow_detail::ColumnMap;
using arrow_detail::kMaxSmallData;
using arrow_detail::LeafKind;
using arrow_detail::LeafSpec;
using arrow_detail::leaf_nullable;
using arrow_detail::live_exports;
using arrow_detail::map_column;

constexpr std::size_t kAlign = 64;
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
// Rows handled together: their bytes stay in cache while every column takes its share.
constexpr std::size_t kBlock = 256;
constexpr double kTwo63 = 9223372036854775808.0;

// 64-byte aligned, zero-padded to a multiple of 64 bytes (zeroed whole when asked).
// Large buffers start on a huge page and ask for huge pages: a column of a big result
// would otherwise spend much of its copy in page faults.
void* alloc_buffer(std::size_t n, bool zero) {
    std::size_t size = std::max<std::size_t>(kAlign, (n + kAlign - 1) / kAlign * kAlign);
    const bool huge = size >= 2 * kHugePage;
    if (huge) size = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(huge ? kHugePage : kAlign, size);
    if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (huge) ::madvise(p, size, MADV_HUGEPAGE);
#endif
    if (zero) {
        std::memset(p, 0, size);
    } else {
        std::memset(static_cast<char*>(p) + n, 0, size - n);
    }
    return p;
}

// private_data of every exported array: its buffers and its children's structures.
struct ArrayNode {
    std::vector<void*> owned;
    std::vector<const void*> buffers;
    std::vector<ArrowArray> children;
    std::vector<ArrowArray*> child_ptrs;

    ArrayNode() { ++live_exports; }
    ~ArrayNode() {
        // A consumer may have moved a child out; it then marked our copy released.
        for (ArrowArray& c : children) {
            if (c.release != nullptr) c.release(&c);
        }
        for (void* p : owned) std::free(p);
        --live_exports;
    }
    ArrayNode(const ArrayNode&) = delete;
    ArrayNode& operator=(const ArrayNode&) = delete;

    void* add_buffer(std::size_t n, bool zero) {
        owned.reserve(owned.size() + 1);
        void* p = alloc_buffer(n, zero);
        owned.push_back(p);
        return p;
    }
};

void release_array(ArrowArray* a) {
    if (a == nullptr || a->release == nullptr) return;
    delete static_cast<ArrayNode*>(a->private_data);
    a->release = nullptr;
    a->private_data = nullptr;
}

// Makes `out` an exported array over a fresh node with room for `n_children` children.
ArrayNode* init_array(ArrowArray* out, std::size_t n_buffers, std::size_t n_children) {
    auto node = std::make_unique<ArrayNode>();
    node->buffers.assign(n_buffers, nullptr);
    node->children.resize(n_children);
    for (ArrowArray& c : node->children) {
        std::memset(&c, 0, sizeof c);
        node->child_ptrs.push_back(&c);
    }
    std::memset(out, 0, sizeof *out);
    out->n_buffers = static_cast<std::int64_t>(n_buffers);
    out->n_children = static_cast<std::int64_t>(n_children);
    out->buffers = node->buffers.data();
    out->children = n_children ? node->child_ptrs.data() : nullptr;
    out->release = &release_array;
    out->private_data = node.release();
    return static_cast<ArrayNode*>(out->private_data);
}

ArrowExportError row_error(const RowError& e) { return {ArrowExportError::Kind::BadRow, e.text()}; }

std::uint32_t load_u32(const std::byte* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

// ---- walking the rows ----------------------------------------------------------------

// Calls f(rows, lens, n, first_index) for blocks of rows in enumeration order (the same
// rows as RowCursor), after checking that every row holds its fixed part.
template <class F>
std::optional<ArrowExportError> for_each_block(const Rows& rows, F&& f) {
    const RowType& rt = rows.rtype();
    const bool varlen = rt.is_varlen();
    const std::size_t fixed = rt.row_size();
    const std::byte* ptrs[kBlock];
    std::size_t lens[kBlock];
    std::size_t n = 0;
    std::size_t first = 0;
    auto flush = [&]() -> std::optional<ArrowExportError> {
        if (n == 0) return std::nullopt;
        if (auto e = f(ptrs, lens, n, first)) return e;
        first += n;
        n = 0;
        return std::nullopt;
    };
    for (const RowsBuffer& b : rows.buffers()) {
        const std::size_t size = b.row_data.size();
        const std::byte* base = b.row_data.data();
        if (b.row_offs) {
            const auto& offs = *b.row_offs;
            for (std::size_t i = 0; i < offs.size(); ++i) {
                std::size_t end = std::min<std::size_t>(i + 1 < offs.size() ? offs[i + 1] : size, size);
                std::size_t start = std::min<std::size_t>(offs[i], end);
                if (end - start < fixed) {
                    RowError err{RowError::Kind::RowTooShort};
                    err.length = end - start;
                    err.limit = fixed;
                    return row_error(err);
                }
                ptrs[n] = base + start;
                lens[n] = end - start;
                if (++n == kBlock) {
                    if (auto e = flush()) return e;
                }
            }
        } else if (!varlen && b.row_size != 0) {
            if (b.row_size < fixed) {
                RowError err{RowError::Kind::RowTooShort};
                err.length = b.row_size;
                err.limit = fixed;
                return row_error(err);
            }
            const std::size_t count = size / b.row_size;
            const std::byte* const end = base + count * b.row_size;
            for (std::size_t i = 0; i < count; ++i) {
                ptrs[n] = base + i * b.row_size;
                // The next block's rows are on their way while this block is copied.
                const std::byte* ahead = ptrs[n] + kBlock * b.row_size;
                if (ahead < end) __builtin_prefetch(ahead);
                lens[n] = b.row_size;
                if (++n == kBlock) {
                    if (auto e = flush()) return e;
                }
            }
        }
    }
    return flush();
}

// Bytes of the non-null values of every variable-length column (0 for the others),
// checking that each value lies inside its row.
kova::Result<std::vector<std::uint64_t>, ArrowExportError> varlen_totals(const Rows& rows) {
    const RowType& rt = rows.rtype();
    std::vector<std::uint64_t> totals(rt.num_columns(), 0);
    std::vector<std::size_t> varlen_cols;
    for (std::size_t c = 0; c < rt.num_columns(); ++c) {
        if (rt.columns()[c].physical.kind == PhysicalType::Kind::VarLen) varlen_cols.push_back(c);
    }
    auto err = for_each_block(rows, [&](const std::byte* const* ptrs, const std::size_t* lens, std::size_t n,
                                        std::size_t) -> std::optional<ArrowExportError> {
        for (std::size_t c : varlen_cols) {
            const Column& col = rt.columns()[c];
            const std::size_t nb = rt.null_byte(c);
            const auto mask = static_cast<std::byte>(RowType::null_mask(c));
            std::uint64_t sum = 0;
            for (std::size_t k = 0; k < n; ++k) {
                if (col.nullable && (ptrs[k][nb] & mask) != std::byte{0}) continue;
                const std::uint64_t start = load_u32(ptrs[k] + col.offset);
                const std::uint64_t length = load_u32(ptrs[k] + col.offset + 4);
                if (start + length > lens[k]) {
                    RowError e{RowError::Kind::VarLenOutOfRow};
                    e.column = c;
                    e.start = start;
                    e.length = length;
                    e.limit = lens[k];
                    return row_error(e);
                }
                sum += length;
            }
            totals[c] += sum;
        }
        return std::nullopt;
    });
    if (err) return kova::fail(std::move(*err));
    return totals;
}

// Stores into a fresh column buffer, which nothing reads before the export ends:
// on x86-64 they bypass the cache, so the buffer's lines are not first read in
// only to be overwritten. fence_stores() orders them before the buffers are handed out.
inline void store8(std::byte* p, std::uint64_t v) {
#if defined(__x86_64__)
    _mm_stream_si64(reinterpret_cast<long long*>(p), static_cast<long long>(v));
#else
    std::memcpy(p, &v, 8);
#endif
}

inline void store4(std::byte* p, std::uint32_t v) {
#if defined(__x86_64__)
    _mm_stream_si32(reinterpret_cast<int*>(p), static_cast<int>(v));
#else
    std::memcpy(p, &v, 4);
#endif
}

inline void fence_stores() {
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

// Rounds to the nearest integer, ties to even, as nearbyint does in the default mode;
// below 2^51 by adding and removing 1.5 * 2^52, which is much cheaper than the call.
inline std::int64_t round_half_even(double x) {
    constexpr double kMagic = 6755399441055744.0;
    constexpr double kTwo51 = 2251799813685248.0;
    if (x > -kTwo51 && x < kTwo51) {
        const double shifted = x + kMagic;   // not folded away: no -ffast-math here
        return static_cast<std::int64_t>(shifted - kMagic);
    }
    return static_cast<std::int64_t>(std::nearbyint(x));
}

// Writes flags[0 .. n) as bits from bit `first` on, a whole byte at a time (blocks
// start on a multiple of 8, so no byte is shared between blocks); returns how many
// flags were false. Null flags: all true.
static_assert(kBlock % 8 == 0);
std::int64_t write_bits(std::uint8_t* bitmap, std::size_t first, const bool* flags, std::size_t n) {
    std::uint8_t* out = bitmap + first / 8;
    if (flags == nullptr) {
        std::memset(out, 0xFF, n / 8);
        if (n % 8) out[n / 8] = static_cast<std::uint8_t>((1u << (n % 8)) - 1);
        return 0;
    }
    std::size_t set = 0;
    for (std::size_t k = 0; k < n; ++k) set += static_cast<std::size_t>(flags[k]);
    std::size_t k0 = 0;
#if defined(__x86_64__)
    // Sixteen flags (bytes of 0 or 1) at a time: each one's low bit moved to its top bit.
    for (; k0 + 16 <= n; k0 += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(flags + k0));
        const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(v, 7)));
        out[k0 / 8] = static_cast<std::uint8_t>(bits);
        out[k0 / 8 + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
#endif
    for (std::size_t k = k0; k < n; k += 8) {
        unsigned byte = 0;
        const std::size_t m = std::min<std::size_t>(8, n - k);
        for (std::size_t j = 0; j < m; ++j) byte |= static_cast<unsigned>(flags[k + j]) << j;
        out[k / 8] = static_cast<std::uint8_t>(byte);
    }
    return static_cast<std::int64_t>(n - set);
}

// ---- filling one leaf ----------------------------------------------------------------

std::size_t bitmap_bytes(std::size_t n) { return (n + 7) / 8; }

struct Leaf {
    LeafSpec spec;
    std::size_t column = 0;
    ArrowArray* array = nullptr;
    // Own bitmap, made at the first null of a nullable column or Ts leaf: without a
    // null the array has none (null_count 0 says every value is valid).
    bool may_be_null = false;
    ArrayNode* node = nullptr;
    std::size_t length = 0;
    std::uint8_t* validity = nullptr;
    std::int64_t null_count = 0;
    std::byte* values = nullptr;        // bits (Bool) or fixed-width values
    std::int32_t* off32 = nullptr;
    std::int64_t* off64 = nullptr;
    std::byte* data = nullptr;
    std::uint64_t pos = 0;

    // `valid` is the column's validity for the block (null: every row valid).
    std::optional<ArrowExportError> add(const std::byte* const* rows, const std::size_t* lens, std::size_t n,
                                        std::size_t first, const bool* valid) {
        const std::size_t off = spec.offset;
        switch (spec.kind) {
            case LeafKind::Bool: {
                bool flags[kBlock];
                for (std::size_t k = 0; k < n; ++k) flags[k] = rows[k][off] != std::byte{0};
                write_bits(reinterpret_cast<std::uint8_t*>(values), first, flags, n);
                break;
            }
            case LeafKind::Copy:
                switch (spec.width) {
                    case 1: copy<1>(rows, n, first); break;
                    case 2: copy<2>(rows, n, first); break;
                    case 4: copy<4>(rows, n, first); break;
                    default: copy<8>(rows, n, first); break;
                }
                break;
            case LeafKind::Epoch: {
                auto* out = reinterpret_cast<std::int64_t*>(values) + first;
                for (std::size_t k = 0; k < n; ++k) {
                    std::uint64_t v = 0;
                    std::memcpy(&v, rows[k] + off, spec.width);   // little-endian hosts
                    store8(reinterpret_cast<std::byte*>(out + k), v);
                }
                break;
            }
            case LeafKind::Ts: {
                auto* out = reinterpret_cast<std::int64_t*>(values) + first;
                bool ok[kBlock];
                for (std::size_t k = 0; k < n; ++k) {
                    double v;
                    if (spec.width == 4) {
                        float f;
                        std::memcpy(&f, rows[k] + off, 4);
                        v = f;
                    } else {
                        std::memcpy(&v, rows[k] + off, 8);
                    }
                    const double us = v * 1e6;
                    ok[k] = (valid == nullptr || valid[k]) && us >= -kTwo63 && us < kTwo63;
                    store8(reinterpret_cast<std::byte*>(out + k),
                           static_cast<std::uint64_t>(ok[k] ? round_half_even(us) : 0));
                }
                note_validity(first, ok, n);
                return std::nullopt;   // validity done
            }
            case LeafKind::Bytes: {
                for (std::size_t k = 0; k < n; ++k) {
                    if (valid == nullptr || valid[k]) {
                        const std::uint32_t start = load_u32(rows[k] + off);
                        const std::uint32_t length = load_u32(rows[k] + off + 4);
                        // Bounds were checked by varlen_totals; text is checked once copied.
                        std::memcpy(data + pos, rows[k] + start, length);
                        pos += length;
                    }
                    if (off64 != nullptr) {
                        off64[first + k + 1] = static_cast<std::int64_t>(pos);
                    } else {
                        off32[first + k + 1] = static_cast<std::int32_t>(pos);
                    }
                }
                (void)lens;
                break;
            }
        }
        if (may_be_null) note_validity(first, valid, n);
        return std::nullopt;
    }

    // Records the validity of rows first .. first + n (flags null: all valid).
    void note_validity(std::size_t first, const bool* flags, std::size_t n) {
        if (validity == nullptr) {
            if (flags == nullptr) return;
            std::size_t set = 0;
            for (std::size_t k = 0; k < n; ++k) set += static_cast<std::size_t>(flags[k]);
            if (set == n) return;
            validity = static_cast<std::uint8_t*>(node->add_buffer(bitmap_bytes(length), false));
            std::memset(validity, 0xFF, first / 8);   // every earlier row was valid
            node->buffers[0] = validity;
        }
        null_count += write_bits(validity, first, flags, n);
    }

    // For a text leaf filled with `n` values: the first value that is not UTF-8, as
    // (row, message). All-ASCII data, the usual case, is settled by one scan.
    std::optional<std::pair<std::size_t, std::string>> first_bad_text(std::size_t n) const {
        const auto* d = reinterpret_cast<const unsigned char*>(data);
        std::uint64_t acc = 0;
        std::size_t i = 0;
        for (; i + 8 <= pos; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, d + i, 8);
            acc |= w;
        }
        for (; i < pos; ++i) acc |= d[i];
        if ((acc & 0x8080808080808080ull) == 0) return std::nullopt;
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t a = off64 ? static_cast<std::uint64_t>(off64[k]) : static_cast<std::uint32_t>(off32[k]);
            const std::uint64_t b =
                off64 ? static_cast<std::uint64_t>(off64[k + 1]) : static_cast<std::uint32_t>(off32[k + 1]);
            if (auto bad = kova::validate_utf8(std::span<const std::byte>(data + a, b - a))) {
                return std::make_pair(k, bad->text());
            }
        }
        return std::nullopt;
    }

    template <std::size_t W>
    void copy(const std::byte* const* rows, std::size_t n, std::size_t first) {
        std::byte* out = values + first * W;
        const std::size_t off = spec.offset;
        if constexpr (W == 8) {
            for (std::size_t k = 0; k < n; ++k) {
                std::uint64_t v;
                std::memcpy(&v, rows[k] + off, 8);
                store8(out + k * 8, v);
            }
        } else if constexpr (W == 4) {
            for (std::size_t k = 0; k < n; ++k) {
                std::uint32_t v;
                std::memcpy(&v, rows[k] + off, 4);
                store4(out + k * 4, v);
            }
        } else {
            for (std::size_t k = 0; k < n; ++k) std::memcpy(out + k * W, rows[k] + off, W);
        }
    }
};

// Makes `out` the leaf array of `spec` for `n` rows and returns its filler.
Leaf make_leaf(ArrowArray* out, const LeafSpec& spec, std::size_t column, std::size_t n, bool has_validity,
               bool large, std::uint64_t total) {
    Leaf leaf;
    leaf.spec = spec;
    leaf.column = column;
    leaf.array = out;
    const bool bytes = spec.kind == LeafKind::Bytes;
    ArrayNode* node = init_array(out, bytes ? 3 : 2, 0);
    out->length = static_cast<std::int64_t>(n);
    leaf.may_be_null = has_validity || leaf_nullable(spec);
    leaf.node = node;
    leaf.length = n;
    switch (spec.kind) {
        case LeafKind::Bool:
            leaf.values = static_cast<std::byte*>(node->add_buffer(bitmap_bytes(n), true));
            break;
        case LeafKind::Copy:
            leaf.values = static_cast<std::byte*>(node->add_buffer(n * spec.width, false));
            break;
        case LeafKind::Epoch:
        case LeafKind::Ts:
            leaf.values = static_cast<std::byte*>(node->add_buffer(n * 8, false));
            break;
        case LeafKind::Bytes:
            if (large) {
                leaf.off64 = static_cast<std::int64_t*>(node->add_buffer((n + 1) * 8, false));
                leaf.off64[0] = 0;
                node->buffers[1] = leaf.off64;
            } else {
                leaf.off32 = static_cast<std::int32_t*>(node->add_buffer((n + 1) * 4, false));
                leaf.off32[0] = 0;
                node->buffers[1] = leaf.off32;
            }
            leaf.data = static_cast<std::byte*>(node->add_buffer(total, false));
            node->buffers[2] = leaf.data;
            return leaf;
    }
    node->buffers[1] = leaf.values;
    return leaf;
}

}  // namespace

void ArrowPlan::merge(const ArrowPlan& other) {
    totals.clear();
    source = nullptr;
    for (std::size_t c = 0; c < large.size() && c < other.large.size(); ++c) {
        large[c] = large[c] || other.large[c];
        nullable[c] = nullable[c] || other.nullable[c];
    }
}

namespace {

bool has_varlen_column(const RowType& rt) {
    for (const Column& col : rt.columns()) {
        if (col.physical.kind == PhysicalType::Kind::VarLen) return true;
    }
    return false;
}

}  // namespace

kova::Result<ArrowPlan, ArrowExportError> arrow_plan(const Rows& rows) {
    ArrowPlan plan;
    plan.source = &rows;
    const std::size_t ncols = rows.rtype().num_columns();
    plan.totals.assign(ncols, 0);
    if (has_varlen_column(rows.rtype())) {
        auto totals = varlen_totals(rows);
        if (!totals) return kova::fail(std::move(totals).error());
        plan.totals = std::move(totals).value();
    }
    for (std::size_t c = 0; c < ncols; ++c) {
        plan.large.push_back(plan.totals[c] > kMaxSmallData);
        plan.nullable.push_back(rows.rtype().columns()[c].nullable);
    }
    return plan;
}

kova::Result<void, ArrowExportError> export_arrow_array(const Rows& rows, const ArrowPlan& plan, ArrowArray* out) {
    const RowType& rt = rows.rtype();
    const std::size_t ncols = rt.num_columns();
    std::vector<std::uint64_t> totals(ncols, 0);
    if (plan.source == &rows && plan.totals.size() == ncols) {
        totals = plan.totals;   // counted (and checked) by the plan of these rows
    } else if (has_varlen_column(rt)) {
        auto t = varlen_totals(rows);
        if (!t) return kova::fail(std::move(t).error());
        totals = std::move(t).value();
    }
    for (std::size_t c = 0; c < ncols; ++c) {
        const bool large = c < plan.large.size() && plan.large[c];
        if (!large && totals[c] > kMaxSmallData) {
            return kova::fail(ArrowExportError{ArrowExportError::Kind::TooLarge,
                                               "column " + std::to_string(c) + " holds " + std::to_string(totals[c]) +
                                                   " bytes, more than 32-bit offsets can address"});
        }
    }
    const std::size_t n = rows.num_rows();

    ArrowArray tmp;
    ArrayNode* top = init_array(&tmp, 1, ncols);
    tmp.length = static_cast<std::int64_t>(n);
    struct Col {
        std::vector<Leaf> leaves;
        std::uint8_t* validity = nullptr;   // the struct's bitmap for a nullable pair column
        std::int64_t null_count = 0;
        ArrowArray* array = nullptr;
    };
    std::vector<Col> cols(ncols);
    try {
        for (std::size_t c = 0; c < ncols; ++c) {
            const Column& col = rt.columns()[c];
            const ColumnMap m = map_column(col);
            const bool large = c < plan.large.size() && plan.large[c];
            ArrowArray* a = &top->children[c];
            cols[c].array = a;
            if (!m.pair) {
                cols[c].leaves.push_back(make_leaf(a, m.leaf[0], c, n, col.nullable, large, totals[c]));
                continue;
            }
            ArrayNode* s = init_array(a, 1, 2);
            a->length = static_cast<std::int64_t>(n);
            if (col.nullable) {
                cols[c].validity = static_cast<std::uint8_t*>(s->add_buffer(bitmap_bytes(n), true));
                s->buffers[0] = cols[c].validity;
            }
            for (int h = 0; h < 2; ++h) {
                cols[c].leaves.push_back(make_leaf(&s->children[h], m.leaf[h], c, n, false, false, 0));
            }
        }

        bool valid[kBlock];
        auto err = for_each_block(rows, [&](const std::byte* const* ptrs, const std::size_t* lens, std::size_t cnt,
                                            std::size_t first) -> std::optional<ArrowExportError> {
            for (std::size_t c = 0; c < ncols; ++c) {
                const Column& col = rt.columns()[c];
                const bool* v = nullptr;
                if (col.nullable) {
                    const std::size_t nb = rt.null_byte(c);
                    const auto mask = static_cast<std::byte>(RowType::null_mask(c));
                    for (std::size_t k = 0; k < cnt; ++k) valid[k] = (ptrs[k][nb] & mask) == std::byte{0};
                    v = valid;
                    if (std::uint8_t* bits = cols[c].validity) cols[c].null_count += write_bits(bits, first, valid, cnt);
                }
                // The children of a struct keep their own validity; the struct's covers nulls.
                const bool* leaf_valid = cols[c].validity != nullptr ? nullptr : v;
                for (Leaf& leaf : cols[c].leaves) {
                    if (auto e = leaf.add(ptrs, lens, cnt, first, leaf_valid)) return e;
                }
            }
            return std::nullopt;
        });
        fence_stores();
        if (!err) {
            // The first bad text in row order, then column order, as to_list() meets it.
            std::optional<std::pair<std::size_t, std::string>> bad;
            for (Col& col : cols) {
                if (col.leaves.size() != 1 || !col.leaves[0].spec.text) continue;
                auto b = col.leaves[0].first_bad_text(n);
                if (b && (!bad || b->first < bad->first)) bad = std::move(b);
            }
            if (bad) err = ArrowExportError{ArrowExportError::Kind::BadText, std::move(bad->second)};
        }
        if (err) {
            release_array(&tmp);
            return kova::fail(std::move(*err));
        }
        for (Col& col : cols) {
            for (Leaf& leaf : col.leaves) leaf.array->null_count = leaf.null_count;
            if (col.validity != nullptr || col.leaves.size() == 2) col.array->null_count = col.null_count;
        }
    } catch (...) {
        release_array(&tmp);
        throw;
    }
    *out = tmp;
    return {};
}

}  // namespace kova::rows
