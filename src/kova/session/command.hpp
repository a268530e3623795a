#pragma once
// Commands: the only way handles talk to a session task.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kova/runtime/bounded_channel.hpp"
#include "kova/runtime/oneshot.hpp"
#include "kova/session/query_batch.hpp"
#include "kova/session/reply.hpp"
#include "kova/wire/client_message.hpp"
#include "kova/wire/server_message.hpp"

namespace kova::session {

struct RestartCmd {};
struct RunCmd {
    wire::Query query;
    runtime::OneshotSender<QueryReply> reply;
};
// A pipelined batch: every query is registered at once and their frames go
// out together.
struct RunBatchCmd {
    std::shared_ptr<QueryBatch> batch;
};
struct CancelCmd {
    wire::Guid guid;
};
// Cancels every query of a batch that has no reply yet; nothing when the batch is gone.
struct CancelBatchCmd {
    std::weak_ptr<QueryBatch> batch;
};
struct StatusCmd {
    runtime::OneshotSender<Result<SessionStatus, Invariant>> reply;
};
struct StopCmd {};

using Command = std::variant<RestartCmd, RunCmd, CancelCmd, StatusCmd, StopCmd, RunBatchCmd, CancelBatchCmd>;

// Debug text for the trace log: Restart, Run(Query { .. }, Oneshot), Cancel(Guid(N)),
// Status(Oneshot), Stop, RunBatch(N queries, Oneshot), CancelBatch.
std::string command_text(const Command& cmd);

// The command channel: bounded to 8, one per session. It also carries the
// two things a handle reads or sets without a round trip to the task: the
// restart-on-query setting and the report of the give-up the session sits in.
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

private:
    std::atomic<bool> restart_on_query_{false};
    mutable std::mutex cause_mutex_;
    std::optional<std::string> give_up_;
};

}  // namespace kova::session
