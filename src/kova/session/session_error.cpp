#include "kova/session/session_error.hpp"

#include <cstring>

#include "kova/util/text.hpp"

namespace kova::session {

const char* status_name(SessionStatus status) noexcept {
    switch (status) {
        case SessionStatus::Connected: return "Connected";
        case SessionStatus::AuthFailed: return "AuthFailed";
        case SessionStatus::NoHosts: return "NoHosts";
        case SessionStatus::Stopped: return "Stopped";
    }
    return "Unknown";
}

std::string SessionError::text() const {
    switch (kind) {
        case Kind::SessionFailure: return std::string("Session failure: ") + status_name(status);
        case Kind::Stop: return "Session stopped externally";
        case Kind::ConnectFailed: return "Connect failed";
        case Kind::RecvFailed: return "Recv failed";
        case Kind::SendFailed: return "Send failed";
        case Kind::UnexpectedResponse: return std::string("Unexpected response message: ") + response;
    }
    return "Session error";
}

std::string SessionError::debug() const {
    switch (kind) {
        case Kind::SessionFailure: return std::string("SessionFailure(") + status_name(status) + ")";
        case Kind::Stop: return "Stop";
        case Kind::ConnectFailed: return "ConnectFailed";
        case Kind::RecvFailed: return "RecvFailed";
        case Kind::SendFailed: return "SendFailed";
        case Kind::UnexpectedResponse: return "UnexpectedResponse(" + kova::quote_debug(response) + ")";
    }
    return "SessionError";
}

bool operator==(const SessionError& a, const SessionError& b) noexcept {
    if (a.kind != b.kind) return false;
    if (a.kind == SessionError::Kind::SessionFailure) return a.status == b.status;
    if (a.kind == SessionError::Kind::UnexpectedResponse) return std::strcmp(a.response, b.response) == 0;
    return true;
}

}  // namespace kova::session
