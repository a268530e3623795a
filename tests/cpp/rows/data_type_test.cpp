#include "kova/rows/data_type.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace {

using namespace kova::rows;
using PK = PhysicalType::Kind;

struct Expected {
    std::string name;
    PK kind;
    int width;
    int size;
    bool varlen;
};

// Every id the wire defines.
const std::map<std::uint32_t, Expected>& wire_table() {
    static const std::map<std::uint32_t, Expected> table = {
        {0, {"bool", PK::Bool, 8, 1, false}},
        {1, {"i8", PK::Int, 8, 1, false}},         {2, {"u8", PK::Uint, 8, 1, false}},
        {3, {"i16", PK::Int, 16, 2, false}},       {4, {"u16", PK::Uint, 16, 2, false}},
        {5, {"i32", PK::Int, 32, 4, false}},       {6, {"u32", PK::Uint, 32, 4, false}},
        {7, {"i64", PK::Int, 64, 8, false}},       {8, {"u64", PK::Uint, 64, 8, false}},
        {9, {"f32", PK::Float, 32, 4, false}},     {10, {"f64", PK::Float, 64, 8, false}},
        {12, {"i8range", PK::IntPair, 8, 2, false}},     {13, {"u8range", PK::UintPair, 8, 2, false}},
        {14, {"i16range", PK::IntPair, 16, 4, false}},   {15, {"u16range", PK::UintPair, 16, 4, false}},
        {16, {"i32range", PK::IntPair, 32, 8, false}},   {17, {"u32range", PK::UintPair, 32, 8, false}},
        {18, {"i64range", PK::IntPair, 64, 16, false}},  {19, {"u64range", PK::UintPair, 64, 16, false}},
        {20, {"f32range", PK::FloatPair, 32, 8, false}}, {21, {"f64range", PK::FloatPair, 64, 16, false}},
        {30, {"ts", PK::Float, 64, 8, false}},
        {31, {"tp", PK::Float, 64, 8, false}},
        {32, {"tsrange", PK::FloatPair, 64, 16, false}},
        {34, {"epoch", PK::Uint, 32, 4, false}},
        {35, {"epochrange", PK::UintPair, 32, 8, false}},
        {42, {"i8change", PK::IntPair, 8, 2, false}},     {43, {"u8change", PK::UintPair, 8, 2, false}},
        {44, {"i16change", PK::IntPair, 16, 4, false}},   {45, {"u16change", PK::UintPair, 16, 4, false}},
        {46, {"i32change", PK::IntPair, 32, 8, false}},   {47, {"u32change", PK::UintPair, 32, 8, false}},
        {48, {"i64change", PK::IntPair, 64, 16, false}},  {49, {"u64change", PK::UintPair, 64, 16, false}},
        {50, {"f32change", PK::FloatPair, 32, 8, false}}, {51, {"f64change", PK::FloatPair, 64, 16, false}},
        // A point is stored as a fixed pair of floats but still counts as variable-length.
        {81, {"point", PK::FloatPair, 64, 16, true}},
        {82, {"line", PK::VarLen, 0, 8, true}},     {83, {"polygon", PK::VarLen, 0, 8, true}},
        {84, {"mpoint", PK::VarLen, 0, 8, true}},   {85, {"mline", PK::VarLen, 0, 8, true}},
        {86, {"mpolygon", PK::VarLen, 0, 8, true}},
        {91, {"gpoint", PK::FloatPair, 64, 16, true}},
        {92, {"gline", PK::VarLen, 0, 8, true}},    {93, {"gpolygon", PK::VarLen, 0, 8, true}},
        {94, {"gmpoint", PK::VarLen, 0, 8, true}},  {95, {"gmline", PK::VarLen, 0, 8, true}},
        {96, {"gmpolygon", PK::VarLen, 0, 8, true}},
        {100, {"text", PK::VarLen, 0, 8, true}},
        {101, {"blob", PK::VarLen, 0, 8, true}},
    };
    return table;
}

TEST(TypeFromId, EveryIdUpTo200AndSomeLargeOnes) {
    const auto& table = wire_table();
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = 0; id <= 200; ++id) ids.push_back(id);
    for (std::uint32_t id : {1000u, 65536u + 5u, 0xFFFFFFFFu}) ids.push_back(id);
    for (std::uint32_t id : ids) {
        SCOPED_TRACE("id " + std::to_string(id));
        auto type = type_from_id(id);
        auto it = table.find(id);
        if (it == table.end()) {
            EXPECT_FALSE(type.has_value()) << type->name();
            continue;
        }
        ASSERT_TRUE(type.has_value());
        const Expected& e = it->second;
        PhysicalType phys = physical_type(*type);
        EXPECT_EQ(type->name(), e.name);
        EXPECT_EQ(phys.kind, e.kind);
        if (e.kind != PK::VarLen) {
            EXPECT_EQ(phys.width, e.width);
        }
        EXPECT_EQ(phys.size(), e.size);
        EXPECT_EQ(type->is_varlen(), e.varlen);
    }
}

TEST(LogicalType, ModelOnlyVariants) {
    struct Case {
        LogicalType type;
        std::string name;
        PK kind;
        bool varlen;
    };
    const ScalarType i32 = ScalarType::make_int(32);
    const std::vector<Case> cases = {
        {LogicalType::make_array(LogicalType::make_scalar(i32)), "i32[]", PK::VarLen, true},
        {LogicalType::make_array(LogicalType::make_array(LogicalType::make_scalar(i32))), "i32[][]", PK::VarLen, true},
        {LogicalType::make_array(LogicalType::make_text()), "text[]", PK::VarLen, true},
        {LogicalType::make_multirange(ScalarType::make_timestamp(64, true)), "tsmultirange", PK::VarLen, true},
        {LogicalType::make_any_geometry(), "geometry", PK::VarLen, true},
        {LogicalType::make_any_geography(), "geography", PK::VarLen, true},
        {LogicalType::make_scalar(ScalarType::make_time_point(32, false)), "tp", PK::Int, false},
        {LogicalType::make_scalar(ScalarType::make_timestamp(64, false)), "epoch", PK::Uint, false},
        {LogicalType::make_range(ScalarType::make_timestamp(16, false)), "epochrange", PK::UintPair, false},
        {LogicalType::make_change(LogicalType::make_scalar(ScalarType::make_float(32))), "f32change", PK::FloatPair,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.type.name(), c.name);
        EXPECT_EQ(physical_type(c.type).kind, c.kind);
        EXPECT_EQ(c.type.is_varlen(), c.varlen);
    }
}

TEST(LogicalType, ArrayCopiesAreDeepAndIndependent) {
    LogicalType nested = LogicalType::make_array(LogicalType::make_array(LogicalType::make_blob()));
    LogicalType copy = nested;
    EXPECT_EQ(copy, nested);
    EXPECT_NE(&copy.element(), &nested.element());
    nested = LogicalType::make_text();   // the copy keeps its own element tree
    EXPECT_EQ(copy.name(), "blob[][]");
    EXPECT_NE(copy, nested);
    EXPECT_NE(LogicalType::make_array(LogicalType::make_text()), LogicalType::make_array(LogicalType::make_blob()));
}

TEST(LogicalType, InvalidConstructionsAreRefused) {
    auto message = [](auto&& make) -> std::string {
        try {
            make();
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "(no error)";
    };
    EXPECT_EQ(message([] { LogicalType::make_change(LogicalType::make_text()); }), "not a scalar!");
    EXPECT_EQ(message([] { LogicalType::make_change(ScalarType::make_bool()); }), "a change needs a numeric scalar");
    EXPECT_EQ(message([] { LogicalType::make_range(ScalarType::make_time_point(64, true)); }),
              "a range needs a numeric or timestamp scalar");
    EXPECT_EQ(message([] { LogicalType::make_range(ScalarType::make_bool()); }),
              "a range needs a numeric or timestamp scalar");
    EXPECT_EQ(message([] { ScalarType::make_int(24); }), "integer width must be a power of two from 8 to 64");
    EXPECT_EQ(message([] { ScalarType::make_uint(128); }), "integer width must be a power of two from 8 to 64");
    EXPECT_EQ(message([] { ScalarType::make_float(16); }), "floating width must be a power of two from 32 to 64");
    EXPECT_EQ(message([] { ScalarType::make_timestamp(16, true); }),
              "floating width must be a power of two from 32 to 64");
}

TEST(ScalarType, Classification) {
    EXPECT_TRUE(ScalarType::make_uint(8).is_numeric());
    EXPECT_TRUE(ScalarType::make_float(64).is_numeric());
    EXPECT_FALSE(ScalarType::make_bool().is_numeric());
    EXPECT_FALSE(ScalarType::make_timestamp(64, true).is_numeric());
    EXPECT_TRUE(ScalarType::make_timestamp(32, false).is_timestamp());
    EXPECT_FALSE(ScalarType::make_time_point(64, true).is_timestamp());
    EXPECT_LT(ScalarKind::Bool, ScalarKind::TimePoint);
}

}  // namespace
