#pragma once
// The authentication exchange, decided one server message at a time and
// without any I/O: the connection reads a message, hands it in, and writes
// what it is told to until the exchange succeeds or fails.

#include <cstdint>
#include <optional>

#include "kova/session/config.hpp"
#include "kova/util/u128.hpp"
#include "kova/wire/client_message.hpp"
#include "kova/wire/error_report.hpp"
#include "kova/wire/server_message.hpp"

namespace kova::session {

struct HandshakeStep {
    enum class Kind : std::uint8_t { Send, Connected, Failed };

    Kind kind = Kind::Failed;
    std::optional<wire::ClientMessage> send;    // Send: the message to write, then read the next one
    std::optional<wire::ErrorReport> failure;  // Failed: SessionFailure(AuthFailed) or UnexpectedResponse
};

class Handshake {
public:
    explicit Handshake(BasicAuth credentials) : credentials_(std::move(credentials)) {}

    // The next step after the server's message `msg`. The first message must
    // be an AuthChallenge, answered by an Auth under its tag; the second an
    // AuthSuccess under that same tag. An Error answer is the fatal
    // AuthFailed; anything else is an unexpected response. Once the exchange
    // has ended every further message fails as unexpected.
    HandshakeStep on_message(const wire::TaggedServerMessage& msg);

private:
    enum class State : std::uint8_t { AwaitChallenge, AwaitAnswer, Ended };

    BasicAuth credentials_;
    State state_ = State::AwaitChallenge;
    u128 tag_ = 0;
};

}  // namespace kova::session
