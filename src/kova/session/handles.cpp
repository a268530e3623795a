#include "kova/session/handles.hpp"

#include <utility>

#include "kova/session/command.hpp"
#include "kova/session/lease.hpp"

namespace kova::session {

namespace {

// A session made before fork() has no task in the child: a command is answered
// there at once as by a session that has ended (queries with SessionEnded and
// the reason, status with Stopped) and nothing else happens. True when it was.
bool answered_as_inherited(const CommandChannel& channel, Command& cmd) {
    if (!channel.inherited()) return false;
    if (auto* run = std::get_if<RunCmd>(&cmd))
        answer(*run, wire::QueryError::SessionEnded(), kInheritedSession, SessionStatus::Stopped);
    if (auto* st = std::get_if<StatusCmd>(&cmd)) st->reply.send(SessionStatus::Stopped);
    return true;
}

SendOp send_command(CommandChannel& channel, Command cmd) {
    auto [tx, rx] = runtime::oneshot<Sent>();
    if (answered_as_inherited(channel, cmd)) {
        tx.send(Sent{});
    } else {
        channel.send(std::move(cmd), std::move(tx));
    }
    return std::move(rx);
}

}  // namespace

CancelHandle::CancelHandle(std::shared_ptr<CommandChannel> channel, Guids guids)
    : channel_(std::move(channel)), guids_(std::move(guids)) {
    channel_->add_sender();
}

CancelHandle::CancelHandle(const CancelHandle& other) : channel_(other.channel_), guids_(other.guids_) {
    channel_->add_sender();
}

CancelHandle::CancelHandle(CancelHandle&& other) noexcept
    : channel_(std::move(other.channel_)), guids_(std::move(other.guids_)) {}

CancelHandle::~CancelHandle() {
    if (channel_) channel_->remove_sender();
}

SendOp CancelHandle::cancel() const { return send_command(*channel_, CancelCmd{guids_}); }

Submission::Submission(SendOp q, ResultOp r, CancelHandle c, std::unique_ptr<LinkHolder> d)
    : queued(std::move(q)), result(std::move(r)), cancel(std::move(c)), holder(std::move(d)) {}
Submission::Submission(Submission&&) noexcept = default;
Submission::~Submission() = default;

SessionHandle::SessionHandle(std::shared_ptr<CommandChannel> channel, std::shared_ptr<Lease> lease)
    : channel_(std::move(channel)), lease_(std::move(lease)) {
    channel_->add_sender();
}

SessionHandle::SessionHandle(SessionHandle&& other) noexcept
    : channel_(std::move(other.channel_)), lease_(std::move(other.lease_)) {}

SessionHandle::~SessionHandle() {
    if (channel_) channel_->remove_sender();
}

Submission SessionHandle::submit(Queries queries, Caller caller) const {
    auto [reply_tx, reply_rx] = runtime::oneshot<Replies>();
    Guids guids;
    guids.reserve(queries.size());
    for (const wire::Query& q : queries) guids.push_back(q.guid);
    CancelHandle cancel(channel_, std::move(guids));
    if (queries.empty()) {
        reply_tx.send(Replies{});
        return Submission(SendOp(), std::move(reply_rx), std::move(cancel));
    }
    // A query run alone for a caller that waits for it may run on the lent
    // connection (lease.hpp). Commands already in the channel go first: the
    // task takes them only once it has the connection back.
    const bool may_hold = lease_ && LinkHolder::suits(queries.size(), caller == Caller::Waiting);
    if (may_hold && !channel_->ready()) {
        if (auto holder = LinkHolder::start(lease_, queries, reply_tx))
            return Submission(SendOp(), std::move(reply_rx), std::move(cancel), std::move(holder));
    }
    SendOp queued = send_command(*channel_, RunCmd{std::move(queries), std::move(reply_tx)});
    // Asked once the command is in: a lease lent before it would be taken
    // back at once for it, and the ask lost.
    if (may_hold) lease_->ask();
    return Submission(std::move(queued), std::move(reply_rx), std::move(cancel));
}

SendOp SessionHandle::restart() const { return send_command(*channel_, RestartCmd{}); }

SendOp SessionHandle::stop() const { return send_command(*channel_, StopCmd{}); }

void SessionHandle::set_restart_on_query(bool on) const noexcept { channel_->set_restart_on_query(on); }

std::optional<std::string> SessionHandle::give_up_cause() const {
    if (channel_->inherited()) return std::string(kInheritedSession);
    return channel_->give_up();
}

std::uint64_t SessionHandle::connects() const noexcept { return channel_->connects(); }

bool SessionHandle::connection_lent() const noexcept { return lease_ && lease_->state() != Lease::State::Task; }

std::uint64_t SessionHandle::lease_uses() const noexcept { return lease_ ? lease_->uses() : 0; }

StatusOp SessionHandle::status() const {
    auto [tx, rx] = runtime::oneshot<Result<SessionStatus, Invariant>>();
    Command cmd{StatusCmd{std::move(tx)}};
    if (answered_as_inherited(*channel_, cmd)) return std::move(rx);
    // Waiting for room, the request stays wanted as long as its reply is awaited.
    if (!channel_->send(std::move(cmd))) {
        auto [tx2, rx2] = runtime::oneshot<Result<SessionStatus, Invariant>>();
        tx2.send(fail(Invariant{kCmdChannelClosed}));
        return std::move(rx2);
    }
    return std::move(rx);
}

}  // namespace kova::session
