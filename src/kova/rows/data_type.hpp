#pragma once
// Column data types: what a column means (LogicalType), the scalar elements inside it,
// and how one value is stored inside a binary row (PhysicalType).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kova::rows {

enum class ScalarKind : std::uint8_t { Bool, Int, Uint, Float, Timestamp, TimePoint };

// A scalar element type. `floating` only matters for the two time kinds. The factories
// check the width and throw std::invalid_argument on a programming error.
struct ScalarType {
    ScalarKind kind = ScalarKind::Bool;
    std::uint8_t width = 8;
    bool floating = false;

    static ScalarType make_bool();
    static ScalarType make_int(std::uint8_t width);     // 8, 16, 32, 64
    static ScalarType make_uint(std::uint8_t width);    // 8, 16, 32, 64
    static ScalarType make_float(std::uint8_t width);   // 32, 64
    static ScalarType make_timestamp(std::uint8_t width, bool floating);
    static ScalarType make_time_point(std::uint8_t width, bool floating);

    std::string name() const;   // "bool", "i32", "u8", "f64", "epoch", "ts", "tp"
    bool is_numeric() const { return kind == ScalarKind::Int || kind == ScalarKind::Uint || kind == ScalarKind::Float; }
    bool is_timestamp() const { return kind == ScalarKind::Timestamp; }

    friend bool operator==(const ScalarType&, const ScalarType&) = default;
};

enum class GeometryKind : std::uint8_t { Point, Line, Polygon, MPoint, MLine, MPolygon };

const char* geometry_name(GeometryKind kind);   // "point", "line", ... "mpolygon"

class LogicalType {
public:
    enum class Kind : std::uint8_t {
        Scalar, Text, Blob, Change, Range, Multirange, Array, AnyGeometry, AnyGeography, Geometric, Geographic
    };

    static LogicalType make_scalar(ScalarType s);
    static LogicalType make_text();
    static LogicalType make_blob();
    static LogicalType make_change(ScalarType s);           // numeric scalars only
    static LogicalType make_change(const LogicalType& t);   // a Scalar of a numeric scalar ("not a scalar!")
    static LogicalType make_range(ScalarType s);            // numeric or Timestamp
    static LogicalType make_multirange(ScalarType s);
    static LogicalType make_array(LogicalType element);
    static LogicalType make_any_geometry();
    static LogicalType make_any_geography();
    static LogicalType make_geometric(GeometryKind g);
    static LogicalType make_geographic(GeometryKind g);

    LogicalType(const LogicalType& other);
    LogicalType(LogicalType&&) noexcept = default;
    LogicalType& operator=(const LogicalType& other);
    LogicalType& operator=(LogicalType&&) noexcept = default;
    ~LogicalType() = default;

    Kind kind() const { return kind_; }
    // The scalar of Scalar, Change, Range and Multirange.
    const ScalarType& scalar() const { return scalar_; }
    // The geometry kind of Geometric and Geographic.
    GeometryKind geometry() const { return geometry_; }
    // The element of Array; only valid for kind() == Array.
    const LogicalType& element() const { return *element_; }

    std::string name() const;   // "i32", "text", "i32change", "tsrange", "gpolygon", "i32[][]"
    bool is_varlen() const { return kind_ != Kind::Scalar && kind_ != Kind::Change && kind_ != Kind::Range; }

    friend bool operator==(const LogicalType& a, const LogicalType& b);

private:
    explicit LogicalType(Kind k) : kind_(k) {}

    Kind kind_;
    GeometryKind geometry_ = GeometryKind::Point;
    ScalarType scalar_{};
    std::unique_ptr<LogicalType> element_;
};

struct PhysicalType {
    enum class Kind : std::uint8_t { Bool, VarLen, Int, Uint, Float, IntPair, UintPair, FloatPair };
    Kind kind = Kind::Bool;
    std::uint8_t width = 8;   // bits of one element; 8 for Bool, unused (0) for VarLen

    // Bytes in the row: 1 for Bool, 8 for a VarLen slot, width/8, or twice that for pairs.
    std::uint16_t size() const;

    friend bool operator==(const PhysicalType&, const PhysicalType&) = default;
};

PhysicalType physical_type(const LogicalType& type);

// The wire's column type ids; nullopt for an id the protocol does not define.
std::optional<LogicalType> type_from_id(std::uint32_t id);

}  // namespace kova::rows
