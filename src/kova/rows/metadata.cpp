#include <charconv>
#include <cmath>

#include "kova/rows/rows.hpp"
#include "kova/util/text.hpp"

namespace kova::rows {

namespace {

// Shortest text that reads back to the same double; plain decimals with a ".0" for
// whole numbers, exponent form for very large and very small magnitudes.
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[400];
    double a = std::fabs(v);
    if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        std::string s(buf, r.ptr);
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1.5e-07" -> "1.5e-7", "1e+16" -> "1e16"
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
    auto nz = exp.find_first_not_of('0');
    exp = nz == std::string::npos ? "0" : exp.substr(nz);
    return mant + "e" + (neg ? "-" : "") + exp;
}

std::string entries_text(const Metadata& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : m.entries()) {
        if (!first) out += ", ";
        first = false;
        out += quote_debug(key);
        out += ": ";
        out += value.text();
    }
    out += '}';
    return out;
}

}  // namespace

MetadataValue MetadataValue::Int(std::int64_t v) {
    MetadataValue m(Kind::Int);
    m.i_ = v;
    return m;
}
MetadataValue MetadataValue::Uint(std::uint64_t v) {
    MetadataValue m(Kind::Uint);
    m.u_ = v;
    return m;
}
MetadataValue MetadataValue::Float(double v) {
    MetadataValue m(Kind::Float);
    m.f_ = v;
    return m;
}
MetadataValue MetadataValue::Str(std::string v) {
    MetadataValue m(Kind::Str);
    m.s_ = std::move(v);
    return m;
}
MetadataValue MetadataValue::Obj(Metadata v) {
    MetadataValue m(Kind::Obj);
    m.obj_ = std::make_unique<Metadata>(std::move(v));
    return m;
}

MetadataValue::MetadataValue(const MetadataValue& o)
    : kind_(o.kind_), i_(o.i_), u_(o.u_), f_(o.f_), s_(o.s_), obj_(o.obj_ ? std::make_unique<Metadata>(*o.obj_) : nullptr) {}
MetadataValue::MetadataValue(MetadataValue&&) noexcept = default;
MetadataValue& MetadataValue::operator=(const MetadataValue& o) {
    if (this != &o) *this = MetadataValue(o);
    return *this;
}
MetadataValue& MetadataValue::operator=(MetadataValue&&) noexcept = default;
MetadataValue::~MetadataValue() = default;

bool operator==(const MetadataValue& a, const MetadataValue& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case MetadataValue::Kind::Int: return a.i_ == b.i_;
        case MetadataValue::Kind::Uint: return a.u_ == b.u_;
        case MetadataValue::Kind::Float: return a.f_ == b.f_;
        case MetadataValue::Kind::Str: return a.s_ == b.s_;
        case MetadataValue::Kind::Obj: return *a.obj_ == *b.obj_;
    }
    return false;
}

std::string MetadataValue::text() const {
    switch (kind_) {
        case Kind::Int: return "Int(" + std::to_string(i_) + ")";
        case Kind::Uint: return "Uint(" + std::to_string(u_) + ")";
        case Kind::Float: return "Float(" + float_text(f_) + ")";
        case Kind::Str: return "Str(" + quote_debug(s_) + ")";
        case Kind::Obj: return "Obj(" + entries_text(*obj_) + ")";
    }
    return "?";
}

void Metadata::set(std::string key, MetadataValue value) { entries_.insert_or_assign(std::move(key), std::move(value)); }

const MetadataValue* Metadata::get(std::string_view key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

std::string Metadata::text() const { return "Metadata(" + entries_text(*this) + ")"; }

}  // namespace kova::rows
