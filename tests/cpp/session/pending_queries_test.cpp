// The pending-query table on its own: no session, no sockets, no clock.
#include "kova/session/pending_queries.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kova::session {
namespace {

using runtime::Poll;

// The GUID is what find looks queries up by.
wire::Query query(const std::string& sql, std::uint64_t guid) { return wire::Query{wire::Guid{guid}, sql}; }

// A query registered under `tag`, and the receiving end of its reply.
ResultOp add(PendingQueries& table, u128 tag, const std::string& sql, std::uint64_t guid) {
    // The sender goes into the table; the caller keeps the receiver.
    auto [tx, rx] = runtime::oneshot<Replies>();
    table.add(tag, one_query(query(sql, guid)), std::move(tx));
    return std::move(rx);
}

// The reply now in `rx`; nullopt when none came (the channel is open or closed empty).
std::optional<QueryReply> reply_of(ResultOp& rx) {
    std::optional<Replies> r;
    // Anything but Ready covers both an open channel and one closed with no value.
    if (rx.try_take(r) != Poll::Ready) return std::nullopt;
    // Each query here is added alone, so its reply holds exactly one entry.
    EXPECT_EQ(r->size(), 1u);
    if (r->size() != 1) return std::nullopt;
    return std::move(r->front());
}

// Returns a default QueryError when the reply is not exactly one error, so the comparison that
// follows fails instead of reading a wrong variant.
wire::QueryError only_error(const QueryReply& r) {
    EXPECT_EQ(r.results.size(), 1u);
    if (r.results.size() != 1 || !std::holds_alternative<wire::QueryError>(r.results[0])) return {};
    return std::get<wire::QueryError>(r.results[0]);
}

// complete takes a MultiResult; this wraps one error item in one.
wire::MultiResult one_error(wire::QueryError e) {
    wire::MultiResult r;
    r.emplace_back(std::move(e));
    return r;
}

TEST(PendingQueries, CompleteDeliversByTagAndForgets) {
    PendingQueries table;
    auto first = add(table, 1, "select 1", 11);
    auto second = add(table, 2, "select 2", 22);

    // Answers arrive in any order; each reaches the query of its tag.
    ASSERT_TRUE(table.complete(2, one_error(wire::query_error_from_code(1000, "two"))));
    EXPECT_FALSE(first.ready());
    auto r2 = reply_of(second);
    ASSERT_TRUE(r2);
    EXPECT_EQ(only_error(*r2).message, "two");
    // complete leaves cause empty; only fail_all fills it, as the later test shows.
    EXPECT_TRUE(r2->cause.empty());

    // A second answer under the same tag finds nobody.
    EXPECT_FALSE(table.complete(2, {}));
    // A tag never added returns false too and removes nothing, so one entry remains.
    EXPECT_FALSE(table.complete(7, {}));
    EXPECT_EQ(table.size(), 1u);

    // An empty MultiResult still counts as an answer: the reply arrives with no results.
    ASSERT_TRUE(table.complete(1, {}));
    auto r1 = reply_of(first);
    ASSERT_TRUE(r1);
    EXPECT_TRUE(r1->results.empty());
    EXPECT_TRUE(table.empty());
}

TEST(PendingQueries, AnswerForADroppedReceiverIsStillRemoved) {
    PendingQueries table;
    { auto gone = add(table, 5, "q", 1); }
    // complete still returns true and removes the entry, so the table does not keep answers nobody
    // will take.
    EXPECT_TRUE(table.complete(5, {}));
    EXPECT_TRUE(table.empty());
}

TEST(PendingQueries, FailAllAnswersEveryQueryOnceWithTheCause) {
    struct Case {
        wire::QueryError error;
        const char* cause;
    };
    const Case cases[] = {
        {wire::QueryError::SessionEnded(), "Session stopped externally"},
        {wire::QueryError::RequestAborted(), "Recv failed - early eof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        PendingQueries table;
        std::vector<ResultOp> receivers;
        // Tags 1 to 3, all with the same text and GUID 0; fail_all does not depend on them.
        for (u128 tag = 1; tag <= 3; ++tag) receivers.push_back(add(table, tag, "q", 0));
        // One call answers every entry with the same error and cause and leaves the table empty.
        table.fail_all(c.error, c.cause);
        EXPECT_TRUE(table.empty());
        for (auto& rx : receivers) {
            auto r = reply_of(rx);
            ASSERT_TRUE(r);
            EXPECT_EQ(only_error(*r), c.error);
            EXPECT_EQ(r->cause, c.cause);
        }
    }
}

TEST(PendingQueries, ResubmissionRepeatsEveryQueryUnderItsFirstTagInOrder) {
    PendingQueries table;
    // Added with tag 9 before tag 3, yet the frames come out in tag order, 3 first.
    auto a = add(table, 9, "select 9", 90);
    auto b = add(table, 3, "select 3", 30);
    std::vector<std::byte> frames;
    table.append_resubmission(frames);

    std::vector<std::byte> expected;
    wire::append_message(expected, wire::ClientMessage{3, query("select 3", 30)});
    wire::append_message(expected, wire::ClientMessage{9, query("select 9", 90)});
    EXPECT_EQ(frames, expected);
    // Appending the resubmission only writes frames; it neither removes nor answers anything.
    EXPECT_EQ(table.size(), 2u);  // still waiting for their answers
    EXPECT_FALSE(a.ready());
    EXPECT_FALSE(b.ready());

    // An empty table appends nothing.
    PendingQueries empty;
    std::vector<std::byte> none;
    empty.append_resubmission(none);
    EXPECT_TRUE(none.empty());
}

TEST(PendingQueries, FindsTheTagOfAWaitingQueryByGuid) {
    PendingQueries table;
    auto a = add(table, 4, "a", 40);
    auto b = add(table, 8, "b", 80);
    EXPECT_EQ(table.find(wire::Guid{80}), std::optional<u128>(8));
    EXPECT_EQ(table.find(wire::Guid{40}), std::optional<u128>(4));
    EXPECT_EQ(table.find(wire::Guid{99}), std::nullopt);
    ASSERT_TRUE(table.complete(8, {}));
    // Once tag 8 is answered, its GUID no longer maps to a tag.
    EXPECT_EQ(table.find(wire::Guid{80}), std::nullopt);
}

TEST(PendingQueries, ClearClosesEveryChannelWithoutAValue) {
    PendingQueries table;
    auto a = add(table, 1, "a", 1);
    // clear drops every sender without sending, so the receiver sees Closed, not an answer as with
    // fail_all.
    table.clear();
    EXPECT_TRUE(table.empty());
    std::optional<Replies> r;
    EXPECT_EQ(a.try_take(r), Poll::Closed);
}

}  // namespace
}  // namespace kova::session
