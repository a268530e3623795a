// The TLS context: what it refuses to load, and the modes' names.

#include <gtest/gtest.h>

#include "kova/session/tls.hpp"

namespace kova::session {
namespace {

TEST(TlsContext, RequireNeedsNoTrustStore) {
    auto ctx = make_tls_context(TlsConfig{TlsMode::Require, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_TRUE(ctx.ok());
}

TEST(TlsContext, AFileThatCannotBeLoadedIsNamed) {
    struct Case {
        TlsConfig tls;
        const char* starts;
    };
    const Case cases[] = {
        {{TlsMode::VerifyFull, "/nowhere/ca.pem", std::nullopt, std::nullopt},
         "Invalid TLS settings: cannot load the CA file '/nowhere/ca.pem': "},
        // require with a CA file of its own checks the chain against it
        {{TlsMode::Require, "/nowhere/ca.pem", std::nullopt, std::nullopt},
         "Invalid TLS settings: cannot load the CA file '/nowhere/ca.pem': "},
        {{TlsMode::VerifyCa, std::nullopt, "/nowhere/c.pem", "/nowhere/k.pem"},
         "Invalid TLS settings: cannot load the client certificate '/nowhere/c.pem': "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.starts);
        auto ctx = make_tls_context(c.tls);
        ASSERT_FALSE(ctx.ok());
        EXPECT_EQ(ctx.error().kind, ConfigError::Kind::InvalidTls);
        EXPECT_EQ(ctx.error().text().rfind(c.starts, 0), 0u) << ctx.error().text();
    }
}

TEST(TlsMode, Names) {
    EXPECT_STREQ(tls_mode_name(TlsMode::Require), "require");
    EXPECT_STREQ(tls_mode_name(TlsMode::VerifyCa), "verify-ca");
    EXPECT_STREQ(tls_mode_name(TlsMode::VerifyFull), "verify-full");
}

}  // namespace
}  // namespace kova::session
