#pragma once
// What the session task does with each command, event and phase change,
// without any I/O: the pending-query table, the message counter, the status
// and the reason the session last lost a connection or gave up. The task's
// coroutines only carry bytes and events to it and write what it hands back.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "kova/session/command.hpp"
#include "kova/session/pending_queries.hpp"
#include "kova/session/session_error.hpp"
#include "kova/util/u128.hpp"
#include "kova/wire/client_message.hpp"
#include "kova/wire/error_report.hpp"
#include "kova/wire/server_message.hpp"

namespace kova::session {

class SessionCore {
public:
    explicit SessionCore(bool retry_queries_on_reconnect) : retry_(retry_queries_on_reconnect) {}

    // ---- idle phase
    // Whether a query that finds the session idle after it gave up on every
    // host (NoHosts, never AuthFailed or Stopped) restarts it.
    void restart_on_query(bool on) noexcept { restart_on_query_ = on; }
    // Answers a command while idle; true for a Restart, which resets the
    // counter and the table: a fresh connect phase begins. With
    // restart_on_query, a query after a NoHosts give-up restarts the same way
    // and is held until the new connection takes it (take_held).
    bool idle_command(Command& cmd);
    // The next query held over a restart, in the order they came; the
    // connected phase takes them before anything in the channel.
    std::optional<Command> take_held();

    // ---- connect phase
    // The connect phase gave up (AuthFailed, NoHosts, Stopped) for `cause`.
    void give_up(SessionStatus status, std::string cause);

    // ---- connected phase
    // The frames a new connection starts with: the queries the previous one
    // left, again under their first tags; or none, those queries being
    // answered RequestAborted with the reason that connection ended.
    void setup(std::vector<std::byte>& frames);

    // An operation's frames go out in writes of about this many bytes at
    // most (all of them in one for an operation of ordinary size).
    static constexpr std::size_t kWriteBytes = std::size_t{4} << 20;
    // Runs and cancels waiting in the channel are gathered into one write.
    static bool gatherable(const Command& cmd) noexcept {
        return std::holds_alternative<RunCmd>(cmd) || std::holds_alternative<CancelCmd>(cmd);
    }
    enum class Reaction { None, Write, WriteMore, Stop };
    // A command while connected: a Run registers its queries under
    // consecutive tags and appends their frames to `frames` while it holds
    // less than `max_bytes` (Write; WriteMore when some are left: write, then
    // take them with more_frames before anything else goes out); a Cancel
    // appends its Cancel frames (Write, or None when there are none); a
    // Status is answered; a Stop ends the phase; a Restart is ignored.
    Reaction connected_command(Command& cmd, std::vector<std::byte>& frames, std::size_t max_bytes = kWriteBytes);
    // Appends the frames of the operation registered last and not yet
    // written, until `frames` holds at least `max_bytes`. False when none are
    // left. An operation not written out when its connection ends goes out
    // again (or is aborted) with the other queries of the table.
    bool more_frames(std::vector<std::byte>& frames, std::size_t max_bytes = kWriteBytes);
    // The Ping a ping tick sends, under the next tag.
    wire::ClientMessage ping() { return wire::ClientMessage{next_tag(), wire::PingBody{}}; }
    // Hands a query result to the query sent under its tag; a warning when
    // nobody waits for it.
    void deliver(wire::TaggedServerMessage& msg);
    // The connected phase ended with `report`. True when that stops the
    // session (the report is a Stop); otherwise the session reconnects with
    // every query still registered.
    bool connection_ended(const wire::ErrorReport& report);

    // ---- leaving the active phases
    // Answers every query still registered with SessionEnded and the cause.
    // Queries held over a restart are answered so too.
    void end_queries() { end_all(cause_); }
    // The same for a task that failed, with its own reason.
    void abandon(const std::string& cause) { end_all(cause); }

    SessionStatus status() const noexcept { return status_; }
    const std::string& cause() const noexcept { return cause_; }
    const PendingQueries& pending() const noexcept { return pending_; }
    // The tag the last message sent went under.
    u128 last_tag() const noexcept { return counter_; }

private:
    u128 next_tag() { return ++counter_; }
    void end_all(const std::string& cause);
    // Answers a query command with SessionEnded, the cause and the status.
    void end_query(Command& cmd, const std::string& cause);

    bool retry_;
    bool restart_on_query_ = false;
    std::deque<Command> held_;  // the query that restarted the session, until a connection takes it
    PendingQueries pending_;
    u128 unsent_from_ = 0;  // the operation's tags whose frames are still to be written: [from, end)
    u128 unsent_end_ = 0;
    u128 counter_ = 0;
    SessionStatus status_ = SessionStatus::Connected;
    std::string cause_;  // the report text behind the last connection or phase that ended
};

}  // namespace kova::session
