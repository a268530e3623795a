#pragma once
// The queries sent and not yet answered, by tag: who waits for which result,
// what goes out again after a reconnect, and who is told what when a
// connection or the whole session is given up.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova/runtime/oneshot.hpp"
#include "kova/session/query_batch.hpp"
#include "kova/session/session.hpp"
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

    // Answers every query, in ascending tag order, with `error` alone and the
    // report text `cause`, and forgets them all.
    void fail_all(const wire::QueryError& error, const std::string& cause);

    // Appends a Query frame for every waiting query, in ascending tag order,
    // each under the tag it was first sent with. The queries stay registered.
    void append_resubmission(std::vector<std::byte>& frames) const;

    // The tag of the waiting query with this GUID, if there is one.
    std::optional<u128> find(wire::Guid guid) const;

    // Forgets every query; their channels close without a value.
    void clear() noexcept { entries_.clear(); }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

private:
    struct Entry {
        wire::Query query;  // kept to be sent again after a reconnect
        Reply reply;        // a single query's channel, or
        std::shared_ptr<QueryBatch> batch;  // the batch whose slot `index` it fills
        std::size_t index = 0;

        void answer(QueryReply r);
    };
    std::map<u128, Entry> entries_;  // ascending tag order
};

}  // namespace kova::session
