#pragma once
// The queries sent and not yet answered, by tag: who waits for which result,
// what goes out again after a reconnect, and who is told what when a
// connection or the whole session is given up.
//
// One entry per operation (reply.hpp): its queries went out under
// consecutive tags from the entry's key, each reply fills its query's slot,
// and the last one sends every slot, in order, on the operation's one-shot.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kova/runtime/oneshot.hpp"
#include "kova/session/reply.hpp"
#include "kova/util/u128.hpp"
#include "kova/wire/client_message.hpp"
#include "kova/wire/query_error.hpp"
#include "kova/wire/server_message.hpp"

namespace kova::session {

class PendingQueries {
public:
    using Reply = runtime::OneshotSender<Replies>;

    // Registers the queries of one operation, the i-th sent under
    // `first_tag` + i, with the channel their replies go to. Nothing for none.
    void add(u128 first_tag, Queries queries, Reply reply);

    // Appends the Query frames of the waiting queries with tags in [`from`,
    // `end`), in ascending tag order: the first always, the next ones while
    // `frames` holds less than `max_bytes`. Returns the tag to go on from
    // (`end` when all are out).
    u128 append_frames(u128 from, u128 end, std::vector<std::byte>& frames, std::size_t max_bytes);

    // Hands `results` to the query sent under `tag` and forgets it (with its
    // operation, when that was the operation's last). False when no query
    // waits under that tag; the results are then dropped.
    bool complete(u128 tag, wire::MultiResult results);

    // Answers every query, in ascending tag order, with `error` alone, the
    // report text `cause` and the session's `status`, and forgets them all.
    void fail_all(const wire::QueryError& error, const std::string& cause,
                  SessionStatus status = SessionStatus::Connected);

    // Appends a Query frame for every waiting query, in ascending tag order,
    // each under the tag it was first sent with. The queries stay registered.
    void append_resubmission(std::vector<std::byte>& frames) const;

    // The tag of the waiting query with this GUID, if there is one.
    std::optional<u128> find(wire::Guid guid) const;

    // Of the operation whose queries have these GUIDs (in order), the GUIDs of
    // those still waiting; none when the table does not hold the operation.
    Guids waiting_of(const Guids& operation) const;

    // Forgets every query; their channels close without a value.
    void clear() noexcept { entries_.clear(); }

    // When the operation registered last of those still waiting was
    // registered (none waiting: nullopt). Tags grow with time, so it is the
    // highest tag's.
    std::optional<std::chrono::steady_clock::time_point> newest_registered() const noexcept;

    // True while a query waits for its reply under `tag`.
    bool waiting(u128 tag) const noexcept;

    std::size_t size() const noexcept;
    bool empty() const noexcept { return entries_.empty(); }

private:
    struct Slot {
        wire::Query query;  // kept to be sent again after a reconnect
        QueryReply reply;
        bool settled = false;
    };
    struct Entry {
        OneOrMore<Slot> slots;  // the i-th under the key's tag + i
        std::size_t open;       // slots without a reply
        Reply reply;
        std::chrono::steady_clock::time_point registered;
    };
    using Entries = std::map<u128, Entry>;

    // The entry holding `tag` and the slot's index, when that slot still waits.
    template <class Map>
    static auto waiting_slot(Map& entries, u128 tag) -> std::optional<std::pair<decltype(entries.begin()), std::size_t>>;
    // Sends every slot's reply on the entry's channel.
    static void send(Entry& entry);

    Entries entries_;  // by first tag
};

}  // namespace kova::session
