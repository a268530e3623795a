// Arrow C data interface export: buffers, schema, ownership and release of every structure.
#include "kova/rows/arrow_export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kova::rows;

struct Col {
    const char* name;
    std::uint32_t type_id;
    bool nullable = false;
};

constexpr std::uint32_t kBool = 0, kI8 = 1, kU16 = 4, kI32 = 5, kI64 = 7, kU64 = 8, kF32 = 9, kF64 = 10, kI8Range = 12,
                        kF64Range = 21, kI32Change = 46, kTs = 30, kTp = 31, kTsRange = 32, kEpoch = 34,
                        kEpochRange = 35, kPoint = 81, kLine = 82, kText = 100, kBlob = 101;

RowType row_type(std::vector<Col> cols) {
    std::vector<ColumnSpec> specs;
    for (const Col& c : cols) specs.push_back(ColumnSpec{c.name, *type_from_id(c.type_id), c.nullable});
    auto rt = RowType::build("record", std::move(specs));
    EXPECT_TRUE(rt.ok());
    return std::move(rt).value();
}

// One value of a row: null, the slot's bytes, or variable-length bytes.
struct Cell {
    bool null = false;
    std::vector<std::byte> slot;
    std::string var;
    bool is_var = false;
};

template <class T>
Cell fixed(T v) {
    Cell c;
    c.slot.resize(sizeof v);
    std::memcpy(c.slot.data(), &v, sizeof v);
    return c;
}
template <class T>
Cell pair(T a, T b) {
    Cell c;
    c.slot.resize(2 * sizeof a);
    std::memcpy(c.slot.data(), &a, sizeof a);
    std::memcpy(c.slot.data() + sizeof a, &b, sizeof b);
    return c;
}
Cell var(std::string s) {
    Cell c;
    c.var = std::move(s);
    c.is_var = true;
    return c;
}
Cell null() {
    Cell c;
    c.null = true;
    return c;
}

void add_row(Rows& rows, const std::vector<Cell>& cells) {
    const RowType& rt = rows.rtype();
    std::vector<std::byte> row(rt.row_size());
    for (std::size_t c = 0; c < cells.size(); ++c) {
        const Column& col = rt.columns()[c];
        if (cells[c].null) {
            row[rt.null_byte(c)] |= static_cast<std::byte>(RowType::null_mask(c));
        } else if (cells[c].is_var) {
            const auto start = static_cast<std::uint32_t>(row.size());
            const auto len = static_cast<std::uint32_t>(cells[c].var.size());
            std::memcpy(row.data() + col.offset, &start, 4);
            std::memcpy(row.data() + col.offset + 4, &len, 4);
            for (char ch : cells[c].var) row.push_back(static_cast<std::byte>(ch));
        } else {
            std::memcpy(row.data() + col.offset, cells[c].slot.data(), cells[c].slot.size());
        }
    }
    auto part = rows.push_part(row.size());
    std::memcpy(part.data(), row.data(), row.size());
}

// Owns an exported pair and releases whatever the test left unreleased.
struct Exported {
    ArrowSchema schema{};
    ArrowArray array{};
    ~Exported() {
        if (array.release) array.release(&array);
        if (schema.release) schema.release(&schema);
    }
};

std::unique_ptr<Exported> export_rows(const Rows& rows) {
    auto out = std::make_unique<Exported>();
    auto plan = arrow_plan(rows);
    EXPECT_TRUE(plan.ok());
    export_arrow_schema(rows.rtype(), plan.value(), &out->schema);
    auto r = export_arrow_array(rows, plan.value(), &out->array);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return out;
}

bool bit(const void* bitmap, std::size_t i) {
    return (static_cast<const std::uint8_t*>(bitmap)[i >> 3] >> (i & 7)) & 1;
}

template <class T>
T at(const ArrowArray* a, std::size_t i, int buffer = 1) {
    T v;
    std::memcpy(&v, static_cast<const std::byte*>(a->buffers[buffer]) + i * sizeof(T), sizeof(T));
    return v;
}

std::string str_at(const ArrowArray* a, std::size_t i) {
    const auto* offs = static_cast<const std::int32_t*>(a->buffers[1]);
    return std::string(static_cast<const char*>(a->buffers[2]) + offs[i], offs[i + 1] - offs[i]);
}

// ---- schema ------------------------------------------------------------------------

struct FormatCase {
    std::uint32_t type_id;
    bool nullable;
    std::string format;
    std::vector<std::string> children;   // "name:format"
    bool field_nullable;
};

class ArrowFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ArrowFormats, ColumnTypeMapsToItsArrowFormat) {
    const FormatCase& fc = GetParam();
    Rows rows = Rows::make(row_type({{"c", fc.type_id, fc.nullable}}));
    auto ex = export_rows(rows);
    ASSERT_EQ(ex->schema.n_children, 1);
    EXPECT_STREQ(ex->schema.format, "+s");
    const ArrowSchema* f = ex->schema.children[0];
    EXPECT_STREQ(f->name, "c");
    EXPECT_EQ(f->format, fc.format);
    EXPECT_EQ((f->flags & ARROW_FLAG_NULLABLE) != 0, fc.field_nullable);
    ASSERT_EQ(f->n_children, static_cast<std::int64_t>(fc.children.size()));
    for (std::size_t h = 0; h < fc.children.size(); ++h) {
        EXPECT_EQ(std::string(f->children[h]->name) + ":" + f->children[h]->format, fc.children[h]);
    }
    EXPECT_EQ(ex->array.length, 0);
    EXPECT_EQ(ex->array.n_children, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Types, ArrowFormats,
    ::testing::Values(FormatCase{kBool, false, "b", {}, false}, FormatCase{kI8, true, "c", {}, true},
                      FormatCase{kU16, false, "S", {}, false}, FormatCase{kI32, false, "i", {}, false},
                      FormatCase{kU64, false, "L", {}, false}, FormatCase{kF32, false, "f", {}, false},
                      FormatCase{kF64, false, "g", {}, false}, FormatCase{kTs, false, "tsu:UTC", {}, true},
                      FormatCase{kTp, false, "g", {}, false}, FormatCase{kEpoch, false, "tss:UTC", {}, false},
                      FormatCase{kText, true, "u", {}, true}, FormatCase{kBlob, false, "z", {}, false},
                      FormatCase{kLine, false, "z", {}, false},
                      FormatCase{kI8Range, true, "+s", {"lower:c", "upper:c"}, true},
                      FormatCase{kI32Change, false, "+s", {"old:i", "new:i"}, false},
                      FormatCase{kTsRange, false, "+s", {"lower:tsu:UTC", "upper:tsu:UTC"}, false},
                      FormatCase{kEpochRange, false, "+s", {"lower:tss:UTC", "upper:tss:UTC"}, false},
                      FormatCase{kPoint, false, "+s", {"x:g", "y:g"}, false}));

// ---- values ------------------------------------------------------------------------

TEST(ArrowExport, FixedColumnsAndValidity) {
    Rows rows = Rows::make(row_type({{"a", kI64}, {"b", kI32, true}, {"c", kBool}, {"d", kF32}}));
    const int n = 1000;   // several blocks
    for (int i = 0; i < n; ++i) {
        add_row(rows, {fixed<std::int64_t>(-i * 1000003LL), i % 3 == 0 ? null() : fixed<std::int32_t>(i),
                       fixed<std::uint8_t>(i % 2 ? 7 : 0), fixed<float>(i * 0.5f)});
    }
    auto ex = export_rows(rows);
    const ArrowArray& top = ex->array;
    ASSERT_EQ(top.length, n);
    EXPECT_EQ(top.null_count, 0);
    EXPECT_EQ(top.buffers[0], nullptr);
    const ArrowArray* a = top.children[0];
    const ArrowArray* b = top.children[1];
    const ArrowArray* c = top.children[2];
    const ArrowArray* d = top.children[3];
    EXPECT_EQ(a->buffers[0], nullptr);
    EXPECT_EQ(a->null_count, 0);
    EXPECT_EQ(b->null_count, (n + 2) / 3);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(at<std::int64_t>(a, i), -i * 1000003LL);
        EXPECT_EQ(bit(b->buffers[0], i), i % 3 != 0);
        if (i % 3 != 0) {
            EXPECT_EQ(at<std::int32_t>(b, i), i);
        }
        EXPECT_EQ(bit(c->buffers[1], i), i % 2 == 1);
        EXPECT_EQ(at<float>(d, i), i * 0.5f);
    }
    for (const ArrowArray* x : {a, b, c, d}) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(x->buffers[1]) % 64, 0u);
    }
}

TEST(ArrowExport, TimestampsBecomeMicrosecondsAndNonFiniteBecomeNull) {
    Rows rows = Rows::make(row_type({{"t", kTs}, {"e", kEpoch}, {"r", kTsRange, true}}));
    const double inf = std::numeric_limits<double>::infinity();
    add_row(rows, {fixed(1.5), fixed<std::uint32_t>(86400), pair(0.000001, -2.25)});
    add_row(rows, {fixed(inf), fixed<std::uint32_t>(4294967295u), null()});
    add_row(rows, {fixed(std::nan("")), fixed<std::uint32_t>(0), pair(-inf, 1e300)});
    auto ex = export_rows(rows);
    const ArrowArray* t = ex->array.children[0];
    const ArrowArray* e = ex->array.children[1];
    const ArrowArray* r = ex->array.children[2];
    EXPECT_EQ(at<std::int64_t>(t, 0), 1500000);
    EXPECT_EQ(t->null_count, 2);
    EXPECT_TRUE(bit(t->buffers[0], 0));
    EXPECT_FALSE(bit(t->buffers[0], 1));
    EXPECT_EQ(at<std::int64_t>(e, 0), 86400);
    EXPECT_EQ(at<std::int64_t>(e, 1), 4294967295LL);
    EXPECT_EQ(r->null_count, 1);
    EXPECT_FALSE(bit(r->buffers[0], 1));
    EXPECT_EQ(at<std::int64_t>(r->children[0], 0), 1);
    EXPECT_EQ(at<std::int64_t>(r->children[1], 0), -2250000);
    EXPECT_FALSE(bit(r->children[0]->buffers[0], 2));
    EXPECT_FALSE(bit(r->children[1]->buffers[0], 2));
}

// A leaf gets its bitmap at its first null, which may come blocks of rows later:
// every row before it must still read as valid.
class ArrowFirstNull : public ::testing::TestWithParam<int> {};

TEST_P(ArrowFirstNull, BitmapOnlyOnceANullOccurs) {
    const int first_null = GetParam();   // -1: no null at all
    const int n = 1000;
    Rows rows = Rows::make(row_type({{"q", kI32, true}, {"t", kTs}}));
    const double inf = std::numeric_limits<double>::infinity();
    for (int i = 0; i < n; ++i) {
        const bool is_null = first_null >= 0 && i >= first_null && (i - first_null) % 7 == 0;
        add_row(rows, {is_null ? null() : fixed<std::int32_t>(i), fixed(is_null ? inf : i * 0.5)});
    }
    auto ex = export_rows(rows);
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const ArrowArray* a = ex->array.children[c];
        if (first_null < 0) {
            EXPECT_EQ(a->buffers[0], nullptr);
            EXPECT_EQ(a->null_count, 0);
            continue;
        }
        ASSERT_NE(a->buffers[0], nullptr);
        EXPECT_EQ(a->null_count, (n - 1 - first_null) / 7 + 1);
        for (int i = 0; i < n; ++i) {
            const bool is_null = i >= first_null && (i - first_null) % 7 == 0;
            ASSERT_EQ(bit(a->buffers[0], static_cast<std::size_t>(i)), !is_null) << i;
        }
    }
    EXPECT_EQ(at<std::int32_t>(ex->array.children[0], 999), first_null >= 0 && (999 - first_null) % 7 == 0 ? 0 : 999);
}

INSTANTIATE_TEST_SUITE_P(Rows, ArrowFirstNull, ::testing::Values(-1, 0, 5, 255, 256, 700, 999));

TEST(ArrowExport, PairsBecomeStructsOfTwoChildren) {
    Rows rows = Rows::make(row_type({{"r", kF64Range}, {"c", kI32Change, true}, {"p", kPoint}}));
    add_row(rows, {pair(1.0, 2.0), pair<std::int32_t>(-1, 5), pair(3.5, -4.5)});
    add_row(rows, {pair(7.0, 8.0), null(), pair(0.0, 1.0)});
    auto ex = export_rows(rows);
    const ArrowArray* r = ex->array.children[0];
    const ArrowArray* c = ex->array.children[1];
    const ArrowArray* p = ex->array.children[2];
    ASSERT_EQ(r->n_children, 2);
    EXPECT_EQ(at<double>(r->children[0], 1), 7.0);
    EXPECT_EQ(at<double>(r->children[1], 1), 8.0);
    EXPECT_EQ(at<std::int32_t>(c->children[0], 0), -1);
    EXPECT_EQ(at<std::int32_t>(c->children[1], 0), 5);
    EXPECT_EQ(c->null_count, 1);
    EXPECT_EQ(p->children[0]->length, 2);
    EXPECT_EQ(at<double>(p->children[0], 0), 3.5);
    EXPECT_EQ(at<double>(p->children[1], 0), -4.5);
}

TEST(ArrowExport, VariableLengthValuesAreCopiedBehindOffsets) {
    Rows rows = Rows::make(row_type({{"id", kI32}, {"t", kText, true}, {"b", kBlob}}));
    add_row(rows, {fixed<std::int32_t>(1), var("héllo"), var(std::string("\0x", 2))});
    add_row(rows, {fixed<std::int32_t>(2), null(), var("")});
    add_row(rows, {fixed<std::int32_t>(3), var(""), var("zz")});
    auto ex = export_rows(rows);
    const ArrowArray* t = ex->array.children[1];
    const ArrowArray* b = ex->array.children[2];
    ASSERT_EQ(t->n_buffers, 3);
    EXPECT_EQ(str_at(t, 0), "héllo");
    EXPECT_EQ(str_at(t, 1), "");
    EXPECT_FALSE(bit(t->buffers[0], 1));
    EXPECT_TRUE(bit(t->buffers[0], 2));
    EXPECT_EQ(t->null_count, 1);
    EXPECT_EQ(str_at(b, 0), std::string("\0x", 2));
    EXPECT_EQ(str_at(b, 2), "zz");
    EXPECT_EQ(at<std::int32_t>(ex->array.children[0], 2), 3);
}

TEST(ArrowExport, LargePlanUses64BitOffsets) {
    // A stream whose other result needs 64-bit offsets makes every batch use them.
    Rows rows = Rows::make(row_type({{"t", kText, true}, {"b", kBlob}}));
    add_row(rows, {var("abc"), var("xy")});
    add_row(rows, {null(), var("")});
    auto plan = arrow_plan(rows);
    ASSERT_TRUE(plan.ok());
    ArrowPlan large = plan.value();
    large.merge(ArrowPlan{{true, true}, {false, false}, {}, nullptr});
    ArrowSchema schema{};
    ArrowArray array{};
    export_arrow_schema(rows.rtype(), large, &schema);
    ASSERT_TRUE(export_arrow_array(rows, large, &array).ok());
    EXPECT_STREQ(schema.children[0]->format, "U");
    EXPECT_STREQ(schema.children[1]->format, "Z");
    const auto* offs = static_cast<const std::int64_t*>(array.children[0]->buffers[1]);
    EXPECT_EQ(offs[0], 0);
    EXPECT_EQ(offs[1], 3);
    EXPECT_EQ(offs[2], 3);
    const auto* boffs = static_cast<const std::int64_t*>(array.children[1]->buffers[1]);
    EXPECT_EQ(std::string(static_cast<const char*>(array.children[1]->buffers[2]) + boffs[0], boffs[1] - boffs[0]),
              "xy");
    array.release(&array);
    schema.release(&schema);
}

TEST(ArrowExport, RowsOverSeveralBuffers) {
    Rows rows = Rows::make(row_type({{"n", kI32}, {"t", kText}}), 64);
    for (int i = 0; i < 40; ++i) add_row(rows, {fixed<std::int32_t>(i), var(std::string(i % 7, 'a' + i % 26))});
    ASSERT_GT(rows.buffers().size(), 1u);
    auto ex = export_rows(rows);
    ASSERT_EQ(ex->array.length, 40);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(at<std::int32_t>(ex->array.children[0], i), i);
        EXPECT_EQ(str_at(ex->array.children[1], i), std::string(i % 7, 'a' + i % 26));
    }
}

// ---- failures ----------------------------------------------------------------------

TEST(ArrowExport, InvalidTextFailsWithTheDecodersMessageAndLeavesNothing) {
    Rows rows = Rows::make(row_type({{"t", kText}}));
    add_row(rows, {var("ok")});
    add_row(rows, {var("a\xC3")});
    const std::size_t before = arrow_live_exports();
    auto plan = arrow_plan(rows);
    ASSERT_TRUE(plan.ok());
    ArrowArray out{};
    auto r = export_arrow_array(rows, plan.value(), &out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ArrowExportError::Kind::BadText);
    EXPECT_EQ(r.error().message, "incomplete utf-8 byte sequence from index 1");
    EXPECT_EQ(out.release, nullptr);
    EXPECT_EQ(arrow_live_exports(), before);
}

TEST(ArrowExport, FirstInvalidTextInRowOrderIsReported) {
    Rows rows = Rows::make(row_type({{"a", kText}, {"b", kText}}));
    for (int i = 0; i < 600; ++i) add_row(rows, {var("ok"), var("fine")});   // past the first block
    add_row(rows, {var("\xC3\xA9"), var("a\xC3")});   // row 600: b is cut short
    add_row(rows, {var("\xFF"), var("x")});             // row 601: a is invalid
    auto plan = arrow_plan(rows);
    ASSERT_TRUE(plan.ok());
    ArrowArray out{};
    auto r = export_arrow_array(rows, plan.value(), &out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "incomplete utf-8 byte sequence from index 1");
}

TEST(ArrowExport, ValueOutsideItsRowIsRefused) {
    Rows rows = Rows::make(row_type({{"b", kBlob}}));
    auto part = rows.push_part(8);
    const std::uint32_t start = 4, len = 100;
    std::memcpy(part.data(), &start, 4);
    std::memcpy(part.data() + 4, &len, 4);
    auto plan = arrow_plan(rows);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().kind, ArrowExportError::Kind::BadRow);
    EXPECT_NE(plan.error().message.find("malformed row"), std::string::npos);
}

// ---- ownership -----------------------------------------------------------------------

TEST(ArrowRelease, EveryStructureIsFreedByItsReleaseExactlyOnce) {
    Rows rows = Rows::make(row_type({{"r", kI8Range, true}, {"t", kText}}));
    add_row(rows, {pair<std::int8_t>(1, 2), var("x")});
    const std::size_t before = arrow_live_exports();
    {
        auto ex = export_rows(rows);
        EXPECT_GT(arrow_live_exports(), before);
        ex->array.release(&ex->array);
        EXPECT_EQ(ex->array.release, nullptr);
        ex->schema.release(&ex->schema);
        EXPECT_EQ(ex->schema.release, nullptr);
        EXPECT_EQ(arrow_live_exports(), before);
    }
    EXPECT_EQ(arrow_live_exports(), before);
}

TEST(ArrowRelease, ChildMovedOutOutlivesItsParent) {
    Rows rows = Rows::make(row_type({{"r", kI8Range}, {"t", kText}}));
    add_row(rows, {pair<std::int8_t>(1, 2), var("kept")});
    const std::size_t before = arrow_live_exports();
    auto ex = export_rows(rows);
    // Move child 1 out, as a consumer may, then release the parent.
    ArrowArray child = *ex->array.children[1];
    ex->array.children[1]->release = nullptr;
    ex->array.release(&ex->array);
    EXPECT_EQ(str_at(&child, 0), "kept");
    child.release(&child);
    ex->schema.release(&ex->schema);
    EXPECT_EQ(arrow_live_exports(), before);
}

// ---- streams -----------------------------------------------------------------------

std::shared_ptr<const Rows> text_rows(std::vector<std::string> values, bool nullable) {
    auto rows = std::make_shared<Rows>(Rows::make(row_type({{"t", kText, nullable}})));
    for (auto& v : values) add_row(*rows, {var(v)});
    return rows;
}

TEST(ArrowStream, OneBatchPerResultThenEnd) {
    const std::size_t before = arrow_live_exports();
    ArrowArrayStream stream{};
    auto r = export_arrow_stream({text_rows({"a", "b"}, false), text_rows({"c"}, true)}, &stream);
    ASSERT_TRUE(r.ok());
    ArrowSchema schema{};
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    EXPECT_TRUE(schema.children[0]->flags & ARROW_FLAG_NULLABLE);   // nullable in one result
    schema.release(&schema);
    std::vector<std::string> seen;
    for (;;) {
        ArrowArray batch{};
        ASSERT_EQ(stream.get_next(&stream, &batch), 0);
        if (batch.release == nullptr) break;
        for (std::int64_t i = 0; i < batch.length; ++i) seen.push_back(str_at(batch.children[0], i));
        batch.release(&batch);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    stream.release(&stream);
    EXPECT_EQ(stream.release, nullptr);
    EXPECT_EQ(arrow_live_exports(), before);
}

TEST(ArrowStream, ReleasedHalfWayFreesEverything) {
    const std::size_t before = arrow_live_exports();
    ArrowArrayStream stream{};
    ASSERT_TRUE(export_arrow_stream({text_rows({"a"}, false), text_rows({"b"}, false)}, &stream).ok());
    ArrowArray batch{};
    ASSERT_EQ(stream.get_next(&stream, &batch), 0);
    stream.release(&stream);   // the batch stays valid
    EXPECT_EQ(str_at(batch.children[0], 0), "a");
    batch.release(&batch);
    EXPECT_EQ(arrow_live_exports(), before);
}

TEST(ArrowStream, RefusesResultsWithDifferentColumnsOrNone) {
    auto other = std::make_shared<Rows>(Rows::make(row_type({{"n", kI32}})));
    ArrowArrayStream stream{};
    auto r = export_arrow_stream({text_rows({"a"}, false), other}, &stream);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ArrowExportError::Kind::Mismatch);
    EXPECT_EQ(stream.release, nullptr);
    auto none = export_arrow_stream({}, &stream);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, ArrowExportError::Kind::NoResults);
}

TEST(ArrowStream, BadBatchReportsItsErrorThroughTheStream) {
    ArrowArrayStream stream{};
    ASSERT_TRUE(export_arrow_stream({text_rows({"a"}, false), text_rows({"\xFF"}, false)}, &stream).ok());
    ArrowArray batch{};
    ASSERT_EQ(stream.get_next(&stream, &batch), 0);
    batch.release(&batch);
    EXPECT_NE(stream.get_next(&stream, &batch), 0);
    EXPECT_STREQ(stream.get_last_error(&stream), "invalid utf-8 sequence of 1 bytes from index 0");
    stream.release(&stream);
}

}  // namespace
