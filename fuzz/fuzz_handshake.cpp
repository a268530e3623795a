// The authentication exchange fed arbitrary server messages: decoded from a
// byte stream, or made directly from the input (kind and tag per message).
// Every step must be one the exchange allows, and it must end by the second
// message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "kova/session/handshake.hpp"
#include "kova/session/session_error.hpp"
#include "stream_input.hpp"

namespace {

using namespace kova;
using session::Handshake;
using session::HandshakeStep;
using Kind = wire::ServerMessage::Kind;

// Checks one step against the rules; `index` is the message's position.
void check(const HandshakeStep& step, std::size_t index, const wire::TaggedServerMessage& msg, u128 challenge_tag) {
    switch (step.kind) {
        case HandshakeStep::Kind::Send: {
            if (index != 0 || msg.message.kind != Kind::AuthChallenge || !step.send || step.failure) __builtin_trap();
            const auto* auth = std::get_if<wire::AuthBody>(&step.send->body);
            if (!auth || step.send->tag != msg.tag || auth->pwd != "pw") __builtin_trap();
            break;
        }
        case HandshakeStep::Kind::Connected:
            if (index != 1 || msg.message.kind != Kind::AuthSuccess || msg.tag != challenge_tag) __builtin_trap();
            if (step.send || step.failure) __builtin_trap();
            break;
        case HandshakeStep::Kind::Failed: {
            if (step.send || !step.failure || step.failure->frames().size() != 1) __builtin_trap();
            const auto* e = step.failure->current_if<session::SessionError>();
            if (!e) __builtin_trap();
            const bool auth_failed = e->kind == session::SessionError::Kind::SessionFailure;
            if (auth_failed && (index != 1 || msg.message.kind != Kind::Error)) __builtin_trap();
            if (!auth_failed && e->kind != session::SessionError::Kind::UnexpectedResponse) __builtin_trap();
            if (step.failure->text().empty() || step.failure->listing().empty()) __builtin_trap();
            break;
        }
    }
}

// Runs messages through a fresh exchange until it ends; then one more message
// must fail as unexpected.
class Driver {
public:
    bool on_message(const wire::TaggedServerMessage& msg) {
        if (index_ == 0) challenge_tag_ = msg.tag;
        HandshakeStep step = handshake_.on_message(msg);
        if (ended_) {
            if (step.kind != HandshakeStep::Kind::Failed) __builtin_trap();
            return false;
        }
        check(step, index_, msg, challenge_tag_);
        ++index_;
        ended_ = step.kind != HandshakeStep::Kind::Send;
        if (index_ > 2) __builtin_trap();
        return true;
    }

private:
    Handshake handshake_{session::BasicAuth{"org", "user", "pw"}};
    std::size_t index_ = 0;
    u128 challenge_tag_ = 0;
    bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // First byte: bit 6 picks direct messages; otherwise the low 5 bits are the
    // read size (0 = whole reads) and bit 7 ends the stream with an error.
    const std::uint8_t mode = data[0];
    const auto input = std::as_bytes(std::span(data + 1, size - 1));
    Driver driver;
    if (mode & 0x40) {
        // Two bytes per message: kind (mod 6) and a small tag.
        for (std::size_t i = 0; i + 1 < input.size(); i += 2) {
            wire::TaggedServerMessage msg;
            msg.message.kind = static_cast<Kind>(static_cast<unsigned>(input[i]) % 6);
            msg.tag = static_cast<unsigned>(input[i + 1]);
            if (!driver.on_message(msg)) break;
        }
        return 0;
    }
    (void)kova::fuzz::decode_stream(input, mode & 0x1F, (mode & 0x80) != 0, 8,
                                    [&](wire::TaggedServerMessage& msg) { return driver.on_message(msg); });
    return 0;
}
