// The authentication exchange as a function of the server's messages.
#include "kova/session/handshake.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kova/session/session_error.hpp"

namespace kova::session {
namespace {

using Kind = wire::ServerMessage::Kind;
using Step = HandshakeStep::Kind;

wire::TaggedServerMessage msg(Kind kind, u128 tag) {
    wire::TaggedServerMessage m;
    m.tag = tag;
    m.message.kind = kind;
    return m;
}

Handshake handshake() { return Handshake(BasicAuth{"org", "user", "pw"}); }

TEST(Handshake, ChallengeIsAnsweredWithAuthUnderItsTagThenSuccess) {
    auto hs = handshake();
    auto first = hs.on_message(msg(Kind::AuthChallenge, 77));
    ASSERT_EQ(first.kind, Step::Send);
    ASSERT_TRUE(first.send);
    EXPECT_EQ(first.send->tag, u128{77});
    const auto* auth = std::get_if<wire::AuthBody>(&first.send->body);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->org, "org");
    EXPECT_EQ(auth->user, "user");
    EXPECT_EQ(auth->pwd, "pw");
    EXPECT_FALSE(first.failure);

    auto second = hs.on_message(msg(Kind::AuthSuccess, 77));
    EXPECT_EQ(second.kind, Step::Connected);
    EXPECT_FALSE(second.send);
    EXPECT_FALSE(second.failure);
}

// Every way the exchange can fail, and the report it fails with.
TEST(Handshake, FailuresAndTheirReports) {
    struct Case {
        const char* name;
        std::vector<wire::TaggedServerMessage> messages;  // the last one ends the exchange
        SessionError error;
    };
    const Case cases[] = {
        {"pong first", {msg(Kind::Pong, 1)}, SessionError::UnexpectedResponse("auth challenge")},
        {"success first", {msg(Kind::AuthSuccess, 1)}, SessionError::UnexpectedResponse("auth challenge")},
        {"result first", {msg(Kind::QueryResult, 1)}, SessionError::UnexpectedResponse("auth challenge")},
        {"error first", {msg(Kind::Error, 1)}, SessionError::UnexpectedResponse("auth challenge")},
        {"refused", {msg(Kind::AuthChallenge, 5), msg(Kind::Error, 5)},
         SessionError::SessionFailure(SessionStatus::AuthFailed)},
        {"refused under another tag", {msg(Kind::AuthChallenge, 5), msg(Kind::Error, 6)},
         SessionError::SessionFailure(SessionStatus::AuthFailed)},
        {"success under another tag", {msg(Kind::AuthChallenge, 5), msg(Kind::AuthSuccess, 6)},
         SessionError::UnexpectedResponse("auth_success")},
        {"second challenge", {msg(Kind::AuthChallenge, 5), msg(Kind::AuthChallenge, 5)},
         SessionError::UnexpectedResponse("auth_challenge")},
        {"pong for an answer", {msg(Kind::AuthChallenge, 5), msg(Kind::Pong, 5)},
         SessionError::UnexpectedResponse("pong")},
        {"cancel result for an answer", {msg(Kind::AuthChallenge, 5), msg(Kind::CancelResult, 5)},
         SessionError::UnexpectedResponse("result")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hs = handshake();
        HandshakeStep step;
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            step = hs.on_message(c.messages[i]);
            if (i + 1 < c.messages.size()) {
                ASSERT_EQ(step.kind, Step::Send);
            }
        }
        ASSERT_EQ(step.kind, Step::Failed);
        ASSERT_TRUE(step.failure);
        EXPECT_FALSE(step.send);
        ASSERT_EQ(step.failure->frames().size(), 1u);
        const auto* e = step.failure->current_if<SessionError>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(*e, c.error);
    }
}

TEST(Handshake, MessagesAfterTheEndAreUnexpected) {
    auto hs = handshake();
    ASSERT_EQ(hs.on_message(msg(Kind::AuthChallenge, 1)).kind, Step::Send);
    ASSERT_EQ(hs.on_message(msg(Kind::AuthSuccess, 1)).kind, Step::Connected);
    auto late = hs.on_message(msg(Kind::AuthSuccess, 1));
    ASSERT_EQ(late.kind, Step::Failed);
    EXPECT_EQ(late.failure->text(), "Unexpected response message: auth_success");
}

}  // namespace
}  // namespace kova::session
