#include "kova/rows/row_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kova::rows;

ColumnSpec col(std::string name, std::uint32_t type_id, bool nullable = false) {
    return ColumnSpec{std::move(name), *type_from_id(type_id), nullable};
}

constexpr std::uint32_t BOOL = 0, U8 = 2, I32 = 5, I64 = 7, F64RANGE = 21, POINT = 81, TEXT = 100;

struct LayoutCase {
    const char* name;
    std::vector<ColumnSpec> columns;
    std::vector<int> offsets;
    std::vector<int> sizes;
    int row_size;
    std::size_t unaligned_size;
    bool any_nullable;
    bool is_varlen;
    std::string text;
};

TEST(RowType, Layouts) {
    std::vector<ColumnSpec> nine_bools;
    for (int c = 0; c < 9; ++c) nine_bools.push_back(col("b" + std::to_string(c), BOOL, c == 8));
    const std::vector<LayoutCase> cases = {
        {"three nullable i32", {col("a", I32, true), col("b", I32, true), col("c", I32, true)}, {0, 4, 8}, {4, 4, 4},
         16, 12, true, false, "record@4(a i32?, b i32?, c i32?)"},
        {"nine bools, last nullable", nine_bools, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 12, 9,
         true, false,
         "record@4(b0 bool, b1 bool, b2 bool, b3 bool, b4 bool, b5 bool, b6 bool, b7 bool, b8 bool?)"},
        {"one u8", {col("x", U8)}, {0}, {1}, 4, 1, false, false, "record@4(x u8)"},
        {"i64 f64range text", {col("id", I64), col("r", F64RANGE), col("t", TEXT)}, {0, 8, 24}, {8, 16, 8}, 32, 32,
         false, true, "record@4(id i64, r f64range, t text)"},
        {"point", {col("pos", POINT)}, {0}, {16}, 16, 16, false, true, "record@4(pos point)"},
        {"no columns", {}, {}, {}, 0, 0, false, false, "record@4()"},
        {"display example", {col("id", I64), col("label", TEXT, true), col("pos", POINT)}, {0, 8, 16}, {8, 8, 16},
         36, 32, true, true, "record@4(id i64, label text?, pos point)"},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto rt = RowType::build("record", c.columns);
        ASSERT_TRUE(rt.ok());
        ASSERT_EQ(rt->size(), c.offsets.size());
        for (std::size_t i = 0; i < c.offsets.size(); ++i) {
            EXPECT_EQ(rt->columns()[i].offset, c.offsets[i]) << "column " << i;
            EXPECT_EQ(rt->columns()[i].size, c.sizes[i]) << "column " << i;
            EXPECT_EQ(rt->columns()[i].name, c.columns[i].name);
            EXPECT_EQ(rt->columns()[i].nullable, c.columns[i].nullable);
        }
        EXPECT_EQ(rt->row_size(), c.row_size);
        EXPECT_EQ(rt->unaligned_size(), c.unaligned_size);
        EXPECT_EQ(rt->any_nullable(), c.any_nullable);
        EXPECT_EQ(rt->is_varlen(), c.is_varlen);
        EXPECT_EQ(rt->alignment(), 4);
        EXPECT_EQ(rt->text(), c.text);
    }
}

TEST(RowType, NullBitmapIsWrittenBackwards) {
    std::vector<ColumnSpec> nine_bools;
    for (int c = 0; c < 9; ++c) nine_bools.push_back(col("b", BOOL, c == 8));
    auto rt = RowType::build("record", nine_bools);
    ASSERT_TRUE(rt.ok());
    for (std::size_t c = 0; c < 8; ++c) {
        EXPECT_EQ(rt->null_byte(c), 11u);
        EXPECT_EQ(RowType::null_mask(c), 1u << c);
    }
    EXPECT_EQ(rt->null_byte(8), 10u);
    EXPECT_EQ(RowType::null_mask(8), 1u);
}

TEST(RowType, ColumnLimit) {
    std::vector<ColumnSpec> cols(1024, col("c", BOOL));
    auto ok = RowType::build("record", cols);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->size(), 1024u);
    EXPECT_EQ(ok->row_size(), 1024);

    cols.push_back(col("c", BOOL));
    auto refused = RowType::build("record", cols);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, RowTypeError::Kind::TooManyColumns);
    EXPECT_EQ(refused.error().text(), "too many columns: 1025 (at most 1024)");
}

TEST(RowType, RowTooLargeNamesTheLimit) {
    // Received column types cannot reach the limit (1024 columns of at most 16 bytes).
    EXPECT_EQ((RowTypeError{RowTypeError::Kind::RowTooLarge, 65536, kMaxRowSize}).text(),
              "row too large: 65536 bytes (at most 65535)");
}

TEST(RowType, AlignmentOneHasNoPadding) {
    auto rt = RowType::build("record", {col("a", I32), col("b", U8)}, 1);
    ASSERT_TRUE(rt.ok());
    EXPECT_EQ(rt->row_size(), 5);
    EXPECT_EQ(rt->unaligned_size(), 5u);
    EXPECT_EQ(rt->text(), "record@1(a i32, b u8)");
}

TEST(RowType, CopiesAreIndependentAndRenamingKeepsLayout) {
    auto rt = RowType::build("record", {col("id", I64), col("label", TEXT, true)});
    ASSERT_TRUE(rt.ok());
    RowType copy = *rt;
    copy.set_name("q1");
    EXPECT_EQ(copy.text(), "q1@4(id i64, label text?)");
    EXPECT_EQ(rt->text(), "record@4(id i64, label text?)");
    EXPECT_EQ(copy.row_size(), rt->row_size());
}

}  // namespace
