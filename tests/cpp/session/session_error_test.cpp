// Texts, debug forms and values of the session's own outcomes.
#include "kova/session/session_error.hpp"

#include <gtest/gtest.h>

namespace kova::session {
namespace {

TEST(SessionError, TextsAndDebugForms) {
    struct Case {
        SessionError err;
        const char* text;
        const char* debug;
    };
    const Case cases[] = {
        {SessionError::SessionFailure(SessionStatus::AuthFailed), "Session failure: AuthFailed",
         "SessionFailure(AuthFailed)"},
        {SessionError::SessionFailure(SessionStatus::NoHosts), "Session failure: NoHosts", "SessionFailure(NoHosts)"},
        {SessionError::Stop(), "Session stopped externally", "Stop"},
        {SessionError::ConnectFailed(), "Connect failed", "ConnectFailed"},
        {SessionError::RecvFailed(), "Recv failed", "RecvFailed"},
        {SessionError::SendFailed(), "Send failed", "SendFailed"},
        {SessionError::UnexpectedResponse("pong"), "Unexpected response message: pong", "UnexpectedResponse(\"pong\")"},
        {SessionError::UnexpectedResponse("auth challenge"), "Unexpected response message: auth challenge",
         "UnexpectedResponse(\"auth challenge\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.err.text(), c.text);
        EXPECT_EQ(c.err.debug(), c.debug);
    }
}

TEST(SessionStatus, ValuesAndNames) {
    EXPECT_EQ(static_cast<int>(SessionStatus::Connected), 0);
    EXPECT_EQ(static_cast<int>(SessionStatus::AuthFailed), 1);
    EXPECT_EQ(static_cast<int>(SessionStatus::NoHosts), 2);
    EXPECT_EQ(static_cast<int>(SessionStatus::Stopped), 3);
    EXPECT_STREQ(status_name(SessionStatus::Stopped), "Stopped");
}

}  // namespace
}  // namespace kova::session
