#include "kova/session/pending_queries.hpp"

#include <utility>

namespace kova::session {

void PendingQueries::add(u128 tag, wire::Query query, Reply reply) {
    entries_.insert_or_assign(tag, Entry{std::move(query), std::move(reply)});
}

bool PendingQueries::complete(u128 tag, wire::MultiResult results) {
    auto it = entries_.find(tag);
    if (it == entries_.end()) return false;
    Reply reply = std::move(it->second.reply);
    entries_.erase(it);
    reply.send(QueryReply{std::move(results), {}});
    return true;
}

void PendingQueries::fail_all(const wire::QueryError& error, const std::string& cause) {
    // Taken out first: the table is empty before any answer runs its callback.
    auto entries = std::move(entries_);
    entries_.clear();
    for (auto& [tag, entry] : entries) {
        wire::MultiResult results;
        results.emplace_back(error);
        entry.reply.send(QueryReply{std::move(results), cause});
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
