#include "kova/session/pending_queries.hpp"

#include <iterator>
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

template <class Map>
auto PendingQueries::waiting_slot(Map& entries, u128 tag)
    -> std::optional<std::pair<decltype(entries.begin()), std::size_t>> {
    auto it = entries.upper_bound(tag);
    if (it == entries.begin()) return std::nullopt;
    --it;
    const u128 index = tag - it->first;
    if (index >= it->second.slots.size()) return std::nullopt;
    const auto i = static_cast<std::size_t>(index);
    if (it->second.slots[i].settled) return std::nullopt;
    return std::make_pair(it, i);
}

void PendingQueries::send(Entry& entry) {
    Replies replies;
    replies.reserve(entry.slots.size());
    for (Slot& slot : entry.slots) replies.push_back(std::move(slot.reply));
    entry.reply.send(std::move(replies));
}

void PendingQueries::add(u128 first_tag, Queries queries, Reply reply) {
    const std::size_t n = queries.size();
    if (n == 0) return;
    Entry entry{{}, n, std::move(reply), std::chrono::steady_clock::now()};
    entry.slots.reserve(n);
    for (wire::Query& q : queries) entry.slots.push_back(Slot{std::move(q), {}, false});
    // Tags grow: a new operation nearly always goes last.
    entries_.insert_or_assign(entries_.end(), first_tag, std::move(entry));
}

u128 PendingQueries::append_frames(u128 from, u128 end, std::vector<std::byte>& frames, std::size_t max_bytes) {
    if (entries_.empty() || from >= end) return end;
    // The operation holding `from`: the last one, for an operation just registered.
    auto it = std::prev(entries_.end());
    if (it->first > from) {
        it = entries_.upper_bound(from);
        if (it != entries_.begin()) --it;
    }
    bool appended = false;
    for (; it != entries_.end() && it->first < end; ++it) {
        auto& slots = it->second.slots;
        const std::size_t first = from > it->first ? static_cast<std::size_t>(from - it->first) : 0;
        for (std::size_t i = first; i < slots.size(); ++i) {
            const u128 tag = it->first + i;
            if (tag >= end) return end;
            if (slots[i].settled) continue;
            if (appended && frames.size() >= max_bytes) return tag;
            append_query(frames, tag, slots[i].query);
            appended = true;
        }
    }
    return end;
}

bool PendingQueries::complete(u128 tag, wire::MultiResult results) {
    auto slot = waiting_slot(entries_, tag);
    if (!slot) return false;
    auto [it, index] = *slot;
    Slot& s = it->second.slots[index];
    s.reply = QueryReply{std::move(results), {}};
    s.settled = true;
    if (--it->second.open > 0) return true;
    // The operation's last reply: forgotten before its replies go out.
    Entry done = std::move(it->second);
    entries_.erase(it);
    send(done);
    return true;
}

void PendingQueries::fail_all(const wire::QueryError& error, const std::string& cause, SessionStatus status) {
    // Taken out first: the table is empty before any answer runs its callback.
    Entries entries = std::move(entries_);
    entries_.clear();
    for (auto& [first, entry] : entries) {
        for (Slot& slot : entry.slots) {
            if (slot.settled) continue;
            wire::MultiResult results;
            results.emplace_back(error);
            slot.reply = QueryReply{std::move(results), cause, status};
            slot.settled = true;
        }
        send(entry);
    }
}

void PendingQueries::append_resubmission(std::vector<std::byte>& frames) const {
    for (const auto& [first, entry] : entries_) {
        for (std::size_t i = 0; i < entry.slots.size(); ++i) {
            if (entry.slots[i].settled) continue;
            wire::append_message(frames, wire::ClientMessage{first + i, entry.slots[i].query});
        }
    }
}

std::optional<u128> PendingQueries::find(wire::Guid guid) const {
    for (const auto& [first, entry] : entries_) {
        for (std::size_t i = 0; i < entry.slots.size(); ++i) {
            if (!entry.slots[i].settled && entry.slots[i].query.guid == guid) return first + i;
        }
    }
    return std::nullopt;
}

Guids PendingQueries::waiting_of(const Guids& operation) const {
    Guids waiting;
    if (operation.empty()) return waiting;
    for (const auto& [first, entry] : entries_) {
        const auto& slots = entry.slots;
        if (slots.size() != operation.size() || slots.front().query.guid != operation.front()) continue;
        for (const Slot& slot : slots) {
            if (!slot.settled) waiting.push_back(slot.query.guid);
        }
        break;
    }
    return waiting;
}

bool PendingQueries::waiting(u128 tag) const noexcept { return waiting_slot(entries_, tag).has_value(); }

std::optional<std::chrono::steady_clock::time_point> PendingQueries::newest_registered() const noexcept {
    if (entries_.empty()) return std::nullopt;
    return entries_.rbegin()->second.registered;
}

std::size_t PendingQueries::size() const noexcept {
    std::size_t n = 0;
    for (const auto& [first, entry] : entries_) n += entry.open;
    return n;
}

}  // namespace kova::session
