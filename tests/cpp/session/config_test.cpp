#include "kova/session/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kova::session {
namespace {

TEST(NormalizeHost, AddsTheDefaultPortOnlyWhenNoneIsNamed) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"db1", "db1:31339"},
        {"db1:4000", "db1:4000"},
        {"db1:+4000", "db1:+4000"},
        {"db1:0", "db1:0"},
        {"db1:65535", "db1:65535"},
        {"db1:65536", "db1:65536:31339"},
        {"db1:70000", "db1:70000:31339"},
        {"db1:99999999999999999999", "db1:99999999999999999999:31339"},
        {"db1:", "db1::31339"},
        {"db1:+", "db1:+:31339"},
        {"db1:-", "db1:-:31339"},
        {"db1:-1", "db1:-1:31339"},
        {"db1:++1", "db1:++1:31339"},
        {"db1:4x", "db1:4x:31339"},
        {"db1:\xd9\xa1", "db1:\xd9\xa1:31339"},  // a non-ASCII digit is no digit
        {"[::1]:4000", "[::1]:4000"},
        {"[::1]", "[::1]:31339"},
        {"[::1]x]:", "[::1]x]:"},  // "]:" anywhere counts
        {"[db1:4000", "[db1:4000"},  // no "]:", judged by the last colon
        {"::1", "::1"},  // the text after the last colon reads as a port
        {"", ":31339"},
        {":5", ":5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_host(c.in), c.out);
    }
}

TEST(SessionConfigValidate, ChecksHostsThenAuthThenFactor) {
    SessionConfig cfg;
    cfg.connect_backoff_factor = 0.5;
    auto kind = [&] { return cfg.validate().error().kind; };
    EXPECT_EQ(kind(), ConfigError::Kind::MissingHosts);
    cfg.hosts.push_back("db1:31339");
    EXPECT_EQ(kind(), ConfigError::Kind::MissingAuth);
    cfg.auth = BasicAuth{"o", "u", "p"};
    EXPECT_EQ(kind(), ConfigError::Kind::InvalidBackoffFactor);
    cfg.connect_backoff_factor = 1.0;
    EXPECT_TRUE(cfg.validate().ok());
    cfg.connect_backoff_factor = std::nan("");  // a plain "less than" lets NaN through
    EXPECT_TRUE(cfg.validate().ok());
}

TEST(SessionConfigValidate, ErrorTexts) {
    EXPECT_EQ(ConfigError{ConfigError::Kind::MissingHosts}.text(), "No host servers were given");
    EXPECT_EQ(ConfigError{ConfigError::Kind::MissingAuth}.text(), "No authentication method specified");
    EXPECT_EQ(ConfigError{ConfigError::Kind::InvalidBackoffFactor}.text(), "Invalid connect backoff factor");
}

TEST(SessionConfigText, DefaultRecord) {
    EXPECT_EQ(SessionConfig{}.text(),
              "SessionConfig { hosts: [], auth: None, connect_max_retry_count: Some(3), connect_timeout: 3s, "
              "connect_backoff_base: 100ms, connect_backoff_factor: 2.0, connect_backoff_max: 30s, "
              "keepalive_timeout: 15s, ping_interval: 10s, randomize_host_order: false, "
              "retry_queries_on_reconnect: false }");
}

TEST(SessionConfigText, EveryFieldSetAndThePasswordHidden) {
    SessionConfig cfg;
    cfg.hosts = {"db1:31339", "a\"b\\c\n:1"};
    cfg.auth = BasicAuth{"acme \"inc\"", "ana\t", "s3cret-password-123"};
    cfg.connect_max_retry_count.reset();
    cfg.connect_timeout = Duration{1, 500'000'000};
    cfg.connect_backoff_base = Duration{0, 1'500'000};
    cfg.connect_backoff_factor = std::numeric_limits<double>::infinity();
    cfg.connect_backoff_max = Duration{60, 0};
    cfg.keepalive_timeout = Duration{0, 0};
    cfg.ping_interval = Duration{0, 250'000};
    cfg.randomize_host_order = true;
    cfg.retry_queries_on_reconnect = true;
    std::string text = cfg.text();
    EXPECT_EQ(text,
              "SessionConfig { hosts: [\"db1:31339\", \"a\\\"b\\\\c\\n:1\"], auth: Some(Basic { org: "
              "\"acme \\\"inc\\\"\", user: \"ana\\t\", pwd: ****** }), connect_max_retry_count: None, "
              "connect_timeout: 1.5s, connect_backoff_base: 1.5ms, connect_backoff_factor: inf, "
              "connect_backoff_max: 60s, keepalive_timeout: 0ns, ping_interval: 250\u00b5s, "
              "randomize_host_order: true, retry_queries_on_reconnect: true }");
    EXPECT_EQ(text.find("s3cret"), std::string::npos);

    // The mask never depends on the password's length.
    cfg.auth = BasicAuth{"acme \"inc\"", "ana\t", ""};
    EXPECT_EQ(cfg.text(), text);
}

TEST(DurationText, PicksTheLargestUnitAndTrimsTheFraction) {
    struct Case {
        Duration d;
        const char* text;
    };
    const Case cases[] = {
        {{3, 0}, "3s"},
        {{0, 100'000'000}, "100ms"},
        {{1, 500'000'000}, "1.5s"},
        {{1, 1}, "1.000000001s"},
        {{0, 1'500'000}, "1.5ms"},
        {{0, 1'000'001}, "1.000001ms"},
        {{0, 999'999}, "999.999\u00b5s"},
        {{0, 1'000}, "1\u00b5s"},
        {{0, 999}, "999ns"},
        {{0, 0}, "0ns"},
        {{18446744073709551615u, 999'999'999}, "18446744073709551615.999999999s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.d.text(), c.text);
    }
}

TEST(DurationConvert, ChronoSaturatesAndSecondsAreExact) {
    EXPECT_EQ((Duration{2, 5}).to_chrono(), std::chrono::nanoseconds(2'000'000'005));
    EXPECT_EQ((Duration{18446744073709551615u, 0}).to_chrono(), std::chrono::nanoseconds::max());
    EXPECT_EQ((Duration{9223372036u, 999'999'999}).to_chrono(), std::chrono::nanoseconds::max());
    EXPECT_DOUBLE_EQ((Duration{1, 500'000'000}).as_secs_f64(), 1.5);
}

TEST(DurationFromSecs, RoundsToTheNearestNanosecond) {
    struct Case {
        double secs;
        Duration d;
    };
    const Case cases[] = {
        {0.0, {0, 0}},
        {-0.0, {0, 0}},
        {2.0, {2, 0}},
        {0.1, {0, 100'000'000}},
        {0.0015, {0, 1'500'000}},
        {1.5, {1, 500'000'000}},
        {4.9e-10, {0, 0}},                   // below half a nanosecond
        {5.1e-10, {0, 1}},
        {1e-300, {0, 0}},
        {std::numeric_limits<double>::denorm_min(), {0, 0}},
        {0.9999999999, {1, 0}},               // the rounding carries into the seconds
        {18446744073709549568.0, {18446744073709549568u, 0}},  // the largest double below 2^64
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secs);
        auto r = duration_from_secs_f64(c.secs);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value(), c.d);
    }
}

TEST(DurationFromSecs, RefusesNegativeHugeAndNaN) {
    struct Case {
        double secs;
        DurationError e;
    };
    const Case cases[] = {
        {-1e-12, DurationError::Negative},
        {-0.5, DurationError::Negative},
        {-std::numeric_limits<double>::infinity(), DurationError::Negative},
        {std::numeric_limits<double>::infinity(), DurationError::TooBigOrNaN},
        {std::nan(""), DurationError::TooBigOrNaN},
        {18446744073709551616.0, DurationError::TooBigOrNaN},
        {1e300, DurationError::TooBigOrNaN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secs);
        auto r = duration_from_secs_f64(c.secs);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.e);
    }
    EXPECT_STREQ(duration_error_text(DurationError::Negative),
                 "cannot convert float seconds to Duration: value is negative");
    EXPECT_STREQ(duration_error_text(DurationError::TooBigOrNaN),
                 "cannot convert float seconds to Duration: value is either too big or NaN");
}

TEST(FloatText, ShortestRoundTripWithAFraction) {
    struct Case {
        double v;
        const char* text;
    };
    const Case cases[] = {
        {2.0, "2.0"},
        {1.0, "1.0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e300, "1.5e300"},
        {0.0001, "0.0001"},
        {0.00001, "1e-5"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(float_text(c.v), c.text);
    }
}


TEST(SessionConfigText, TlsShowsOnlyWhenOn) {
    SessionConfig cfg;
    const std::string plain = cfg.text();
    cfg.tls = TlsConfig{TlsMode::VerifyCa, "ca \"1\".pem", std::nullopt, std::nullopt};
    const std::string with_tls = cfg.text();
    EXPECT_EQ(with_tls.substr(0, plain.size() - 2), plain.substr(0, plain.size() - 2));
    EXPECT_EQ(with_tls.substr(plain.size() - 2),
              ", tls: Some(Tls { mode: verify-ca, ca_file: Some(\"ca \\\"1\\\".pem\"), cert_file: None, "
              "key_file: None }) }");
}

TEST(SessionConfigText, RestartOnQueryShowsOnlyWhenSetAndLast) {
    SessionConfig cfg;
    const std::string plain = cfg.text();
    cfg.restart_on_query = true;
    EXPECT_EQ(cfg.text(), plain.substr(0, plain.size() - 2) + ", restart_on_query: true }");
    cfg.tls = TlsConfig{TlsMode::Require, std::nullopt, std::nullopt, std::nullopt};
    const std::string text = cfg.text();
    const std::string tail = "cert_file: None, key_file: None }), restart_on_query: true }";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(SessionConfigValidate, AClientCertificateNeedsItsKey) {
    SessionConfig cfg;
    cfg.hosts.push_back("db1:31339");
    cfg.auth = BasicAuth{"o", "u", "p"};
    struct Case {
        std::optional<std::string> cert, key;
        bool ok;
    };
    const Case cases[] = {{std::nullopt, std::nullopt, true}, {"c.pem", "k.pem", true},
                          {"c.pem", std::nullopt, false}, {std::nullopt, "k.pem", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert.value_or("-") + " " + c.key.value_or("-"));
        cfg.tls = TlsConfig{TlsMode::VerifyFull, std::nullopt, c.cert, c.key};
        auto r = cfg.validate();
        EXPECT_EQ(r.ok(), c.ok);
        if (!r.ok()) {
            EXPECT_EQ(r.error().kind, ConfigError::Kind::InvalidTls);
            EXPECT_EQ(r.error().text(), "Invalid TLS settings: a client certificate needs its key file, and a key "
                                        "file its certificate");
        }
    }
}

}  // namespace
}  // namespace kova::session
