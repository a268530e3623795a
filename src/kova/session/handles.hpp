#pragma once
// The handle side of a running session. Handles never touch session state:
// every operation is a command sent into the session's channel, and every
// answer arrives on a one-shot channel. All operations here return at once;
// what they hand back is a receiver to wait on (blocking, with wait_for) or to
// be called back from (on_ready) — which one is the Python layer's choice.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kova/session/reply.hpp"
#include "kova/util/result.hpp"
#include "kova/wire/client_message.hpp"

namespace kova::session {

class CommandChannel;
class Lease;
class LinkHolder;

// Cancels an operation's queries on the server (CancelCmd).
class CancelHandle {
public:
    CancelHandle(std::shared_ptr<CommandChannel> channel, Guids guids);
    CancelHandle(const CancelHandle&);
    // Takes the other's place as a sender, without a turn on the channel's lock;
    // the moved-from handle is only destroyed.
    CancelHandle(CancelHandle&& other) noexcept;
    CancelHandle& operator=(const CancelHandle&) = delete;
    ~CancelHandle();

    SendOp cancel() const;

private:
    std::shared_ptr<CommandChannel> channel_;
    Guids guids_;
};

// An operation sent. When the session lent its idle connection to a caller
// that waits for the outcome, `holder` is set and the caller's thread runs the
// round trip itself (nothing goes through the channel, and queued is empty).
struct Submission {
    SendOp queued;      // the Run command is in the channel
    ResultOp result;    // every query's outcome, at once
    CancelHandle cancel;
    std::unique_ptr<LinkHolder> holder;

    Submission(SendOp q, ResultOp r, CancelHandle c, std::unique_ptr<LinkHolder> d = nullptr);
    Submission(Submission&&) noexcept;
    ~Submission();
};

class SessionHandle {
public:
    explicit SessionHandle(std::shared_ptr<CommandChannel> channel, std::shared_ptr<Lease> lease = nullptr);
    SessionHandle(SessionHandle&&) noexcept;
    SessionHandle(const SessionHandle&) = delete;
    SessionHandle& operator=(const SessionHandle&) = delete;
    ~SessionHandle();  // the last handle (with every CancelHandle) gone ends the session

    // Who waits for an operation's outcome.
    enum class Caller {
        Later,    // somebody, some time (a result handle)
        Waiting,  // the caller, now: a query run alone may run on the lent connection
    };
    // Sends already created queries as one operation (RunCmd). None: answered
    // at once with no replies, and nothing is sent.
    Submission submit(Queries queries, Caller caller = Caller::Later) const;
    SendOp restart() const;
    SendOp stop() const;
    // Whether a query that finds the session given up on every host restarts
    // it (SessionConfig::restart_on_query); for queries sent from now on.
    void set_restart_on_query(bool on) const noexcept;
    // The report of the give-up (or stop) the session sits in: the cause a
    // query sent now is answered with. Nothing while a phase runs.
    std::optional<std::string> give_up_cause() const;
    // Connections the session has made so far (each reconnect adds one).
    std::uint64_t connects() const noexcept;
    StatusOp status() const;
    // True while the session has lent its idle connection to blocking callers.
    bool connection_lent() const noexcept;
    // How often callers took the lent connection or read bytes on it: grows
    // only while queries run on their callers' threads.
    std::uint64_t lease_uses() const noexcept;

private:
    std::shared_ptr<CommandChannel> channel_;
    std::shared_ptr<Lease> lease_;  // null: the session never lends its connection
};

}  // namespace kova::session
