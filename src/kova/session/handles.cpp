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
    if (auto* run = std::get_if<RunCmd>(&cmd)) {
        wire::MultiResult ended;
        ended.emplace_back(wire::QueryError::SessionEnded());
        run->reply.send(QueryReply{std::move(ended), kInheritedSession, SessionStatus::Stopped});
    }
    if (auto* batch = std::get_if<RunBatchCmd>(&cmd))
        batch->batch->fail_open(wire::QueryError::SessionEnded(), kInheritedSession, SessionStatus::Stopped);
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

CancelHandle::CancelHandle(std::shared_ptr<CommandChannel> channel, wire::Guid guid)
    : channel_(std::move(channel)), guid_(guid) {
    channel_->add_sender();
}

CancelHandle::CancelHandle(const CancelHandle& other) : channel_(other.channel_), guid_(other.guid_) {
    channel_->add_sender();
}

CancelHandle::CancelHandle(CancelHandle&& other) noexcept
    : channel_(std::move(other.channel_)), guid_(other.guid_) {}

CancelHandle::~CancelHandle() {
    if (channel_) channel_->remove_sender();
}

SendOp CancelHandle::cancel() const { return send_command(*channel_, CancelCmd{guid_}); }

BatchCancel::BatchCancel(std::shared_ptr<CommandChannel> channel, std::weak_ptr<QueryBatch> batch)
    : channel_(std::move(channel)), batch_(std::move(batch)) {
    channel_->add_sender();
}

BatchCancel::BatchCancel(const BatchCancel& other) : channel_(other.channel_), batch_(other.batch_) {
    channel_->add_sender();
}

BatchCancel::~BatchCancel() {
    if (channel_) channel_->remove_sender();
}

SendOp BatchCancel::cancel() const { return send_command(*channel_, CancelBatchCmd{batch_}); }

SessionHandle::SessionHandle(std::shared_ptr<CommandChannel> channel, std::shared_ptr<Lease> lease)
    : channel_(std::move(channel)), lease_(std::move(lease)) {
    channel_->add_sender();
}

SessionHandle::SessionHandle(SessionHandle&& other) noexcept
    : channel_(std::move(other.channel_)), lease_(std::move(other.lease_)) {}

DrivenSubmission::DrivenSubmission(Submission s, std::unique_ptr<DrivenQuery> d)
    : submission(std::move(s)), driven(std::move(d)) {}
DrivenSubmission::DrivenSubmission(DrivenSubmission&&) noexcept = default;
DrivenSubmission::~DrivenSubmission() = default;

SessionHandle::~SessionHandle() {
    if (channel_) channel_->remove_sender();
}

Result<Submission, wire::ProtoError> SessionHandle::submit_query(std::string sql) const {
    auto query = wire::Query::create(std::move(sql));
    if (!query) return fail(std::move(query).error());
    return submit(std::move(query).value());
}

Submission SessionHandle::submit(wire::Query query) const {
    auto [reply_tx, reply_rx] = runtime::oneshot<QueryReply>();
    wire::Guid guid = query.guid;
    SendOp queued = send_command(*channel_, RunCmd{std::move(query), std::move(reply_tx)});
    return Submission{std::move(queued), std::move(reply_rx), CancelHandle(channel_, guid)};
}

DrivenSubmission SessionHandle::submit_driven(wire::Query query) const {
    if (!lease_) return DrivenSubmission(submit(std::move(query)), nullptr);
    auto [reply_tx, reply_rx] = runtime::oneshot<QueryReply>();
    const wire::Guid guid = query.guid;
    // Commands already in the channel go first: the task takes them only once
    // it has the connection back.
    std::unique_ptr<DrivenQuery> driven;
    if (!channel_->ready()) driven = DrivenQuery::start(lease_, query, reply_tx);
    SendOp queued;
    if (!driven) {
        queued = send_command(*channel_, RunCmd{std::move(query), std::move(reply_tx)});
        // Asked once the command is in: a lease lent before it would be taken
        // back at once for it, and the ask lost.
        lease_->ask();
    }
    return DrivenSubmission(Submission{std::move(queued), std::move(reply_rx), CancelHandle(channel_, guid)},
                              std::move(driven));
}

BatchSubmission SessionHandle::submit_batch(std::vector<wire::Query> queries) const {
    auto [reply_tx, reply_rx] = runtime::oneshot<BatchReply>();
    auto batch = std::make_shared<QueryBatch>(std::move(queries), std::move(reply_tx));
    std::weak_ptr<QueryBatch> weak = batch;
    SendOp queued = send_command(*channel_, RunBatchCmd{std::move(batch)});
    return BatchSubmission{std::move(queued), std::move(reply_rx), BatchCancel(channel_, std::move(weak))};
}

SendOp SessionHandle::restart() const { return send_command(*channel_, RestartCmd{}); }

SendOp SessionHandle::stop() const { return send_command(*channel_, StopCmd{}); }

void SessionHandle::set_restart_on_query(bool on) const noexcept { channel_->set_restart_on_query(on); }

std::optional<std::string> SessionHandle::give_up_cause() const {
    if (channel_->inherited()) return std::string(kInheritedSession);
    return channel_->give_up();
}

bool SessionHandle::connection_lent() const noexcept { return lease_ && lease_->state() != Lease::State::Task; }

std::uint64_t SessionHandle::lease_uses() const noexcept { return lease_ ? lease_->uses() : 0; }

StatusOp SessionHandle::status() const {
    auto [tx, rx] = runtime::oneshot<Result<SessionStatus, Invariant>>();
    Command cmd{StatusCmd{std::move(tx)}};
    if (answered_as_inherited(*channel_, cmd)) return std::move(rx);
    // Parked for room, the request stays wanted as long as its reply is awaited.
    if (!channel_->send(std::move(cmd))) {
        auto [tx2, rx2] = runtime::oneshot<Result<SessionStatus, Invariant>>();
        tx2.send(fail(Invariant{kCmdChannelClosed}));
        return std::move(rx2);
    }
    return std::move(rx);
}

}  // namespace kova::session
