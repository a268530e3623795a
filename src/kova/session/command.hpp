#pragma once
// Commands: the only way handles talk to a session task.

#include <memory>
#include <string>
#include <variant>

#include "kova/runtime/bounded_channel.hpp"
#include "kova/runtime/oneshot.hpp"
#include "kova/session/query_batch.hpp"
#include "kova/session/session.hpp"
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

// The command channel: bounded to 8, one per session.
class CommandChannel : public runtime::BoundedChannel<Command> {
public:
    static constexpr std::size_t kCapacity = 8;
    CommandChannel();
};

}  // namespace kova::session
