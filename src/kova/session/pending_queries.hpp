#pragma once
// The queries sent and not yet answered, by tag: who waits for which result,
// what goes out again after a reconnect, and who is told what when a
// connection or the whole session is given up.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kova/runtime/oneshot.hpp"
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
        Reply reply;
    };
    std::map<u128, Entry> entries_;  // ascending tag order
};

}  // namespace kova::session
