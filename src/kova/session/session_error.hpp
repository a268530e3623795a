#pragma once
// The session's own outcomes: the status a status request reports, and the
// context the session attaches to an ErrorReport to say which step failed.

#include <cstdint>
#include <string>

namespace kova::session {

enum class SessionStatus : std::uint8_t { Connected = 0, AuthFailed = 1, NoHosts = 2, Stopped = 3 };

// "Connected", "AuthFailed", "NoHosts", "Stopped"
const char* status_name(SessionStatus status) noexcept;

struct SessionError {
    enum class Kind : std::uint8_t { SessionFailure, Stop, ConnectFailed, RecvFailed, SendFailed, UnexpectedResponse };

    Kind kind = Kind::Stop;
    SessionStatus status = SessionStatus::Connected;  // SessionFailure
    const char* response = "";                        // UnexpectedResponse: a static message name

    static SessionError SessionFailure(SessionStatus s) noexcept { return {Kind::SessionFailure, s, ""}; }
    static SessionError Stop() noexcept { return {Kind::Stop}; }
    static SessionError ConnectFailed() noexcept { return {Kind::ConnectFailed}; }
    static SessionError RecvFailed() noexcept { return {Kind::RecvFailed}; }
    static SessionError SendFailed() noexcept { return {Kind::SendFailed}; }
    static SessionError UnexpectedResponse(const char* what) noexcept {
        return {Kind::UnexpectedResponse, SessionStatus::Connected, what ? what : ""};
    }

    // "Session failure: AuthFailed", "Session stopped externally", "Unexpected response message: pong", ...
    std::string text() const;
    // SessionFailure(AuthFailed), Stop, UnexpectedResponse("pong")
    std::string debug() const;

    friend bool operator==(const SessionError& a, const SessionError& b) noexcept;
};

}  // namespace kova::session
