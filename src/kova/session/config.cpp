#include "kova/session/config.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "kova/util/text.hpp"
#include "kova/util/u128.hpp"

namespace kova::session {

// ---- Duration -------------------------------------------------------------

std::chrono::nanoseconds Duration::to_chrono() const noexcept {
    using Rep = std::chrono::nanoseconds::rep;
    constexpr auto kMaxRep = std::numeric_limits<Rep>::max();
    constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(kMaxRep) / 1'000'000'000;
    if (secs > kMaxSecs) return std::chrono::nanoseconds(kMaxRep);
    Rep whole = static_cast<Rep>(secs) * 1'000'000'000;
    if (whole > kMaxRep - static_cast<Rep>(nanos)) return std::chrono::nanoseconds(kMaxRep);
    return std::chrono::nanoseconds(whole + static_cast<Rep>(nanos));
}

double Duration::as_secs_f64() const noexcept {
    return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
}

namespace {

// `integer` then, when `fraction` is not zero, a point and its digits without
// trailing zeros; `divisor` is the place value of the first fraction digit.
void put_decimal(std::string& out, std::uint64_t integer, std::uint32_t fraction, std::uint32_t divisor) {
    out += std::to_string(integer);
    if (fraction == 0) return;
    out += '.';
    while (fraction > 0 && divisor > 0) {
        out += static_cast<char>('0' + fraction / divisor);
        fraction %= divisor;
        divisor /= 10;
    }
}

}  // namespace

std::string Duration::text() const {
    std::string out;
    if (secs > 0) {
        put_decimal(out, secs, nanos, 100'000'000);
        out += "s";
    } else if (nanos >= 1'000'000) {
        put_decimal(out, nanos / 1'000'000, nanos % 1'000'000, 100'000);
        out += "ms";
    } else if (nanos >= 1'000) {
        put_decimal(out, nanos / 1'000, nanos % 1'000, 100);
        out += "\u00b5s";
    } else {
        out += std::to_string(nanos);
        out += "ns";
    }
    return out;
}

const char* duration_error_text(DurationError e) noexcept {
    switch (e) {
        case DurationError::Negative:
            return "cannot convert float seconds to Duration: value is negative";
        case DurationError::TooBigOrNaN:
            break;
    }
    return "cannot convert float seconds to Duration: value is either too big or NaN";
}

Result<Duration, DurationError> duration_from_secs_f64(double secs) noexcept {
    if (secs < 0.0) return fail(DurationError::Negative);
    // 2^64 and above, infinities and NaN (every comparison with NaN is false).
    if (!(secs < 18446744073709551616.0)) return fail(DurationError::TooBigOrNaN);
    if (secs == 0.0) return Duration{};

    // secs = mantissa * 2^exp exactly; split into whole seconds and a binary
    // fraction, then round the fraction to nanoseconds in integer arithmetic.
    int exp2 = 0;
    double m = std::frexp(secs, &exp2);  // secs = m * 2^exp2, 0.5 <= m < 1
    auto mantissa = static_cast<std::uint64_t>(std::ldexp(m, 53));
    int exp = exp2 - 53;
    if (exp >= 0) return Duration{mantissa << exp, 0};  // exp <= 11 since secs < 2^64

    unsigned shift = static_cast<unsigned>(-exp);
    std::uint64_t whole = shift >= 64 ? 0 : mantissa >> shift;
    if (shift >= 128) return Duration{whole, 0};  // far below half a nanosecond
    using U128 = kova::u128;
    U128 frac = shift >= 64 ? U128(mantissa) : U128(mantissa & ((std::uint64_t{1} << shift) - 1));
    // frac < 2^53, so frac * 1e9 < 2^83: no overflow.
    U128 scaled = frac * 1'000'000'000u;
    U128 ns = scaled >> shift;
    U128 rem = scaled - (ns << shift);
    U128 half = U128(1) << (shift - 1);
    if (rem > half || (rem == half && (ns & 1) != 0)) ++ns;
    if (ns >= 1'000'000'000u) {
        if (whole == std::numeric_limits<std::uint64_t>::max()) return fail(DurationError::TooBigOrNaN);
        return Duration{whole + 1, 0};
    }
    return Duration{whole, static_cast<std::uint32_t>(ns)};
}

// ---- ConfigError ------------------------------------------------------------

const char* ConfigError::message() const noexcept {
    switch (kind) {
        case Kind::MissingHosts: return "No host servers were given";
        case Kind::MissingAuth: return "No authentication method specified";
        case Kind::InvalidTls: return "Invalid TLS settings";
        case Kind::InvalidBackoffFactor: break;
    }
    return "Invalid connect backoff factor";
}

std::string ConfigError::text() const {
    if (kind == Kind::InvalidTls && !detail.empty()) return std::string(message()) + ": " + detail;
    return message();
}

const char* tls_mode_name(TlsMode mode) noexcept {
    switch (mode) {
        case TlsMode::Require: return "require";
        case TlsMode::VerifyCa: return "verify-ca";
        case TlsMode::VerifyFull: break;
    }
    return "verify-full";
}

// ---- SessionConfig ----------------------------------------------------------

Result<void, ConfigError> SessionConfig::validate() const {
    if (hosts.empty()) return fail(ConfigError{ConfigError::Kind::MissingHosts});
    if (!auth) return fail(ConfigError{ConfigError::Kind::MissingAuth});
    // A plain "less than": NaN passes here (the Python setter refuses it earlier).
    if (connect_backoff_factor < 1.0) return fail(ConfigError{ConfigError::Kind::InvalidBackoffFactor});
    if (tls && tls->cert_file.has_value() != tls->key_file.has_value())
        return fail(ConfigError{ConfigError::Kind::InvalidTls, "a client certificate needs its key file, and a key "
                                                               "file its certificate"});
    return {};
}

std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";

    // Shortest round-trip digits and decimal exponent, laid out by hand.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    (void)ec;  // 64 bytes always hold a double in scientific form
    std::string sci(buf, end);
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    auto e_pos = sci.find('e');
    int exp10 = std::stoi(sci.substr(e_pos + 1));
    std::string digits;
    for (std::size_t i = 0; i < e_pos; ++i)
        if (sci[i] != '.') digits += sci[i];

    std::string out = negative ? "-" : "";
    double mag = std::fabs(v);
    if (mag < 1e-4 || mag >= 1e16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        out += std::to_string(exp10);
        return out;
    }
    // Plain decimal: the point goes after digit number exp10 + 1.
    int point = exp10 + 1;
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
    return out;
}

std::string SessionConfig::text() const {
    std::string out = "SessionConfig { hosts: [";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i > 0) out += ", ";
        out += quote_debug(hosts[i]);
    }
    out += "], auth: ";
    if (auth) {
        const auto& basic = std::get<BasicAuth>(*auth);
        out += "Some(Basic { org: ";
        out += quote_debug(basic.org);
        out += ", user: ";
        out += quote_debug(basic.user);
        out += ", pwd: ****** })";
    } else {
        out += "None";
    }
    out += ", connect_max_retry_count: ";
    out += connect_max_retry_count ? "Some(" + std::to_string(*connect_max_retry_count) + ")" : "None";
    out += ", connect_timeout: " + connect_timeout.text();
    out += ", connect_backoff_base: " + connect_backoff_base.text();
    out += ", connect_backoff_factor: " + float_text(connect_backoff_factor);
    out += ", connect_backoff_max: " + connect_backoff_max.text();
    out += ", keepalive_timeout: " + keepalive_timeout.text();
    out += ", ping_interval: " + ping_interval.text();
    out += ", randomize_host_order: ";
    out += randomize_host_order ? "true" : "false";
    out += ", retry_queries_on_reconnect: ";
    out += retry_queries_on_reconnect ? "true" : "false";
    if (tls) {
        auto file = [](const std::optional<std::string>& f) { return f ? "Some(" + quote_debug(*f) + ")" : "None"; };
        out += ", tls: Some(Tls { mode: ";
        out += tls_mode_name(tls->mode);
        out += ", ca_file: " + file(tls->ca_file);
        out += ", cert_file: " + file(tls->cert_file);
        out += ", key_file: " + file(tls->key_file);
        out += " })";
    }
    if (restart_on_query) out += ", restart_on_query: true";
    out += " }";
    return out;
}

// ---- hosts ------------------------------------------------------------------

namespace {

// An optional '+', then one or more ASCII digits, at most 65535.
bool is_port(std::string_view r) {
    if (!r.empty() && r[0] == '+') r.remove_prefix(1);
    if (r.empty()) return false;
    std::uint32_t value = 0;
    for (char c : r) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

}  // namespace

std::string normalize_host(std::string_view host) {
    if (!host.empty() && host[0] == '[' && host.find("]:") != std::string_view::npos) return std::string(host);
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos && is_port(host.substr(colon + 1))) return std::string(host);
    std::string out(host);
    out += ':';
    out += std::to_string(kDefaultPort);
    return out;
}

}  // namespace kova::session
