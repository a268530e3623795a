#pragma once
// Commands: the only way handles talk to a session task.

#include <string>
#include <variant>

#include "kova/runtime/bounded_channel.hpp"
#include "kova/runtime/oneshot.hpp"
#include "kova/session/session.hpp"
#include "kova/wire/client_message.hpp"
#include "kova/wire/server_message.hpp"

namespace kova::session {

struct RestartCmd {};
struct RunCmd {
    wire::Query query;
    runtime::OneshotSender<QueryReply> reply;
};
struct CancelCmd {
    wire::Guid guid;
};
struct StatusCmd {
    runtime::OneshotSender<Result<SessionStatus, Invariant>> reply;
};
struct StopCmd {};

using Command = std::variant<RestartCmd, RunCmd, CancelCmd, StatusCmd, StopCmd>;

// Debug text for the trace log: Restart, Run(Query { .. }, Oneshot), Cancel(Guid(N)),
// Status(Oneshot), Stop.
std::string command_text(const Command& cmd);

// The command channel: bounded to 8, one per session.
class CommandChannel : public runtime::BoundedChannel<Command> {
public:
    static constexpr std::size_t kCapacity = 8;
    CommandChannel();
};

}  // namespace kova::session
