// A pipelined batch's slots, filled by the replies, and its one reply.
#include "kova/session/query_batch.hpp"

#include <utility>

namespace kova::session {

QueryBatch::QueryBatch(std::vector<wire::Query> queries, runtime::OneshotSender<BatchReply> reply)
    : queries_(std::move(queries)), replies_(queries_.size()), settled_(queries_.size(), 0), open_(queries_.size()),
      reply_(std::move(reply)) {
    guids_.reserve(queries_.size());
    for (const auto& q : queries_) guids_.push_back(q.guid);
    if (open_ == 0) reply_.send(BatchReply{});
}

void QueryBatch::settle(std::size_t index, QueryReply reply) {
    if (index >= settled_.size() || settled_[index]) return;
    settled_[index] = 1;
    replies_[index] = std::move(reply);
    if (--open_ == 0) reply_.send(std::move(replies_));
}

void QueryBatch::fail_open(const wire::QueryError& error, const std::string& cause, SessionStatus status) {
    for (std::size_t i = 0; i < settled_.size() && open_ > 0; ++i) {
        if (settled_[i]) continue;
        wire::MultiResult results;
        results.emplace_back(error);
        settle(i, QueryReply{std::move(results), cause, status});
    }
}

}  // namespace kova::session
