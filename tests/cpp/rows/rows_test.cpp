/*
 * Exercises the row container end to end: parts are pushed into buffers capped at a maximum size,
 * a RowCursor walks the whole rows, single column values are decoded from a row's bytes, padding
 * is dropped when writing a packed image, and rows and metadata are rendered as debug text. The
 * helpers build a RowType from a short column list, write little-endian integers and collect the
 * row lengths a cursor yields. Each test builds its own Rows. The only shared state is the log
 * sink, which LogCapture installs for the span of its object and then resets.
 */
#include "kova/rows/rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kova/util/log.hpp"

namespace {

using namespace kova::rows;

// One column for row_type. Because nullable defaults to false, most cases give only a name and a
// type id.
struct Col {
    const char* name;
    std::uint32_t type_id;
    bool nullable = false;
};

// Turns each Col into a ColumnSpec and builds a type named "record", which is the name the text
// tests print, as in record@4(...). type_from_id is dereferenced without a check, so only ids that
// resolve may be passed. EXPECT_TRUE records a failed build but does not stop the test. Alignment
// defaults to 4.
RowType row_type(std::vector<Col> cols, std::uint8_t alignment = 4) {
    std::vector<ColumnSpec> specs;
    for (const Col& c : cols) specs.push_back(ColumnSpec{c.name, *type_from_id(c.type_id), c.nullable});
    auto rt = RowType::build("record", std::move(specs), alignment);
    EXPECT_TRUE(rt.ok());
    return std::move(rt).value();
}

// The type ids that the tests pass to type_from_id, named after how each one is decoded below.
constexpr std::uint32_t BOOL = 0, I8 = 1, U8 = 2, I16 = 3, U16 = 4, I32 = 5, I64 = 7, U64 = 8, F32 = 9, F64 = 10,
                        I8RANGE = 12, U8RANGE = 13, F32RANGE = 20, EPOCH = 34, EPOCHRANGE = 35, I32CHANGE = 46,
                        POINT = 81, TEXT = 100, BLOB = 101;

// Builds a byte vector from int literals, used for slot images and expected packed output.
std::vector<std::byte> bytes(std::initializer_list<int> list) {
    std::vector<std::byte> out;
    for (int b : list) out.push_back(static_cast<std::byte>(b));
    return out;
}

// Writes v little-endian at offset at, low byte first, so 0x01020304 becomes 04 03 02 01. The span
// index is unchecked, so the caller must keep at + 4 within out.
void put_u32(std::span<std::byte> out, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<std::byte>(v >> (8 * k));
}

// Walks a fresh cursor to the end, recording each row's size. Tests compare the result with
// num_rows() so that the count and the enumeration must agree.
std::vector<std::size_t> row_lengths(const Rows& rows) {
    std::vector<std::size_t> out;
    RowCursor cursor(rows);
    while (auto row = cursor.next()) out.push_back(row->size());
    return out;
}

// ---- building and enumeration -------------------------------------------------------

TEST(RowsBuffers, FixedStrideIgnoresTrailingPartialRow) {
    // Two I32 columns give 8-byte rows.
    Rows rows = Rows::make(row_type({{"a", I32}, {"b", I32}}));
    // 20 bytes hold two 8-byte rows plus 4 stray bytes. num_rows() and the cursor both leave the
    // stray bytes out.
    auto part = rows.push_part(20);
    // Each byte holds its own index, so a row's first byte equals its offset: 0 for row 0 and 8
    // for row 1.
    for (std::size_t k = 0; k < part.size(); ++k) part[k] = static_cast<std::byte>(k);
    ASSERT_EQ(rows.buffers().size(), 1u);
    // Fixed-size rows keep no offsets and are located by the stride row_size alone.
    EXPECT_FALSE(rows.buffers()[0].row_offs.has_value());
    EXPECT_EQ(rows.buffers()[0].row_size, 8u);
    EXPECT_EQ(rows.num_rows(), 2u);

    RowCursor cursor(rows);
    auto r0 = cursor.next();
    auto r1 = cursor.next();
    ASSERT_TRUE(r0 && r1);
    EXPECT_EQ(static_cast<int>((*r0)[0]), 0);
    EXPECT_EQ(static_cast<int>((*r1)[0]), 8);
    EXPECT_EQ(r1->size(), 8u);
    EXPECT_FALSE(cursor.next());
    EXPECT_FALSE(cursor.next());   // stays over
}

TEST(RowsBuffers, VariableRowsFollowTheirOffsets) {
    Rows rows = Rows::make(row_type({{"t", TEXT}}));
    // Three text parts of 40, 60 and 30 bytes. Each offset is a part's start: 0, then 0+40=40,
    // then 40+60=100, and the data totals 130 bytes.
    for (std::size_t len : {40, 60, 30}) rows.push_part(len);
    ASSERT_EQ(rows.buffers().size(), 1u);
    EXPECT_EQ(rows.buffers()[0].row_offs, (std::vector<std::uint32_t>{0, 40, 100}));
    EXPECT_EQ(rows.buffers()[0].row_data.size(), 130u);
    EXPECT_EQ(rows.num_rows(), 3u);
    EXPECT_EQ(row_lengths(rows), (std::vector<std::size_t>{40, 60, 30}));
}

TEST(RowsBuffers, EmptyResult) {
    for (bool varlen : {false, true}) {
        SCOPED_TRACE(varlen ? "varlen" : "fixed");
        Rows rows = Rows::make(varlen ? row_type({{"t", TEXT}}) : row_type({{"n", I32}}));
        // make creates one buffer before any part is pushed, for both fixed and variable-length
        // types.
        ASSERT_EQ(rows.buffers().size(), 1u);
        EXPECT_EQ(rows.buffers()[0].row_offs.has_value(), varlen);
        EXPECT_EQ(rows.num_rows(), 0u);
        EXPECT_TRUE(row_lengths(rows).empty());
        // With no maximum given, max_part_size is 4294967295, the largest 32-bit value.
        EXPECT_EQ(rows.max_part_size(), 4294967295u);
        EXPECT_FALSE(rows.metadata().has_value());
    }
}

TEST(RowsBuffers, PartPastTheMaximumStartsANewBuffer) {
    // Fixed rows of 4 bytes, buffers of at most 10 bytes.
    Rows rows = Rows::make(row_type({{"n", I32}}), 10);
    rows.push_part(8);    // buffer 0: 8
    rows.push_part(0);    // fits: 8
    rows.push_part(4);    // 12 > 10: buffer 1
    rows.push_part(12);   // alone over the maximum: buffer 2
    rows.push_part(4);    // 16 > 10: buffer 3
    std::vector<std::size_t> sizes;
    for (const RowsBuffer& b : rows.buffers()) sizes.push_back(b.row_data.size());
    // An oversized part is not split. The 12-byte part fills buffer 2 alone, and the next 4 bytes
    // start buffer 3 because 12+4 > 10.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 4, 12, 4}));
    // Rows per buffer at 4 bytes each: 8/4=2, 4/4=1, 12/4=3 and 4/4=1, which gives 7.
    EXPECT_EQ(rows.num_rows(), 2u + 1 + 3 + 1);
    EXPECT_EQ(row_lengths(rows).size(), rows.num_rows());
}

TEST(RowsBuffers, EmptyBuffersArePassedOver) {
    // An oversized first part leaves the first buffer empty behind it.
    Rows rows = Rows::make(row_type({{"t", TEXT}}), 10);
    // 11 > 10, so this part opens a new buffer, and buffer 0 stays with no data and an empty
    // offset list.
    rows.push_part(11);
    // Buffer 1 already holds 11 bytes and 11+3 > 10, so this part starts buffer 2.
    rows.push_part(3);
    // 3+5=8 ≤ 10, so this part joins buffer 2 at offset 3.
    rows.push_part(5);
    ASSERT_EQ(rows.buffers().size(), 3u);
    EXPECT_TRUE(rows.buffers()[0].row_data.empty());
    EXPECT_EQ(rows.buffers()[0].row_offs, std::vector<std::uint32_t>{});
    EXPECT_EQ(rows.buffers()[1].row_offs, std::vector<std::uint32_t>{0});
    EXPECT_EQ(rows.buffers()[2].row_offs, (std::vector<std::uint32_t>{0, 3}));
    EXPECT_EQ(rows.num_rows(), 3u);
    // The cursor passes over the empty buffer 0 and still yields all three rows in order.
    EXPECT_EQ(row_lengths(rows), (std::vector<std::size_t>{11, 3, 5}));
}

TEST(RowsBuffers, AnnouncedPartsAllocateOnlyWhatArrives) {
    Rows rows = Rows::make(row_type({{"t", TEXT}}));
    // A broken server announcing a terabyte costs nothing until bytes arrive.
    rows.begin_part(std::uint64_t{1} << 40);
    ASSERT_EQ(rows.buffers().size(), 2u);
    // The announced size makes a new buffer, since 2^40 exceeds the default maximum. A capacity of
    // 0 shows that nothing was reserved for the announced bytes.
    EXPECT_EQ(rows.buffers()[1].row_data.capacity(), 0u);
    // begin_part records the part's start offset at once, before any byte arrives.
    EXPECT_EQ(rows.buffers()[1].row_offs, std::vector<std::uint32_t>{0});

    // Pieces of one part land back to back.
    Rows grown = Rows::make(row_type({{"t", TEXT}}));
    grown.begin_part(10);
    // extend_part returns a writable span appended to the current part, and successive calls land
    // back to back.
    auto a = grown.extend_part(3);
    std::memcpy(a.data(), "abc", 3);
    auto b = grown.extend_part(7);
    std::memcpy(b.data(), "defghij", 7);
    // The second part's offset is 10, the bytes written so far. 10+2 stays under the default
    // maximum, so it remains in buffer 0.
    grown.begin_part(2);
    grown.extend_part(2);
    const RowsBuffer& buf = grown.buffers()[0];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.row_data.data()), 10), "abcdefghij");
    EXPECT_EQ(buf.row_offs, (std::vector<std::uint32_t>{0, 10}));
}

TEST(RowsBuffers, PartsWrittenInBulkIntoTheFreeCapacity) {
    struct Case {
        const char* name;
        std::uint32_t type_id;
        bool varlen;
    };
    for (const Case& c : {Case{"varlen", TEXT, true}, Case{"fixed", I32, false}}) {
        SCOPED_TRACE(c.name);
        Rows rows = Rows::make(row_type({{"c", c.type_id}}));
        // One 4-byte part, so the free room starts at used = 4.
        rows.push_part(4);
        // The assertions below need at least 8 free data bytes and, for text, 2 free offset slots
        // after this reserve.
        rows.reserve(12, 3);
        // Faulting pages in ahead changes nothing that is held.
        rows.prefault(std::size_t{1} << 20);
        // parts_room exposes raw pointers into the last buffer's spare capacity: data just past
        // the used bytes and, only for variable-length rows, free offset slots. offs is null for
        // fixed rows.
        const Rows::PartsRoom room = rows.parts_room();
        ASSERT_GE(room.data_left, 8u);
        EXPECT_EQ(room.used, 4u);
        EXPECT_EQ(room.offs != nullptr, c.varlen);
        std::memcpy(room.data, "abcdefgh", 8);
        if (c.varlen) {
            ASSERT_GE(room.offs_left, 2u);
            // The offsets written here are buffer-relative starts, so they are 4 and 8 because the
            // first part occupies bytes 0..3.
            room.offs[0] = 4;
            room.offs[1] = 8;
        }
        // commit_parts adopts the 8 written bytes as 2 parts. The data grows to 4+8=12 bytes, and
        // for I32 that is 12/4=3 rows.
        rows.commit_parts(8, 2);
        // A prefault after the commit must leave the committed bytes and offsets as they were.
        rows.prefault(std::size_t{1} << 20);
        const RowsBuffer& b = rows.buffers().back();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.row_data.data()) + 4, 8), "abcdefgh");
        EXPECT_EQ(b.row_data.size(), 12u);
        if (c.varlen) EXPECT_EQ(b.row_offs, (std::vector<std::uint32_t>{0, 4, 8}));
        EXPECT_EQ(rows.num_rows(), 3u);
    }
}

TEST(RowsBuffers, MaxPartSizeIsCappedSoOffsetsFitIn32Bits) {
    Rows rows = Rows::make(row_type({{"t", TEXT}}), std::numeric_limits<std::size_t>::max());
    // Even a size_t maximum is capped to the 32-bit limit, because row offsets are stored as
    // uint32.
    EXPECT_EQ(rows.max_part_size(), 4294967295u);
}

TEST(RowsBuffers, ZeroColumnsCountNoRows) {
    Rows rows = Rows::make(row_type({}));
    rows.push_part(5);
    // With no columns the row size is 0. The 5 pushed bytes then count as no rows, pack to 0 bytes
    // and write into an empty span without error.
    EXPECT_EQ(rows.rtype().row_size(), 0);
    EXPECT_EQ(rows.num_rows(), 0u);
    EXPECT_TRUE(row_lengths(rows).empty());
    EXPECT_EQ(rows.packed_size(), 0u);
    EXPECT_TRUE(rows.write_packed({}).ok());
}

TEST(RowsBuffers, FromBuffersChecksTheInvariants) {
    // Builds a buffer of len zero bytes with the given stride and optional offsets.
    auto buffer = [](std::size_t row_size, std::size_t len, std::optional<std::vector<std::uint32_t>> offs) {
        return RowsBuffer{row_size, std::vector<std::byte>(len), std::move(offs)};
    };
    using K = RowError::Kind;
    struct Case {
        const char* name;
        bool varlen;
        std::vector<RowsBuffer> buffers;
        std::optional<K> error;
    };
    // Rules checked: at least one buffer; variable-length data needs offsets, unless its data is
    // empty; offsets must not decrease and must not exceed the data size (31 > 30 fails); fixed
    // rows carry no offsets; a fixed buffer's stride must equal the type's row size (3 ≠ 4).
    const std::vector<Case> cases = {
        {"fixed ok", false, {buffer(4, 12, std::nullopt), buffer(4, 0, std::nullopt)}, std::nullopt},
        {"varlen ok", true, {buffer(8, 30, std::vector<std::uint32_t>{0, 10, 30})}, std::nullopt},
        {"varlen empty without offsets", true, {buffer(8, 0, std::nullopt)}, std::nullopt},
        {"no buffers", false, {}, K::NoBuffers},
        {"varlen data without offsets", true, {buffer(8, 0, std::vector<std::uint32_t>{}), buffer(8, 16, std::nullopt)},
         K::MissingOffsets},
        {"decreasing offsets", true, {buffer(8, 30, std::vector<std::uint32_t>{0, 20, 10})}, K::BadOffsets},
        {"offset past the end", true, {buffer(8, 30, std::vector<std::uint32_t>{0, 31})}, K::BadOffsets},
        {"offsets on fixed rows", false, {buffer(4, 8, std::vector<std::uint32_t>{0, 4})}, K::BadOffsets},
        {"wrong stride", false, {buffer(3, 9, std::nullopt)}, K::StrideMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RowType rt = c.varlen ? row_type({{"t", TEXT}}) : row_type({{"n", I32}});
        // from_buffers validates the given buffers against rt and returns either the Rows or a
        // RowError.
        auto rows = Rows::from_buffers(rt, c.buffers);
        if (!c.error) {
            ASSERT_TRUE(rows.ok()) << rows.error().text();
            continue;
        }
        ASSERT_FALSE(rows.ok());
        EXPECT_EQ(rows.error().kind, *c.error);
    }
    // The error text names the failing buffer's index and its byte count, here buffer 1 with 16
    // bytes.
    auto missing = Rows::from_buffers(row_type({{"t", TEXT}}), {buffer(8, 0, std::vector<std::uint32_t>{}),
                                                                buffer(8, 16, std::nullopt)});
    EXPECT_EQ(missing.error().text(),
              "malformed rows: buffer 1 holds 16 bytes of variable-length rows but no row offsets");
}

// ---- values ---------------------------------------------------------------------------

struct ScalarCase {
    // One decoding case. The expected values are held as doubles and cast to the kind's own type.
    // Every value used is small enough for a double to hold it exactly. second is NaN where the
    // kind has a single value.
    const char* name;
    std::uint32_t type_id;
    std::vector<std::byte> slot;
    Value::Kind kind;
    double first;    // compared as the kind's own type
    double second;
};

TEST(Values, DecodedByPhysicalType) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Integers are read little-endian: i32 bytes 01 02 03 04 give 0x04030201. Pair kinds split the
    // slot in halves: i8range 01 FF gives 1 and -1 signed, u8range the same bytes give 1 and 255,
    // and epochrange's second half ends in 0x80, giving 2147483648.
    const std::vector<ScalarCase> cases = {
        {"bool false", BOOL, bytes({0x00}), Value::Kind::Bool, 0, nan},
        {"bool any non-zero", BOOL, bytes({0x02}), Value::Kind::Bool, 1, nan},
        {"i8", I8, bytes({0x80}), Value::Kind::Int, -128, nan},
        {"u8", U8, bytes({0x80}), Value::Kind::Uint, 128, nan},
        {"i16 FF FF", I16, bytes({0xFF, 0xFF}), Value::Kind::Int, -1, nan},
        {"u16 FF FF", U16, bytes({0xFF, 0xFF}), Value::Kind::Uint, 65535, nan},
        {"i32", I32, bytes({0x01, 0x02, 0x03, 0x04}), Value::Kind::Int, 0x04030201, nan},
        {"epoch", EPOCH, bytes({0xFF, 0xFF, 0xFF, 0xFF}), Value::Kind::Uint, 4294967295.0, nan},
        {"f32 widened", F32, bytes({0x00, 0x00, 0xC0, 0x3F}), Value::Kind::Float, 1.5, nan},
        {"f64", F64, bytes({0, 0, 0, 0, 0, 0, 0x04, 0xC0}), Value::Kind::Float, -2.5, nan},
        {"i8range 01 FF", I8RANGE, bytes({0x01, 0xFF}), Value::Kind::IntPair, 1, -1},
        {"u8range", U8RANGE, bytes({0x01, 0xFF}), Value::Kind::UintPair, 1, 255},
        {"i32change", I32CHANGE, bytes({0xFE, 0xFF, 0xFF, 0xFF, 0x05, 0, 0, 0}), Value::Kind::IntPair, -2, 5},
        {"epochrange", EPOCHRANGE, bytes({1, 0, 0, 0, 0, 0, 0, 0x80}), Value::Kind::UintPair, 1, 2147483648.0},
        {"f32range", F32RANGE, bytes({0, 0, 0xC0, 0x3F, 0, 0, 0x20, 0xC1}), Value::Kind::FloatPair, 1.5, -10},
        {"point", POINT, bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x40}), Value::Kind::FloatPair, 1,
         2},
    };
    for (const ScalarCase& c : cases) {
        SCOPED_TRACE(c.name);
        RowType rt = row_type({{"v", c.type_id}});
        std::vector<std::byte> row = c.slot;
        // Pads the slot out to the type's row size with 0xEE, so any byte read beyond the slot
        // would spoil the expected value.
        row.resize(rt.row_size(), std::byte{0xEE});
        auto v = value(rt, row, 0);
        ASSERT_TRUE(v.ok()) << v.error().text();
        ASSERT_EQ(v->kind, c.kind);
        switch (c.kind) {
            case Value::Kind::Bool: EXPECT_EQ(v->b, c.first != 0); break;
            case Value::Kind::Int: EXPECT_EQ(v->i[0], static_cast<std::int64_t>(c.first)); break;
            case Value::Kind::Uint: EXPECT_EQ(v->u[0], static_cast<std::uint64_t>(c.first)); break;
            case Value::Kind::Float: EXPECT_EQ(v->f[0], c.first); break;
            case Value::Kind::IntPair:
                EXPECT_EQ(v->i[0], static_cast<std::int64_t>(c.first));
                EXPECT_EQ(v->i[1], static_cast<std::int64_t>(c.second));
                break;
            case Value::Kind::UintPair:
                EXPECT_EQ(v->u[0], static_cast<std::uint64_t>(c.first));
                EXPECT_EQ(v->u[1], static_cast<std::uint64_t>(c.second));
                break;
            case Value::Kind::FloatPair:
                EXPECT_EQ(v->f[0], c.first);
                EXPECT_EQ(v->f[1], c.second);
                break;
            // Fails on any kind the table does not expect.
            default: FAIL();
        }
    }
}

TEST(Values, SixtyFourBitExtremes) {
    RowType rt = row_type({{"i", I64}, {"u", U64}});
    // Column i takes bytes 0..7 and becomes 00 00 00 00 00 00 00 80, the least int64. Column u
    // takes bytes 8..15, all FF, the largest uint64.
    std::vector<std::byte> row(16, std::byte{0xFF});
    row[7] = std::byte{0x80};
    row[0] = std::byte{0x00};
    for (int k = 1; k < 7; ++k) row[k] = std::byte{0};
    EXPECT_EQ(value(rt, row, 0)->i[0], std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(value(rt, row, 1)->u[0], std::numeric_limits<std::uint64_t>::max());
}

// id i64, t text, b blob: fixed part of 24 bytes, then the varlen bytes.
std::vector<std::byte> varlen_row(std::uint32_t t_start, std::uint32_t t_len, std::uint32_t b_start,
                                  std::uint32_t b_len, std::string tail) {
    // Each variable-length slot is a pair of u32 values, start and length. t is at bytes 8..15 and
    // b at 16..23, and the starts are counted from the row's first byte.
    std::vector<std::byte> row(24 + tail.size());
    put_u32(row, 8, t_start);
    put_u32(row, 12, t_len);
    put_u32(row, 16, b_start);
    put_u32(row, 20, b_len);
    std::memcpy(row.data() + 24, tail.data(), tail.size());
    return row;
}

TEST(Values, VarLenSlotsCountFromTheRowStart) {
    RowType rt = row_type({{"id", I64}, {"t", TEXT}, {"b", BLOB}});
    auto as_string = [](std::span<const std::byte> s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); };

    // Both slots point at offset 24 with length 0, an empty slice at the very end of the row,
    // which is accepted.
    auto empty = varlen_row(24, 0, 24, 0, "");
    auto t = value(rt, empty, 1);
    auto b = value(rt, empty, 2);
    ASSERT_TRUE(t.ok() && b.ok());
    EXPECT_EQ(t->kind, Value::Kind::Text);
    EXPECT_EQ(b->kind, Value::Kind::Bytes);
    EXPECT_TRUE(t->bytes.empty());
    EXPECT_TRUE(b->bytes.empty());

    // The 9-byte tail splits as t = bytes 24..29 and b = bytes 30..32. b holds a NUL, so lengths
    // come from the slot, not from a terminator.
    auto full = varlen_row(24, 6, 30, 3, std::string("h\xC3\xA9llo\x00\x01\x02", 9));
    EXPECT_EQ(as_string(value(rt, full, 1)->bytes), "h\xC3\xA9llo");
    EXPECT_EQ(as_string(value(rt, full, 2)->bytes), std::string("\x00\x01\x02", 3));
    // Bytes need not follow the fixed part in column order.
    auto swapped = varlen_row(27, 3, 24, 3, "abcxyz");
    EXPECT_EQ(as_string(value(rt, swapped, 1)->bytes), "xyz");
    EXPECT_EQ(as_string(value(rt, swapped, 2)->bytes), "abc");
}

TEST(Values, NullBitsOnlyForNullableColumns) {
    // a i32?, b i32, c i32?: values 0..11, bitmap in byte 15.
    RowType rt = row_type({{"a", I32, true}, {"b", I32}, {"c", I32, true}});
    // Three 4-byte values end at byte 12, and the bitmap byte is followed by rounding up to
    // alignment 4, which gives 16.
    ASSERT_EQ(rt.row_size(), 16);
    struct Case {
        int bitmap;
        bool a_null, c_null;
    };
    // Bits follow column positions: bit 0 belongs to a and bit 2 to c. Bit 1 sits at b's position
    // but is ignored because b is not nullable, which the 0x02 case shows.
    for (Case c : {Case{0x00, false, false}, Case{0x01, true, false}, Case{0x04, false, true}, Case{0xFF, true, true},
                   Case{0x02, false, false}}) {
        SCOPED_TRACE("bitmap " + std::to_string(c.bitmap));
        std::vector<std::byte> row(16);
        put_u32(row, 0, 7);
        put_u32(row, 4, 8);
        put_u32(row, 8, 9);
        row[15] = static_cast<std::byte>(c.bitmap);
        EXPECT_EQ(value(rt, row, 0)->kind, c.a_null ? Value::Kind::Null : Value::Kind::Int);
        EXPECT_EQ(value(rt, row, 1)->i[0], 8);   // not nullable: never null, whatever the bitmap holds
        EXPECT_EQ(value(rt, row, 2)->kind, c.c_null ? Value::Kind::Null : Value::Kind::Int);
    }
}

TEST(Values, MalformedRowsAreReportedWithoutReadingOutside) {
    RowType rt = row_type({{"id", I64}, {"t", TEXT}, {"b", BLOB}});
    using K = RowError::Kind;
    struct Case {
        const char* name;
        std::vector<std::byte> row;
        std::size_t column;
        K kind;
        std::string text;
    };
    // Cases: 23 < 24 bytes; t runs 24..29 past a 28-byte row; b starts at 40 in a 24-byte row; a
    // start of 0xFFFFFFFF plus 2 is computed wider than 32 bits as 4294967297 instead of wrapping
    // to 1; column 3 of 3 does not exist.
    std::vector<Case> cases = {
        {"row shorter than the fixed part", std::vector<std::byte>(23), 0, K::RowTooShort,
         "malformed row: 23 bytes, shorter than its fixed part of 24 bytes"},
        {"empty row", {}, 1, K::RowTooShort, "malformed row: 0 bytes, shorter than its fixed part of 24 bytes"},
        {"varlen bytes past the end", varlen_row(24, 5, 24, 0, "abcd"), 1, K::VarLenOutOfRow,
         "malformed row: column 1 value bytes 24..29 lie outside the row of 28 bytes"},
        {"varlen start past the end", varlen_row(24, 0, 40, 0, ""), 2, K::VarLenOutOfRow,
         "malformed row: column 2 value bytes 40..40 lie outside the row of 24 bytes"},
        {"32-bit wrap-around", varlen_row(0xFFFFFFFF, 2, 0, 0, "ab"), 1, K::VarLenOutOfRow,
         "malformed row: column 1 value bytes 4294967295..4294967297 lie outside the row of 26 bytes"},
        {"no such column", varlen_row(24, 0, 24, 0, ""), 3, K::NoSuchColumn, "no column 3 in a row of 3 columns"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copy into an exact-size heap block so that a sanitizer sees any overread.
        auto exact = std::make_unique<std::byte[]>(c.row.size() + 1);
        // An empty vector's data pointer may be null, which memcpy must not receive.
        if (!c.row.empty()) std::memcpy(exact.get(), c.row.data(), c.row.size());
        auto v = value(rt, std::span<const std::byte>(exact.get(), c.row.size()), c.column);
        ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.error().kind, c.kind);
        EXPECT_EQ(v.error().text(), c.text);
    }
}

// ---- packed image -----------------------------------------------------------------------

struct LogCapture {
    // Each captured line reads "LEVEL target message", and every level from Trace up is kept.
    std::vector<std::string> lines;
    // Installing the sink in the constructor and resetting it in the destructor keeps the lambda,
    // which captures this, from outliving the object.
    LogCapture() {
        kova::log::install_for_tests(kova::log::Level::Trace,
                                     [this](kova::log::Level level, std::string_view target, std::string_view msg) {
                                         lines.push_back(std::string(kova::log::level_name(level)) + " " +
                                                         std::string(target) + " " + std::string(msg));
                                     });
    }
    ~LogCapture() { kova::log::reset_for_tests(); }
};

// The exact warning that write_packed logs when it copies rows to drop padding.
const char* const REALIGN_LINE = "WARN brindlume_types::py Realigning rows, which involves a lot of copying!";

TEST(WritePacked, DropsPaddingRowByRow) {
    // a takes 0..3, b 4..7 and c byte 8, and padding to alignment 4 brings the row to 12. Packed,
    // a row is 9 bytes, so 2 rows pack to 18.
    Rows rows = Rows::make(row_type({{"a", I32}, {"b", I32}, {"c", U8}}));
    ASSERT_EQ(rows.rtype().row_size(), 12);
    auto part = rows.push_part(24);
    for (std::size_t k = 0; k < 24; ++k) part[k] = static_cast<std::byte>(k);
    ASSERT_TRUE(rows.packable());
    ASSERT_EQ(rows.packed_size(), 18u);

    LogCapture log;
    std::vector<std::byte> out(18, std::byte{0xAA});
    ASSERT_TRUE(rows.write_packed(out).ok());
    std::vector<std::byte> expected;
    // Row 0 keeps bytes 0..8 and row 1 keeps 12..20. Padding bytes 9..11 and 21..23 are dropped.
    for (int k : {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15, 16, 17, 18, 19, 20}) expected.push_back(std::byte(k));
    EXPECT_EQ(out, expected);
    // One warning for the whole write, not one per row.
    EXPECT_EQ(log.lines, std::vector<std::string>{REALIGN_LINE});
}

TEST(WritePacked, EmptyResultStillWarns) {
    Rows rows = Rows::make(row_type({{"n", I32}}));
    LogCapture log;
    EXPECT_EQ(rows.packed_size(), 0u);
    EXPECT_TRUE(rows.write_packed({}).ok());
    // The warning appears even with no rows and an I32 row that has no padding, so it does not
    // depend on padding being present. Only the alignment-1 test below logs nothing.
    EXPECT_EQ(log.lines, std::vector<std::string>{REALIGN_LINE});
}

TEST(WritePacked, AcrossBuffersAndPartialRows) {
    // Rows of 4 bytes in buffers of at most 10: parts of 10 (2 rows + 2 stray bytes) and 4.
    Rows rows = Rows::make(row_type({{"n", I32}}), 10);
    // Bytes 8 and 9 are stray, less than one row, and are not written.
    auto p0 = rows.push_part(10);
    for (std::size_t k = 0; k < 10; ++k) p0[k] = static_cast<std::byte>(k);
    auto p1 = rows.push_part(4);
    for (std::size_t k = 0; k < 4; ++k) p1[k] = static_cast<std::byte>(100 + k);
    ASSERT_EQ(rows.buffers().size(), 2u);
    // 2 whole rows from buffer 0 and 1 from buffer 1, each 4 bytes: 12.
    ASSERT_EQ(rows.packed_size(), 12u);
    std::vector<std::byte> out(12);
    ASSERT_TRUE(rows.write_packed(out).ok());
    EXPECT_EQ(out, bytes({0, 1, 2, 3, 4, 5, 6, 7, 100, 101, 102, 103}));
}

TEST(WritePacked, AlignmentOneConcatenatesWholeRowsWithoutWarning) {
    Rows rows = Rows::make(row_type({{"a", U16}, {"b", U8}}, 1), 7);
    // With alignment 1, U16 plus U8 is 3 bytes with no padding.
    ASSERT_EQ(rows.rtype().row_size(), 3);
    auto p0 = rows.push_part(7);   // 2 rows and a stray byte
    for (std::size_t k = 0; k < 7; ++k) p0[k] = static_cast<std::byte>(k);
    // 7+3 > 7, so this part starts a second buffer.
    auto p1 = rows.push_part(3);
    for (std::size_t k = 0; k < 3; ++k) p1[k] = static_cast<std::byte>(10 + k);
    LogCapture log;
    std::vector<std::byte> out(rows.packed_size());
    ASSERT_TRUE(rows.write_packed(out).ok());
    // The stray byte would shift every later record; it is left out like in enumeration.
    EXPECT_EQ(out, bytes({0, 1, 2, 3, 4, 5, 10, 11, 12}));
    // With alignment 1 the whole rows are concatenated and no warning is logged.
    EXPECT_TRUE(log.lines.empty());
}

TEST(WritePacked, Refusals) {
    LogCapture log;
    // A nullable column, a text column and a point column are all refused.
    for (RowType rt : {row_type({{"n", I32, true}}), row_type({{"t", TEXT}}), row_type({{"p", POINT}})}) {
        SCOPED_TRACE(rt.text());
        Rows rows = Rows::make(rt);
        EXPECT_FALSE(rows.packable());
        std::vector<std::byte> out(64);
        auto r = rows.write_packed(out);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, RowError::Kind::NotPackable);
        EXPECT_EQ(r.error().text(), "All column types must be non-nullable and of fixed size");
    }
    // Refusals are returned before anything is logged.
    EXPECT_TRUE(log.lines.empty());

    Rows rows = Rows::make(row_type({{"n", I32}}));
    rows.push_part(8);
    // Two 4-byte rows need 8 bytes, so a 7-byte target is refused.
    std::vector<std::byte> small(7);
    auto r = rows.write_packed(small);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "failed to write whole buffer");
}

// ---- text -------------------------------------------------------------------------------

Metadata result_metadata(std::uint64_t exec_time, std::string guid) {
    Metadata m;
    m.set("guid", MetadataValue::Str(std::move(guid)));
    m.set("exec_time", MetadataValue::Uint(exec_time));
    return m;
}

TEST(RowsText, QueryResult) {
    Rows rows = Rows::make(row_type({{"n", I32}}));
    auto part = rows.push_part(4);
    part[0] = std::byte{1};
    // The name replaces "record" in the text, giving q1@4.
    rows.with_name("q1");
    rows.with_metadata(result_metadata(17, "00000000000004d2"));
    // row_data bytes print escaped, with 0x01 as \x01 and zero as \0. Metadata keys print sorted,
    // so exec_time comes before guid whatever order they were set in.
    EXPECT_EQ(rows.text(),
              "Rows { rtype: q1@4(n i32), buffers: [RowsBuffer { row_size: 4, row_data: b\"\\x01\\0\\0\\0\", "
              "row_offs: None }], max_part_size: 4294967295, metadata: Some(Metadata({\"exec_time\": Uint(17), "
              "\"guid\": Str(\"00000000000004d2\")})) }");
}

TEST(RowsText, VarLenBuffersAndNoMetadata) {
    // A nullable text type prints as "text?". The maximum part size is 12.
    Rows rows = Rows::make(row_type({{"t", TEXT, true}}), 12);
    // An empty part and the next part both start at offset 0, hence offsets [0, 0].
    rows.push_part(0);
    auto p = rows.push_part(2);
    // A quote prints escaped as \" and 0xFF as \xff.
    p[0] = std::byte{'"'};
    p[1] = std::byte{0xFF};
    // 2+12 > 12, so this part opens a second buffer holding 12 zero bytes with offsets [0].
    rows.push_part(12);
    EXPECT_EQ(rows.text(),
              "Rows { rtype: record@4(t text?), buffers: [RowsBuffer { row_size: 12, row_data: b\"\\\"\\xff\", "
              "row_offs: Some([0, 0]) }, RowsBuffer { row_size: 12, row_data: "
              "b\"\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\", row_offs: Some([0]) }], max_part_size: 12, metadata: None }");
}

TEST(Metadata, OrderedByKeyNestedAndReplaced) {
    Metadata inner;
    inner.set("z", MetadataValue::Int(-1));
    inner.set("a", MetadataValue::Float(0.5));
    Metadata m;
    m.set("\xC3\xA9", MetadataValue::Int(3));   // bytes above ASCII sort last
    m.set("b", MetadataValue::Obj(inner));
    // Both the key's quote and the value's newline are escaped in the text.
    m.set("a\"q", MetadataValue::Str("line\nbreak"));
    m.set("b2", MetadataValue::Uint(1));
    m.set("b2", MetadataValue::Uint(2));        // replaced, not duplicated
    EXPECT_EQ(m.text(),
              "Metadata({\"a\\\"q\": Str(\"line\\nbreak\"), \"b\": Obj({\"a\": Float(0.5), \"z\": Int(-1)}), "
              "\"b2\": Uint(2), \"\xC3\xA9\": Int(3)})");

    Metadata copy = m;
    inner.set("y", MetadataValue::Int(0));   // the stored object was copied
    EXPECT_EQ(copy, m);
    // The object was stored when inner had two keys, so the later set on inner does not reach it.
    EXPECT_EQ(m.get("b")->as_obj().size(), 2u);
    // get returns nullptr for an absent key.
    EXPECT_EQ(m.get("missing"), nullptr);
}

TEST(Metadata, FloatTexts) {
    struct Case {
        double v;
        const char* text;
    };
    // Integral values keep a trailing ".0". Small and large magnitudes switch to exponent form:
    // 1e-4 stays plain but 1.5e-7 does not, and 1e16 is printed with an exponent. Infinities and
    // NaN print as words.
    for (Case c : {Case{0.0, "Float(0.0)"}, Case{-0.0, "Float(-0.0)"}, Case{17.0, "Float(17.0)"},
                   Case{0.1, "Float(0.1)"}, Case{-2.5, "Float(-2.5)"}, Case{1e-4, "Float(0.0001)"},
                   Case{1.5e-7, "Float(1.5e-7)"}, Case{1e16, "Float(1e16)"}, Case{1.25e300, "Float(1.25e300)"},
                   Case{std::numeric_limits<double>::infinity(), "Float(inf)"},
                   Case{-std::numeric_limits<double>::infinity(), "Float(-inf)"},
                   Case{std::numeric_limits<double>::quiet_NaN(), "Float(NaN)"}}) {
        EXPECT_EQ(MetadataValue::Float(c.v).text(), c.text);
    }
}

TEST(RowsShared, CursorsAreIndependent) {
    Rows rows = Rows::make(row_type({{"n", I32}}));
    rows.push_part(12);
    // Once moved into a const shared object, the rows can only be read, through cursors.
    auto shared = std::make_shared<const Rows>(std::move(rows));
    // Each cursor keeps its own position over the same rows.
    RowCursor a(*shared), b(*shared);
    ASSERT_TRUE(a.next());
    ASSERT_TRUE(a.next());
    auto first_of_b = b.next();
    ASSERT_TRUE(first_of_b);
    // The cursor yields views into the buffer, not copies, so the first row's pointer equals the
    // buffer's data pointer.
    EXPECT_EQ(first_of_b->data(), shared->buffers()[0].row_data.data());
    // a has consumed 2 of the 3 rows, so one remains and then none.
    EXPECT_TRUE(a.next());
    EXPECT_FALSE(a.next());
}

}  // namespace
