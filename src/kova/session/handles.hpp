#pragma once
// The handle side of a running session. Handles never touch session state:
// every operation is a command sent into the session's channel, and every
// answer arrives on a one-shot channel. All operations here return at once;
// what they hand back is a receiver to wait on (blocking, with wait_for) or to
// be called back from (on_ready) — which one is the Python layer's choice.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova/session/reply.hpp"
#include "kova/util/result.hpp"
#include "kova/wire/client_message.hpp"

namespace kova::session {

class CommandChannel;
class Lease;
class DrivenQuery;
class QueryBatch;

class CancelHandle {
public:
    CancelHandle(std::shared_ptr<CommandChannel> channel, wire::Guid guid);
    CancelHandle(const CancelHandle&);
    // Takes the other's place as a sender, without a turn on the channel's lock;
    // the moved-from handle is only destroyed.
    CancelHandle(CancelHandle&& other) noexcept;
    CancelHandle& operator=(const CancelHandle&) = delete;
    ~CancelHandle();

    SendOp cancel() const;
    wire::Guid guid() const noexcept { return guid_; }

private:
    std::shared_ptr<CommandChannel> channel_;
    wire::Guid guid_;
};

// Cancels on the server every query of a batch that has no reply yet.
class BatchCancel {
public:
    BatchCancel(std::shared_ptr<CommandChannel> channel, std::weak_ptr<QueryBatch> batch);
    BatchCancel(const BatchCancel&);
    BatchCancel& operator=(const BatchCancel&) = delete;
    ~BatchCancel();

    SendOp cancel() const;

private:
    std::shared_ptr<CommandChannel> channel_;
    std::weak_ptr<QueryBatch> batch_;  // the session owns it; gone once every reply is sent
};

struct BatchSubmission {
    SendOp queued;         // the batch's one command is in the channel
    BatchResultOp result;  // every query's outcome, at once
    BatchCancel cancel;
};

struct Submission {
    SendOp queued;      // the Run command is in the channel
    ResultOp result;    // the query's outcome
    CancelHandle cancel;
};

// A query whose caller waits for its outcome (blocking, or awaiting on an
// asyncio loop): when the session lends its idle connection, `driven` is set
// and the caller's thread runs the round trip itself (nothing goes through
// the channel, and queued is empty); otherwise it is a plain submission.
struct DrivenSubmission {
    Submission submission;
    std::unique_ptr<DrivenQuery> driven;
    DrivenSubmission(Submission s, std::unique_ptr<DrivenQuery> d);
    DrivenSubmission(DrivenSubmission&&) noexcept;
    ~DrivenSubmission();
};

class SessionHandle {
public:
    explicit SessionHandle(std::shared_ptr<CommandChannel> channel, std::shared_ptr<Lease> lease = nullptr);
    SessionHandle(SessionHandle&&) noexcept;
    SessionHandle(const SessionHandle&) = delete;
    SessionHandle& operator=(const SessionHandle&) = delete;
    ~SessionHandle();  // the last handle (with every CancelHandle) gone ends the session

    // Fails at once, before anything is sent, for a text over 1048576 bytes.
    Result<Submission, wire::ProtoError> submit_query(std::string sql) const;
    // Sends a Run for an already created query.
    Submission submit(wire::Query query) const;
    // The same for a caller that waits for the outcome.
    DrivenSubmission submit_driven(wire::Query query) const;
    // Sends already created queries as one pipelined batch: one command, one
    // write of all their frames.
    BatchSubmission submit_batch(std::vector<wire::Query> queries) const;
    SendOp restart() const;
    SendOp stop() const;
    // Whether a query that finds the session given up on every host restarts
    // it (SessionConfig::restart_on_query); for queries sent from now on.
    void set_restart_on_query(bool on) const noexcept;
    // The report of the give-up (or stop) the session sits in: the cause a
    // query sent now is answered with. Nothing while a phase runs.
    std::optional<std::string> give_up_cause() const;
    StatusOp status() const;
    // True while the session has lent its idle connection to blocking callers.
    bool connection_lent() const noexcept;
    // How often callers took the lent connection or read bytes on it: grows
    // only while queries run on their callers' threads.
    std::uint64_t lease_uses() const noexcept;

private:
    std::shared_ptr<CommandChannel> channel_;
    std::shared_ptr<Lease> lease_;  // null: the session never lends its connection
};

}  // namespace kova::session
