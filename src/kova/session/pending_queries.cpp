#include "kova/session/pending_queries.hpp"

#include <algorithm>
#include <utility>

namespace kova::session {

namespace {

// At least what a Query frame adds to its text: header, tag, length, GUID.
constexpr std::size_t kFrameOverhead = 64;

}  // namespace

void PendingQueries::Entry::answer(QueryReply r) {
    if (batch) {
        batch->settle(index, std::move(r));
    } else {
        reply.send(std::move(r));
    }
}

void PendingQueries::add(u128 tag, wire::Query query, Reply reply) {
    entries_.insert_or_assign(tag, Entry{std::move(query), std::move(reply), nullptr, 0});
}

void PendingQueries::add_batch(u128 first_tag, const std::shared_ptr<QueryBatch>& batch) {
    std::vector<wire::Query> queries = batch->take_queries();
    u128 tag = first_tag;
    for (std::size_t i = 0; i < queries.size(); ++i, ++tag) {
        // Tags only grow: each goes in at the end of the map.
        entries_.insert_or_assign(entries_.end(), tag, Entry{std::move(queries[i]), Reply{}, batch, i});
    }
}

u128 PendingQueries::append_frames(u128 from, u128 end, std::vector<std::byte>& frames,
                                   std::size_t max_bytes) {
    for (auto it = entries_.lower_bound(from); it != entries_.end() && it->first < end; ++it) {
        if (frames.size() >= max_bytes) return it->first;
        // append_message reserves exactly what it adds; growing geometrically
        // here keeps many frames from costing a reallocation each.
        const std::size_t need = frames.size() + it->second.query.sql.size() + kFrameOverhead;
        if (frames.capacity() < need) frames.reserve(std::max(need, 2 * frames.capacity()));
        // The text travels in the message while it is encoded and comes back: never copied.
        wire::ClientMessage msg{it->first, std::move(it->second.query)};
        wire::append_message(frames, msg);
        it->second.query = std::get<wire::Query>(std::move(msg.body));
    }
    return end;
}

bool PendingQueries::complete(u128 tag, wire::MultiResult results) {
    auto it = entries_.find(tag);
    if (it == entries_.end()) return false;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    entry.answer(QueryReply{std::move(results), {}});
    return true;
}

void PendingQueries::fail_all(const wire::QueryError& error, const std::string& cause) {
    // Taken out first: the table is empty before any answer runs its callback.
    auto entries = std::move(entries_);
    entries_.clear();
    for (auto& [tag, entry] : entries) {
        wire::MultiResult results;
        results.emplace_back(error);
        entry.answer(QueryReply{std::move(results), cause});
    }
}

void PendingQueries::append_resubmission(std::vector<std::byte>& frames) const {
    for (const auto& [tag, entry] : entries_) wire::append_message(frames, wire::ClientMessage{tag, entry.query});
}

std::optional<u128> PendingQueries::find(wire::Guid guid) const {
    for (const auto& [tag, entry] : entries_)
        if (entry.query.guid == guid) return tag;
    return std::nullopt;
}

}  // namespace kova::session
