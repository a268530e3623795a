#include "kova/session/pending_queries.hpp"

#include <algorithm>
#include <utility>

namespace kova::session {

namespace {

// Appends the Query frame of `query` under `tag`. The text travels in the
// message while it is encoded and comes back: never copied.
void append_query(std::vector<std::byte>& frames, u128 tag, wire::Query& query) {
    wire::ClientMessage msg{tag, std::move(query)};
    wire::append_message(frames, msg);
    query = std::get<wire::Query>(std::move(msg.body));
}

}  // namespace

template <class Entries, class Batches, class Single, class Slot>
void PendingQueries::each_waiting(Entries& entries, Batches& batches, Single&& single, Slot&& slot) {
    auto it = entries.begin();
    for (auto& [first, range] : batches) {
        for (std::size_t i = 0; i < range.queries.size(); ++i) {
            if (range.batch->settled(i)) continue;
            const u128 tag = first + i;
            for (; it != entries.end() && it->first < tag; ++it) single(it->first, it->second);
            slot(tag, range, i);
        }
    }
    for (; it != entries.end(); ++it) single(it->first, it->second);
}

void PendingQueries::add(u128 tag, wire::Query query, Reply reply) {
    entries_.insert_or_assign(tag, Entry{std::move(query), std::move(reply), std::chrono::steady_clock::now()});
}

void PendingQueries::add_batch(u128 first_tag, const std::shared_ptr<QueryBatch>& batch) {
    std::vector<wire::Query> queries = batch->take_queries();
    if (queries.empty()) return;
    const std::size_t n = queries.size();
    batches_.insert_or_assign(first_tag,
                              BatchRange{batch, std::move(queries), n, std::chrono::steady_clock::now()});
}

std::optional<std::pair<PendingQueries::Ranges::iterator, std::size_t>> PendingQueries::waiting_slot(u128 tag) {
    auto it = batches_.upper_bound(tag);
    if (it == batches_.begin()) return std::nullopt;
    --it;
    const u128 index = tag - it->first;
    if (index >= it->second.queries.size()) return std::nullopt;
    const auto i = static_cast<std::size_t>(index);
    if (it->second.batch->settled(i)) return std::nullopt;
    return std::make_pair(it, i);
}

u128 PendingQueries::append_frames(u128 from, u128 end, std::vector<std::byte>& frames, std::size_t max_bytes) {
    for (u128 tag = from; tag < end; ++tag) {
        auto slot = waiting_slot(tag);
        if (!slot) continue;
        if (frames.size() >= max_bytes) return tag;
        append_query(frames, tag, slot->first->second.queries[slot->second]);
    }
    return end;
}

bool PendingQueries::complete(u128 tag, wire::MultiResult results) {
    if (auto it = entries_.find(tag); it != entries_.end()) {
        Entry entry = std::move(it->second);
        entries_.erase(it);
        entry.reply.send(QueryReply{std::move(results), {}});
        return true;
    }
    auto slot = waiting_slot(tag);
    if (!slot) return false;
    auto [it, index] = *slot;
    if (--it->second.open > 0) {
        it->second.batch->settle(index, QueryReply{std::move(results), {}});
        return true;
    }
    // The last reply of the batch: forgotten before the batch sends them all.
    auto batch = std::move(it->second.batch);
    batches_.erase(it);
    batch->settle(index, QueryReply{std::move(results), {}});
    return true;
}

void PendingQueries::fail_all(const wire::QueryError& error, const std::string& cause, SessionStatus status) {
    // Taken out first: the table is empty before any answer runs its callback.
    auto entries = std::move(entries_);
    auto batches = std::move(batches_);
    entries_.clear();
    batches_.clear();
    auto answer = [&] {
        wire::MultiResult results;
        results.emplace_back(error);
        return QueryReply{std::move(results), cause, status};
    };
    each_waiting(
        entries, batches, [&](u128, Entry& entry) { entry.reply.send(answer()); },
        [&](u128, BatchRange& range, std::size_t i) { range.batch->settle(i, answer()); });
}

void PendingQueries::append_resubmission(std::vector<std::byte>& frames) const {
    auto append = [&](u128 tag, const wire::Query& query) {
        wire::append_message(frames, wire::ClientMessage{tag, query});
    };
    each_waiting(
        entries_, batches_, [&](u128 tag, const Entry& entry) { append(tag, entry.query); },
        [&](u128 tag, const BatchRange& range, std::size_t i) { append(tag, range.queries[i]); });
}

std::optional<u128> PendingQueries::find(wire::Guid guid) const {
    std::optional<u128> found;
    each_waiting(
        entries_, batches_,
        [&](u128 tag, const Entry& entry) {
            if (!found && entry.query.guid == guid) found = tag;
        },
        [&](u128 tag, const BatchRange& range, std::size_t i) {
            if (!found && range.queries[i].guid == guid) found = tag;
        });
    return found;
}

std::optional<std::chrono::steady_clock::time_point> PendingQueries::newest_registered() const noexcept {
    if (entries_.empty() && batches_.empty()) return std::nullopt;
    if (batches_.empty()) return entries_.rbegin()->second.registered;
    if (entries_.empty()) return batches_.rbegin()->second.registered;
    const auto& single = *entries_.rbegin();
    const auto& batch = *batches_.rbegin();
    return single.first > batch.first ? single.second.registered : batch.second.registered;
}

std::size_t PendingQueries::size() const noexcept {
    std::size_t n = entries_.size();
    for (const auto& [first, range] : batches_) n += range.open;
    return n;
}

}  // namespace kova::session
