#pragma once
// The record a session is started from: hosts, credentials and the timing and
// retry parameters of the connection policy. `build` copies it into the new
// session, so later changes never reach a running session.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kova/util/result.hpp"

namespace kova::session {

inline constexpr std::uint16_t kDefaultPort = 31339;

// A non-negative span of time with nanosecond resolution.
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // below 1'000'000'000

    static constexpr Duration from_secs(std::uint64_t s) noexcept { return {s, 0}; }
    static constexpr Duration from_millis(std::uint64_t ms) noexcept {
        return {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
    }
    // Whole nanoseconds split into seconds and the rest.
    static constexpr Duration from_nanos(std::uint64_t ns) noexcept {
        return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
    }

    // Saturates at the largest std::chrono::nanoseconds (about 292 years).
    std::chrono::nanoseconds to_chrono() const noexcept;
    double as_secs_f64() const noexcept;

    // 3s, 100ms, 1.5s, 1.5ms, 250µs, 7ns, 0ns: the largest unit in which the
    // value is at least 1, with a fraction only when needed.
    std::string text() const;

    friend bool operator==(const Duration&, const Duration&) = default;
};

// Why a float number of seconds is no duration.
enum class DurationError : std::uint8_t { Negative, TooBigOrNaN };

// "cannot convert float seconds to Duration: value is negative" or
// "cannot convert float seconds to Duration: value is either too big or NaN"
const char* duration_error_text(DurationError e) noexcept;

// Whole seconds plus the fraction rounded to the nearest nanosecond (ties to
// even); values below half a nanosecond, and -0.0, become zero.
Result<Duration, DurationError> duration_from_secs_f64(double secs) noexcept;

struct BasicAuth {
    std::string org;
    std::string user;
    std::string pwd;  // never part of any text form
};

// The only method is Basic; a variant so that others can follow.
using AuthMethod = std::variant<BasicAuth>;

// How a connection uses TLS. Off is plain TCP; Require encrypts without
// checking who answers (no defence against an active attacker); VerifyCa
// checks the certificate chain; VerifyFull also checks that the certificate
// names the host connected to.
enum class TlsMode : std::uint8_t { Require, VerifyCa, VerifyFull };

// "require", "verify-ca", "verify-full"
const char* tls_mode_name(TlsMode mode) noexcept;

struct TlsConfig {
    TlsMode mode = TlsMode::VerifyFull;
    std::optional<std::string> ca_file;    // absent: the system's trust store
    std::optional<std::string> cert_file;  // the client certificate, with key_file
    std::optional<std::string> key_file;

    // What a connection checks: Require with a CA file of its own checks the
    // chain against that file, as VerifyCa does (a CA named and then ignored
    // would let a server certified by anyone else see the password).
    TlsMode verification() const noexcept {
        return mode == TlsMode::Require && ca_file ? TlsMode::VerifyCa : mode;
    }
};

struct ConfigError {
    enum class Kind : std::uint8_t { MissingHosts, MissingAuth, InvalidBackoffFactor, InvalidTls };
    Kind kind;
    std::string detail = {};  // InvalidTls: what is wrong

    // "No host servers were given", "No authentication method specified",
    // "Invalid connect backoff factor", "Invalid TLS settings: <detail>"
    std::string text() const;
    const char* message() const noexcept;

    friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

struct SessionConfig {
    std::vector<std::string> hosts;
    std::optional<AuthMethod> auth;
    std::optional<std::uint32_t> connect_max_retry_count = 3;  // absent: no limit
    Duration connect_timeout = Duration::from_secs(3);
    Duration connect_backoff_base = Duration::from_millis(100);
    double connect_backoff_factor = 2.0;
    Duration connect_backoff_max = Duration::from_secs(30);
    Duration keepalive_timeout = Duration::from_secs(15);
    Duration ping_interval = Duration::from_secs(10);
    bool randomize_host_order = false;
    bool retry_queries_on_reconnect = false;
    std::optional<TlsConfig> tls;  // absent: plain TCP
    // A query that finds the session idle after it gave up on every host
    // (NoHosts) restarts it and waits for the new connect phase.
    bool restart_on_query = false;

    // Hosts first, then auth, then the factor; stops at the first failure.
    Result<void, ConfigError> validate() const;

    // SessionConfig { hosts: ["db1:31339"], auth: Some(Basic { org: "o", user: "u",
    // pwd: ****** }), ... }. The password never shows, nor its length. The
    // TLS settings appear only when TLS is on, restart_on_query only when set.
    std::string text() const;
};

// `host` unchanged when it already names a port, else `host` + ":31339".
std::string normalize_host(std::string_view host);

// The factor as it appears in the text form: the shortest text that reads back
// as the same double, always with a fraction or an exponent (2.0, 1e16, inf).
std::string float_text(double v);

}  // namespace kova::session
