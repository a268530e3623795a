#pragma once
// The reply vocabulary between a session and its callers: what a command's
// one-shot carries back (sent, a status, an operation's replies) and the
// fixed texts of the replies the session makes up itself.
//
// An operation is one query or several pipelined ones: they are registered
// at once under consecutive tags, their frames go out together, and one
// reply carries every query's outcome, in the order given. A query run alone
// is an operation of one, kept inline (no allocation of its own).

#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "kova/runtime/bounded_channel.hpp"
#include "kova/runtime/oneshot.hpp"
#include "kova/session/session_error.hpp"
#include "kova/util/result.hpp"
#include "kova/wire/client_message.hpp"
#include "kova/wire/server_message.hpp"

namespace kova::session {

// A broken internal invariant, e.g. "cmd channel shouldn't be closed".
struct Invariant {
    const char* text;
};

// Completes once the command is in the session's channel. Its error,
// ChannelClosed, is the broken invariant "cmd channel shouldn't be closed".
using Sent = runtime::SendResult;
using SendOp = runtime::OneshotReceiver<Sent>;
inline constexpr const char* kCmdChannelClosed = "cmd channel shouldn't be closed";
inline constexpr const char* kStatusOneshotClosed = "status oneshot should never be closed";
// Why a query on a session inherited across fork() ended at once.
inline constexpr const char* kInheritedSession =
    "the session belongs to the parent process: a child made by fork() has none of its threads, "
    "so build a new session in the child";
// Completes with the session's status; closed without a value is the broken
// invariant "status oneshot should never be closed".
using StatusOp = runtime::OneshotReceiver<Result<SessionStatus, Invariant>>;
// What a query's reply channel carries: the server's results, or the
// session's own outcome for the query (SessionEnded, RequestAborted) with, in
// `cause`, the text of the error report that led to it.
struct QueryReply {
    wire::MultiResult results;
    std::string cause;  // empty for the server's results
    // The session's status when it gave the query up; Connected for the server's results.
    SessionStatus status = SessionStatus::Connected;
};

// One per query of an operation, the first one inline.
template <class T>
using OneOrMore = boost::container::small_vector<T, 1>;
using Queries = OneOrMore<wire::Query>;
using Guids = OneOrMore<wire::Guid>;
using Replies = OneOrMore<QueryReply>;

// An operation of one query.
inline Queries one_query(wire::Query query) {
    Queries queries;
    queries.push_back(std::move(query));
    return queries;
}

// Completes with each query's reply, in the order the queries were given;
// closed without a value means the operation was dropped without a word
// (every query reports RequestAborted).
using ResultOp = runtime::OneshotReceiver<Replies>;

}  // namespace kova::session
