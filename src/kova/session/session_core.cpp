#include "kova/session/session_core.hpp"

#include <utility>

#include "kova/util/log.hpp"
#include "kova/util/log_targets.hpp"

namespace kova::session {

namespace {

constexpr const char* kLog = kova::log::target::kSession;

}  // namespace

void SessionCore::end_query(Command& cmd, const std::string& cause) {
    if (auto* run = std::get_if<RunCmd>(&cmd)) answer(*run, wire::QueryError::SessionEnded(), cause, status_);
}

void SessionCore::end_all(const std::string& cause) {
    pending_.fail_all(wire::QueryError::SessionEnded(), cause, status_);
    for (Command& cmd : held_) end_query(cmd, cause);
    held_.clear();
}

bool SessionCore::idle_command(Command& cmd) {
    const bool query = std::holds_alternative<RunCmd>(cmd);
    const bool restarts = query && restart_on_query_ && status_ == SessionStatus::NoHosts;
    if (restarts || std::holds_alternative<RestartCmd>(cmd)) {
        counter_ = 0;
        pending_.clear();
        if (restarts) held_.push_back(std::move(cmd));
        return true;
    }
    if (query) {
        end_query(cmd, cause_);
    } else if (auto* st = std::get_if<StatusCmd>(&cmd)) {
        st->reply.send(status_);
    }
    // Cancel and Stop are ignored while idle.
    return false;
}

std::optional<Command> SessionCore::take_held() {
    if (held_.empty()) return std::nullopt;
    std::optional<Command> cmd(std::move(held_.front()));
    held_.pop_front();
    return cmd;
}

void SessionCore::give_up(SessionStatus status, std::string cause) {
    status_ = status;
    cause_ = std::move(cause);
}

void SessionCore::setup(std::vector<std::byte>& frames) {
    unsent_from_ = unsent_end_ = 0;  // an operation cut short goes out below with the rest
    if (retry_) {
        pending_.append_resubmission(frames);
    } else {
        pending_.fail_all(wire::QueryError::RequestAborted(), cause_);
    }
}

SessionCore::Reaction SessionCore::connected_command(Command& cmd, std::vector<std::byte>& frames,
                                                     std::size_t max_bytes) {
    KOVA_TRACE(kLog, "recv cmd :: Command(" + command_text(cmd) + ")");
    if (auto* run = std::get_if<RunCmd>(&cmd)) {
        const std::size_t n = run->queries.size();
        if (n == 0) {
            run->reply.send(Replies{});
            return Reaction::None;
        }
        // Registered before any frame is written, under consecutive tags, so
        // a failed write leaves the whole operation pending. The queries
        // travel in their messages while they are encoded: never copied.
        unsent_from_ = counter_ + 1;
        counter_ += n;
        unsent_end_ = counter_ + 1;
        pending_.add(unsent_from_, std::move(run->queries), std::move(run->reply));
        more_frames(frames, max_bytes);
        return unsent_from_ == unsent_end_ ? Reaction::Write : Reaction::WriteMore;
    }
    if (auto* cancel = std::get_if<CancelCmd>(&cmd)) {
        auto append = [&](wire::Guid guid) {
            wire::append_message(frames, wire::ClientMessage{next_tag(), wire::CancelBody{guid}});
        };
        if (cancel->guids.size() == 1) {
            append(cancel->guids.front());
            return Reaction::Write;
        }
        const Guids waiting = pending_.waiting_of(cancel->guids);
        for (wire::Guid guid : waiting) append(guid);
        return waiting.empty() ? Reaction::None : Reaction::Write;
    }
    if (auto* st = std::get_if<StatusCmd>(&cmd)) {
        st->reply.send(SessionStatus::Connected);
        return Reaction::None;
    }
    if (std::holds_alternative<StopCmd>(cmd)) return Reaction::Stop;
    return Reaction::None;  // Restart is ignored while connected
}

bool SessionCore::more_frames(std::vector<std::byte>& frames, std::size_t max_bytes) {
    if (unsent_from_ == unsent_end_) return false;
    const std::size_t before = frames.size();
    unsent_from_ = pending_.append_frames(unsent_from_, unsent_end_, frames, max_bytes);
    if (frames.size() == before) unsent_from_ = unsent_end_;
    return frames.size() != before;
}

void SessionCore::deliver(wire::TaggedServerMessage& msg) {
    if (!pending_.complete(msg.tag, std::move(msg.message.results)))
        KOVA_WARN(kLog, "Received response for unknown message: " + to_string(msg.tag));
}

bool SessionCore::connection_ended(const wire::ErrorReport& report) {
    unsent_from_ = unsent_end_ = 0;
    cause_ = report.text();
    if (const auto* e = report.current_if<SessionError>(); e && e->kind == SessionError::Kind::Stop) {
        status_ = SessionStatus::Stopped;
        return true;
    }
    KOVA_ERROR(kLog, "Failure: " + report.text() + ", reconnecting...");
    return false;
}

}  // namespace kova::session
