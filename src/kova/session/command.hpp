#pragma once
// Commands: the only way handles talk to a session task.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kova/runtime/bounded_channel.hpp"
#include "kova/runtime/oneshot.hpp"
#include "kova/session/reply.hpp"
#include "kova/wire/client_message.hpp"
#include "kova/wire/query_error.hpp"
#include "kova/wire/server_message.hpp"

namespace kova::session {

struct RestartCmd {};
// An operation (reply.hpp): every query is registered at once, under
// consecutive tags, and their frames go out together.
struct RunCmd {
    Queries queries;
    runtime::OneshotSender<Replies> reply;
};
// Cancels an operation on the server, named by its queries' GUIDs in order.
// The query of an operation of one gets its Cancel whatever the table holds
// (the server ignores a cancel for a query it finished, and a reply on its
// way is not known here anyway); of a longer one, each query the table still
// holds unanswered gets one, and none when the table no longer holds it.
struct CancelCmd {
    Guids guids;
};
struct StatusCmd {
    runtime::OneshotSender<Result<SessionStatus, Invariant>> reply;
};
struct StopCmd {};

using Command = std::variant<RestartCmd, RunCmd, CancelCmd, StatusCmd, StopCmd>;

// Answers every query of `run` with `error` alone, the report text `cause`
// and the session's `status`.
void answer(RunCmd& run, const wire::QueryError& error, const std::string& cause, SessionStatus status);

// Debug text for the trace log: Restart, Run(Query { .. }, Oneshot), Cancel(Guid(N)),
// Status(Oneshot), Stop; for an operation of several queries RunBatch(N
// queries, Oneshot) and CancelBatch.
std::string command_text(const Command& cmd);

// The command channel: bounded to 8, one per session. It also carries the
// things a handle reads or sets without a round trip to the task: the
// restart-on-query setting, the report of the give-up the session sits in and
// the count of connections made.
class CommandChannel : public runtime::BoundedChannel<Command> {
public:
    static constexpr std::size_t kCapacity = 8;
    CommandChannel();

    // Read by the task for each command it answers while idle; a query sent
    // after the change sees it (the channel's lock orders the two).
    void set_restart_on_query(bool on) noexcept { restart_on_query_.store(on, std::memory_order_relaxed); }
    bool restart_on_query() const noexcept { return restart_on_query_.load(std::memory_order_relaxed); }

    // Set by the task when it goes idle after giving up (or stopping), before
    // it answers anything; cleared when a new connect phase begins.
    void set_give_up(std::optional<std::string> cause) {
        std::lock_guard lock(cause_mutex_);
        give_up_ = std::move(cause);
    }
    std::optional<std::string> give_up() const {
        std::lock_guard lock(cause_mutex_);
        return give_up_;
    }

    // Counted by the task for each connection it makes (the first one included).
    void count_connect() noexcept { connects_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t connects() const noexcept { return connects_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> restart_on_query_{false};
    std::atomic<std::uint64_t> connects_{0};
    mutable std::mutex cause_mutex_;
    std::optional<std::string> give_up_;
};

}  // namespace kova::session
