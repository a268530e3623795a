#pragma once
// The queries sent and not yet answered, by tag: who waits for which result,
// what goes out again after a reconnect, and who is told what when a
// connection or the whole session is given up.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova/runtime/oneshot.hpp"
#include "kova/session/query_batch.hpp"
#include "kova/session/reply.hpp"
#include "kova/util/u128.hpp"
#include "kova/wire/client_message.hpp"
#include "kova/wire/query_error.hpp"
#include "kova/wire/server_message.hpp"

namespace kova::session {

class PendingQueries {
public:
    using Reply = runtime::OneshotSender<QueryReply>;

    // Registers `query`, sent under `tag`, with the channel its answer goes to.
    void add(u128 tag, wire::Query query, Reply reply);

    // Registers every query of `batch`, the i-th sent under `first_tag` + i;
    // each reply fills its slot of the batch.
    void add_batch(u128 first_tag, const std::shared_ptr<QueryBatch>& batch);

    // Appends the Query frames of the waiting queries with tags in [`from`,
    // `end`), in ascending tag order, until `frames` holds at least
    // `max_bytes`. Returns the tag to go on from (`end` when all are out).
    u128 append_frames(u128 from, u128 end, std::vector<std::byte>& frames, std::size_t max_bytes);

    // Hands `results` to the query sent under `tag` and forgets it. False when
    // no query waits under that tag; the results are then dropped.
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

    // Forgets every query; their channels close without a value.
    void clear() noexcept {
        entries_.clear();
        batches_.clear();
    }

    // When the query registered last of those still waiting was registered
    // (none waiting: nullopt). Tags grow with time, so it is the highest tag's.
    std::optional<std::chrono::steady_clock::time_point> newest_registered() const noexcept;

    // True while a single query waits for its reply under `tag`.
    bool waiting(u128 tag) const noexcept { return entries_.find(tag) != entries_.end(); }

    std::size_t size() const noexcept;
    bool empty() const noexcept { return entries_.empty() && batches_.empty(); }

private:
    struct Entry {
        wire::Query query;  // kept to be sent again after a reconnect
        Reply reply;
        std::chrono::steady_clock::time_point registered;
    };
    // A batch's queries under consecutive tags from the range's key: one
    // entry for the whole batch, its slots telling which still wait.
    struct BatchRange {
        std::shared_ptr<QueryBatch> batch;
        std::vector<wire::Query> queries;  // kept to be sent again after a reconnect
        std::size_t open;                  // slots without a reply
        std::chrono::steady_clock::time_point registered;
    };
    using Ranges = std::map<u128, BatchRange>;

    // The range holding `tag` and the slot's index, when that slot still waits.
    std::optional<std::pair<Ranges::iterator, std::size_t>> waiting_slot(u128 tag);
    // Calls single(tag, entry) or slot(tag, range, index) for every waiting
    // query of the two maps, in ascending tag order.
    template <class Entries, class Batches, class Single, class Slot>
    static void each_waiting(Entries& entries, Batches& batches, Single&& single, Slot&& slot);

    std::map<u128, Entry> entries_;  // single queries, ascending tag order
    Ranges batches_;                 // by first tag
};

}  // namespace kova::session
