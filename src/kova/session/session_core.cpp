#include "kova/session/session_core.hpp"

#include <utility>

#include "kova/util/log.hpp"
#include "kova/util/log_targets.hpp"

namespace kova::session {

namespace {

constexpr const char* kLog = kova::log::target::kSession;

}  // namespace

void SessionCore::end_query(Command& cmd, const std::string& cause) {
    if (auto* run = std::get_if<RunCmd>(&cmd)) {
        wire::MultiResult ended;
        ended.emplace_back(wire::QueryError::SessionEnded());
        run->reply.send(QueryReply{std::move(ended), cause, status_});
    } else if (auto* batch = std::get_if<RunBatchCmd>(&cmd)) {
        batch->batch->fail_open(wire::QueryError::SessionEnded(), cause, status_);
    }
}

void SessionCore::end_all(const std::string& cause) {
    pending_.fail_all(wire::QueryError::SessionEnded(), cause, status_);
    for (Command& cmd : held_) end_query(cmd, cause);
    held_.clear();
}

bool SessionCore::idle_command(Command& cmd) {
    const bool query = std::holds_alternative<RunCmd>(cmd) || std::holds_alternative<RunBatchCmd>(cmd);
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
    // Cancel, CancelBatch and Stop are ignored while idle.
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
    unsent_from_ = unsent_end_ = 0;  // a batch cut short goes out below with the rest
    if (retry_) {
        pending_.append_resubmission(frames);
    } else {
        pending_.fail_all(wire::QueryError::RequestAborted(), cause_);
    }
}

SessionCore::Reaction SessionCore::connected_command(Command& cmd, std::vector<std::byte>& frames) {
    KOVA_TRACE(kLog, "recv cmd :: Command(" + command_text(cmd) + ")");
    if (auto* run = std::get_if<RunCmd>(&cmd)) {
        const u128 tag = next_tag();
        // The query travels in the message while it is encoded, then moves on
        // into the pending table: its text is never copied. It is registered
        // before anything is written, so a failed write leaves it pending.
        wire::ClientMessage msg{tag, std::move(run->query)};
        wire::append_message(frames, msg);
        pending_.add(tag, std::get<wire::Query>(std::move(msg.body)), std::move(run->reply));
        return Reaction::Write;
    }
    if (auto* run = std::get_if<RunBatchCmd>(&cmd)) {
        const std::size_t n = run->batch->size();
        if (n == 0) return Reaction::None;
        // Registered before any frame is written, under consecutive tags, so
        // a failed write leaves the whole batch pending.
        unsent_from_ = counter_ + 1;
        counter_ += n;
        unsent_end_ = counter_ + 1;
        pending_.add_batch(unsent_from_, run->batch);
        return Reaction::WriteBatch;
    }
    if (auto* cancel = std::get_if<CancelBatchCmd>(&cmd)) {
        auto batch = cancel->batch.lock();
        if (!batch) return Reaction::None;
        const std::size_t before = frames.size();
        for (std::size_t i = 0; i < batch->size(); ++i) {
            if (batch->settled(i)) continue;
            wire::append_message(frames, wire::ClientMessage{next_tag(), wire::CancelBody{batch->guid(i)}});
        }
        return frames.size() != before ? Reaction::Write : Reaction::None;
    }
    if (auto* cancel = std::get_if<CancelCmd>(&cmd)) {
        wire::append_message(frames, wire::ClientMessage{next_tag(), wire::CancelBody{cancel->guid}});
        return Reaction::Write;
    }
    if (auto* st = std::get_if<StatusCmd>(&cmd)) {
        st->reply.send(SessionStatus::Connected);
        return Reaction::None;
    }
    if (std::holds_alternative<StopCmd>(cmd)) return Reaction::Stop;
    return Reaction::None;  // Restart is ignored while connected
}

bool SessionCore::batch_frames(std::vector<std::byte>& frames, std::size_t max_bytes) {
    if (unsent_from_ == unsent_end_) return false;
    unsent_from_ = pending_.append_frames(unsent_from_, unsent_end_, frames, max_bytes);
    if (frames.empty()) unsent_from_ = unsent_end_;
    return !frames.empty();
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
