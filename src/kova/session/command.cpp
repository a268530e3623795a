#include "kova/session/command.hpp"

namespace kova::session {

std::string command_text(const Command& cmd) {
    struct Text {
        std::string operator()(const RestartCmd&) const { return "Restart"; }
        std::string operator()(const RunCmd& r) const { return "Run(" + r.query.text() + ", Oneshot)"; }
        std::string operator()(const CancelCmd& c) const { return "Cancel(" + c.guid.text() + ")"; }
        std::string operator()(const StatusCmd&) const { return "Status(Oneshot)"; }
        std::string operator()(const StopCmd&) const { return "Stop"; }
        std::string operator()(const RunBatchCmd& r) const {
            return "RunBatch(" + std::to_string(r.batch->size()) + " queries, Oneshot)";
        }
        std::string operator()(const CancelBatchCmd&) const { return "CancelBatch"; }
    };
    return std::visit(Text{}, cmd);
}

CommandChannel::CommandChannel()
    : BoundedChannel(kCapacity, [](const Command& c) {
          // A status request nobody waits for any more is not worth sending.
          if (auto* s = std::get_if<StatusCmd>(&c)) return s->reply.receiver_gone();
          return false;
      }) {}

}  // namespace kova::session
