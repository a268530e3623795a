#pragma once
// A pipelined batch on the session side: its queries until they are
// registered, then one slot per query that its reply fills; the last reply
// sends every slot, in the order given, on the batch's one-shot channel.
// Touched only on the session's strand once its command was sent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kova/runtime/oneshot.hpp"
#include "kova/session/reply.hpp"
#include "kova/wire/client_message.hpp"
#include "kova/wire/query_error.hpp"

namespace kova::session {

class QueryBatch {
public:
    QueryBatch(std::vector<wire::Query> queries, runtime::OneshotSender<BatchReply> reply);

    std::size_t size() const noexcept { return guids_.size(); }

    // The queries, moved out once to be registered.
    std::vector<wire::Query> take_queries() noexcept { return std::move(queries_); }

    // Fills slot `index`; the last one sends the whole batch. A slot already
    // filled keeps its first reply.
    void settle(std::size_t index, QueryReply reply);
    bool settled(std::size_t index) const noexcept { return settled_[index] != 0; }
    wire::Guid guid(std::size_t index) const noexcept { return guids_[index]; }

    // Answers every slot still open with `error` alone and the report text `cause`.
    void fail_open(const wire::QueryError& error, const std::string& cause,
                   SessionStatus status = SessionStatus::Connected);

private:
    std::vector<wire::Query> queries_;
    std::vector<wire::Guid> guids_;
    BatchReply replies_;
    std::vector<std::uint8_t> settled_;
    std::size_t open_;
    runtime::OneshotSender<BatchReply> reply_;
};

}  // namespace kova::session
