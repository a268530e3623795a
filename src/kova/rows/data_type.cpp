#include "kova/rows/data_type.hpp"

#include <stdexcept>

namespace kova::rows {

namespace {

bool is_int_width(std::uint8_t w) { return w == 8 || w == 16 || w == 32 || w == 64; }
bool is_float_width(std::uint8_t w) { return w == 32 || w == 64; }

void check_int_width(std::uint8_t w) {
    if (!is_int_width(w)) throw std::invalid_argument("integer width must be a power of two from 8 to 64");
}
void check_float_width(std::uint8_t w) {
    if (!is_float_width(w)) throw std::invalid_argument("floating width must be a power of two from 32 to 64");
}

ScalarType time_scalar(ScalarKind kind, std::uint8_t width, bool floating) {
    if (floating) {
        check_float_width(width);
    } else {
        check_int_width(width);
    }
    return ScalarType{kind, width, floating};
}

}  // namespace

ScalarType ScalarType::make_bool() { return ScalarType{ScalarKind::Bool, 8, false}; }
ScalarType ScalarType::make_int(std::uint8_t width) {
    check_int_width(width);
    return ScalarType{ScalarKind::Int, width, false};
}
ScalarType ScalarType::make_uint(std::uint8_t width) {
    check_int_width(width);
    return ScalarType{ScalarKind::Uint, width, false};
}
ScalarType ScalarType::make_float(std::uint8_t width) {
    check_float_width(width);
    return ScalarType{ScalarKind::Float, width, false};
}
ScalarType ScalarType::make_timestamp(std::uint8_t width, bool floating) {
    return time_scalar(ScalarKind::Timestamp, width, floating);
}
ScalarType ScalarType::make_time_point(std::uint8_t width, bool floating) {
    return time_scalar(ScalarKind::TimePoint, width, floating);
}

std::string ScalarType::name() const {
    switch (kind) {
        case ScalarKind::Bool: return "bool";
        case ScalarKind::Int: return "i" + std::to_string(width);
        case ScalarKind::Uint: return "u" + std::to_string(width);
        case ScalarKind::Float: return "f" + std::to_string(width);
        case ScalarKind::Timestamp: return floating ? "ts" : "epoch";
        case ScalarKind::TimePoint: return "tp";
    }
    return "?";
}

const char* geometry_name(GeometryKind kind) {
    switch (kind) {
        case GeometryKind::Point: return "point";
        case GeometryKind::Line: return "line";
        case GeometryKind::Polygon: return "polygon";
        case GeometryKind::MPoint: return "mpoint";
        case GeometryKind::MLine: return "mline";
        case GeometryKind::MPolygon: return "mpolygon";
    }
    return "?";
}

LogicalType LogicalType::make_scalar(ScalarType s) {
    LogicalType t(Kind::Scalar);
    t.scalar_ = s;
    return t;
}
LogicalType LogicalType::make_text() { return LogicalType(Kind::Text); }
LogicalType LogicalType::make_blob() { return LogicalType(Kind::Blob); }

LogicalType LogicalType::make_change(ScalarType s) {
    if (!s.is_numeric()) throw std::invalid_argument("a change needs a numeric scalar");
    LogicalType t(Kind::Change);
    t.scalar_ = s;
    return t;
}

LogicalType LogicalType::make_change(const LogicalType& type) {
    if (type.kind_ != Kind::Scalar) throw std::invalid_argument("not a scalar!");
    return make_change(type.scalar_);
}

LogicalType LogicalType::make_range(ScalarType s) {
    if (!s.is_numeric() && !s.is_timestamp()) throw std::invalid_argument("a range needs a numeric or timestamp scalar");
    LogicalType t(Kind::Range);
    t.scalar_ = s;
    return t;
}

LogicalType LogicalType::make_multirange(ScalarType s) {
    LogicalType t(Kind::Multirange);
    t.scalar_ = s;
    return t;
}

LogicalType LogicalType::make_array(LogicalType element) {
    LogicalType t(Kind::Array);
    t.element_ = std::make_unique<LogicalType>(std::move(element));
    return t;
}

LogicalType LogicalType::make_any_geometry() { return LogicalType(Kind::AnyGeometry); }
LogicalType LogicalType::make_any_geography() { return LogicalType(Kind::AnyGeography); }

LogicalType LogicalType::make_geometric(GeometryKind g) {
    LogicalType t(Kind::Geometric);
    t.geometry_ = g;
    return t;
}

LogicalType LogicalType::make_geographic(GeometryKind g) {
    LogicalType t(Kind::Geographic);
    t.geometry_ = g;
    return t;
}

LogicalType::LogicalType(const LogicalType& other)
    : kind_(other.kind_),
      geometry_(other.geometry_),
      scalar_(other.scalar_),
      element_(other.element_ ? std::make_unique<LogicalType>(*other.element_) : nullptr) {}

LogicalType& LogicalType::operator=(const LogicalType& other) {
    if (this != &other) *this = LogicalType(other);
    return *this;
}

bool operator==(const LogicalType& a, const LogicalType& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case LogicalType::Kind::Scalar:
        case LogicalType::Kind::Change:
        case LogicalType::Kind::Range:
        case LogicalType::Kind::Multirange:
            return a.scalar_ == b.scalar_;
        case LogicalType::Kind::Geometric:
        case LogicalType::Kind::Geographic:
            return a.geometry_ == b.geometry_;
        case LogicalType::Kind::Array:
            return *a.element_ == *b.element_;
        default:
            return true;
    }
}

std::string LogicalType::name() const {
    switch (kind_) {
        case Kind::Scalar: return scalar_.name();
        case Kind::Text: return "text";
        case Kind::Blob: return "blob";
        case Kind::Change: return scalar_.name() + "change";
        case Kind::Range: return scalar_.name() + "range";
        case Kind::Multirange: return scalar_.name() + "multirange";
        case Kind::Array: return element_->name() + "[]";
        case Kind::AnyGeometry: return "geometry";
        case Kind::AnyGeography: return "geography";
        case Kind::Geometric: return geometry_name(geometry_);
        case Kind::Geographic: return std::string("g") + geometry_name(geometry_);
    }
    return "?";
}

std::uint16_t PhysicalType::size() const {
    switch (kind) {
        case Kind::Bool: return 1;
        case Kind::VarLen: return 8;
        case Kind::Int:
        case Kind::Uint:
        case Kind::Float: return static_cast<std::uint16_t>(width / 8);
        case Kind::IntPair:
        case Kind::UintPair:
        case Kind::FloatPair: return static_cast<std::uint16_t>(width / 4);
    }
    return 0;
}

namespace {

using PK = PhysicalType::Kind;

// Physical form of a scalar element; `pair` for changes and ranges.
PhysicalType scalar_physical(const ScalarType& s, bool pair) {
    PK single;
    switch (s.kind) {
        case ScalarKind::Bool: return PhysicalType{PK::Bool, 8};
        case ScalarKind::Int: single = PK::Int; break;
        case ScalarKind::Uint: single = PK::Uint; break;
        case ScalarKind::Float: single = PK::Float; break;
        case ScalarKind::Timestamp: single = s.floating ? PK::Float : PK::Uint; break;
        case ScalarKind::TimePoint: single = s.floating ? PK::Float : PK::Int; break;
        default: single = PK::Int; break;
    }
    if (pair) {
        single = single == PK::Int ? PK::IntPair : single == PK::Uint ? PK::UintPair : PK::FloatPair;
    }
    return PhysicalType{single, s.width};
}

}  // namespace

PhysicalType physical_type(const LogicalType& type) {
    using K = LogicalType::Kind;
    switch (type.kind()) {
        case K::Scalar: return scalar_physical(type.scalar(), false);
        case K::Change:
        case K::Range: return scalar_physical(type.scalar(), true);
        case K::Geometric:
        case K::Geographic:
            if (type.geometry() == GeometryKind::Point) return PhysicalType{PK::FloatPair, 64};
            return PhysicalType{PK::VarLen, 0};
        default: return PhysicalType{PK::VarLen, 0};
    }
}

std::optional<LogicalType> type_from_id(std::uint32_t id) {
    // Base scalars 1..10 in id order; ranges are base + 11, changes base + 41.
    auto base = [](std::uint32_t b) -> ScalarType {
        switch (b) {
            case 1: return ScalarType::make_int(8);
            case 2: return ScalarType::make_uint(8);
            case 3: return ScalarType::make_int(16);
            case 4: return ScalarType::make_uint(16);
            case 5: return ScalarType::make_int(32);
            case 6: return ScalarType::make_uint(32);
            case 7: return ScalarType::make_int(64);
            case 8: return ScalarType::make_uint(64);
            case 9: return ScalarType::make_float(32);
            default: return ScalarType::make_float(64);
        }
    };
    if (id == 0) return LogicalType::make_scalar(ScalarType::make_bool());
    if (id >= 1 && id <= 10) return LogicalType::make_scalar(base(id));
    if (id >= 12 && id <= 21) return LogicalType::make_range(base(id - 11));
    if (id >= 42 && id <= 51) return LogicalType::make_change(base(id - 41));
    switch (id) {
        case 30: return LogicalType::make_scalar(ScalarType::make_timestamp(64, true));
        case 31: return LogicalType::make_scalar(ScalarType::make_time_point(64, true));
        case 32: return LogicalType::make_range(ScalarType::make_timestamp(64, true));
        case 34: return LogicalType::make_scalar(ScalarType::make_timestamp(32, false));
        case 35: return LogicalType::make_range(ScalarType::make_timestamp(32, false));
        case 100: return LogicalType::make_text();
        case 101: return LogicalType::make_blob();
        default: break;
    }
    if (id >= 81 && id <= 86) return LogicalType::make_geometric(static_cast<GeometryKind>(id - 81));
    if (id >= 91 && id <= 96) return LogicalType::make_geographic(static_cast<GeometryKind>(id - 91));
    return std::nullopt;
}

}  // namespace kova::rows
