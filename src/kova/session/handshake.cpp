#include "kova/session/handshake.hpp"

#include "kova/session/session_error.hpp"

namespace kova::session {

namespace {

HandshakeStep failed(wire::ErrorReport report) {
    return HandshakeStep{HandshakeStep::Kind::Failed, std::nullopt, std::move(report)};
}

}  // namespace

HandshakeStep Handshake::on_message(const wire::TaggedServerMessage& msg) {
    using Kind = wire::ServerMessage::Kind;
    switch (state_) {
        case State::AwaitChallenge:
            if (msg.message.kind != Kind::AuthChallenge) {
                state_ = State::Ended;
                return failed(wire::ErrorReport::create(SessionError::UnexpectedResponse("auth challenge")));
            }
            state_ = State::AwaitAnswer;
            tag_ = msg.tag;
            return HandshakeStep{
                HandshakeStep::Kind::Send,
                wire::ClientMessage{tag_, wire::AuthBody{credentials_.org, credentials_.user, credentials_.pwd}},
                std::nullopt};
        case State::AwaitAnswer:
            state_ = State::Ended;
            if (msg.message.kind == Kind::Error)
                return failed(wire::ErrorReport::create(SessionError::SessionFailure(SessionStatus::AuthFailed)));
            if (msg.message.kind != Kind::AuthSuccess || msg.tag != tag_)
                return failed(wire::ErrorReport::create(SessionError::UnexpectedResponse(msg.message.name())));
            return HandshakeStep{HandshakeStep::Kind::Connected, std::nullopt, std::nullopt};
        case State::Ended: break;
    }
    return failed(wire::ErrorReport::create(SessionError::UnexpectedResponse(msg.message.name())));
}

}  // namespace kova::session
