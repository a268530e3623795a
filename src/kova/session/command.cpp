#include "kova/session/command.hpp"

namespace kova::session {

std::string command_text(const Command& cmd) {
    struct Text {
        std::string operator()(const RestartCmd&) const { return "Restart"; }
        std::string operator()(const RunCmd& r) const {
            if (r.queries.size() == 1) return "Run(" + r.queries.front().text() + ", Oneshot)";
            return "RunBatch(" + std::to_string(r.queries.size()) + " queries, Oneshot)";
        }
        std::string operator()(const CancelCmd& c) const {
            if (c.guids.size() == 1) return "Cancel(" + c.guids.front().text() + ")";
            return "CancelBatch";
        }
        std::string operator()(const StatusCmd&) const { return "Status(Oneshot)"; }
        std::string operator()(const StopCmd&) const { return "Stop"; }
    };
    return std::visit(Text{}, cmd);
}

void answer(RunCmd& run, const wire::QueryError& error, const std::string& cause, SessionStatus status) {
    Replies replies;
    replies.reserve(run.queries.size());
    for (std::size_t i = 0; i < run.queries.size(); ++i) {
        wire::MultiResult results;
        results.emplace_back(error);
        replies.push_back(QueryReply{std::move(results), cause, status});
    }
    run.reply.send(std::move(replies));
}

CommandChannel::CommandChannel()
    : BoundedChannel(kCapacity, [](const Command& c) {
          // A status request nobody waits for any more is not worth sending.
          if (auto* s = std::get_if<StatusCmd>(&c)) return s->reply.receiver_gone();
          return false;
      }) {}

}  // namespace kova::session
