// Operations of several queries (pipelined batches) in the session core and
// the pending table, without sockets: registration, frames, replies in order,
// cancels, lost connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova/session/pending_queries.hpp"
#include "kova/session/session_core.hpp"

namespace kova::session {
namespace {

using Reaction = SessionCore::Reaction;

// Holds the command to run, its reply receiver, copies of the queries (run.queries is moved into
// the core) and their GUIDs for cancels.
struct Batch {
    RunCmd run;
    ResultOp result;
    std::vector<wire::Query> queries;  // copies, to build the expected frames
    Guids guids;
};

// Queries "q<i>" with GUIDs guid0 + i.
Batch make_batch(std::size_t n, std::uint64_t guid0 = 100, std::size_t text_size = 0) {
    // Texts are padded with spaces to text_size, so "q0" and "q299" both become 40 bytes and every
    // frame has the same size, which the write-bound test relies on.
    std::vector<wire::Query> qs;
    for (std::size_t i = 0; i < n; ++i) {
        std::string sql = "q" + std::to_string(i);
        if (sql.size() < text_size) sql.resize(text_size, ' ');
        qs.push_back(wire::Query{wire::Guid{guid0 + i}, sql});
    }
    // One oneshot for the whole batch; its Replies carries one QueryReply per query.
    auto [tx, rx] = runtime::oneshot<Replies>();
    Queries queries;
    Guids guids;
    for (const auto& q : qs) {
        queries.push_back(q);
        guids.push_back(q.guid);
    }
    return Batch{RunCmd{std::move(queries), std::move(tx)}, std::move(rx), std::move(qs), std::move(guids)};
}

// Unlike the single-query helper, returns the whole Replies vector.
std::optional<Replies> reply_of(ResultOp& rx) {
    std::optional<Replies> r;
    if (rx.try_take(r) != runtime::Poll::Ready) return std::nullopt;
    return r;
}

// A QueryResult under tag with one error item whose code is marker, so tests can tell which reply
// landed where.
wire::TaggedServerMessage result_for(u128 tag, std::uint64_t marker) {
    wire::TaggedServerMessage m;
    m.tag = tag;
    m.message.kind = wire::ServerMessage::Kind::QueryResult;
    // An error item whose code tells the replies apart.
    m.message.results.emplace_back(wire::QueryError{wire::QueryError::Kind::Unknown, static_cast<std::int32_t>(marker), {}});
    return m;
}

// nullopt when the reply is not exactly one error item.
std::optional<std::int32_t> marker_of(const QueryReply& r) {
    if (r.results.size() != 1 || !std::holds_alternative<wire::QueryError>(r.results[0])) return std::nullopt;
    return std::get<wire::QueryError>(r.results[0]).code;
}

// Reads the kind of a client-side error such as RequestAborted or SessionEnded, which tells
// aborted queries from answered ones.
std::optional<wire::QueryError::Kind> client_error(const QueryReply& r) {
    if (r.results.size() != 1 || !std::holds_alternative<wire::QueryError>(r.results[0])) return std::nullopt;
    return std::get<wire::QueryError>(r.results[0]).kind;
}

// The expected wire bytes: query i under tag first_tag + i, in batch order.
std::vector<std::byte> frames_of(const Batch& b, u128 first_tag) {
    std::vector<std::byte> out;
    for (std::size_t i = 0; i < b.queries.size(); ++i) wire::append_message(out, wire::ClientMessage{first_tag + i, b.queries[i]});
    return out;
}

// Runs the batch and collects every frame the core hands out for it, the
// first write's with the command.
std::vector<std::byte> all_batch_frames(SessionCore& core, Batch& b, std::size_t max_bytes, int* writes = nullptr,
                                        std::size_t* largest = nullptr) {
    std::vector<std::byte> all;
    std::vector<std::byte> frames;
    // The command is moved out of b.run, so the batch's run is empty afterwards.
    Command cmd = std::move(b.run);
    const Reaction reaction = core.connected_command(cmd, frames, max_bytes);
    EXPECT_TRUE(reaction == Reaction::Write || reaction == Reaction::WriteMore);
    // The first pass takes the frames connected_command wrote; each later pass takes those of a
    // more_frames call that returned true. frames is cleared after each pass, so writes and
    // largest see each write alone.
    for (bool more = true; more; more = core.more_frames(frames, max_bytes)) {
        if (writes) ++*writes;
        if (largest) *largest = std::max(*largest, frames.size());
        all.insert(all.end(), frames.begin(), frames.end());
        frames.clear();
    }
    return all;
}

TEST(QueryBatch, OneCommandRegistersEveryQueryAndTheirFramesGoOutInOneWrite) {
    SessionCore core(false);
    // The ping takes tag 1, so the batch starts at tag 2.
    EXPECT_EQ(core.ping().tag, u128{1});  // the batch's tags follow the counter
    auto b = make_batch(1000);
    Command cmd = std::move(b.run);
    std::vector<std::byte> frames;
    // The default bound lets all 1000 frames go in one write, hence Write rather than WriteMore.
    EXPECT_EQ(core.connected_command(cmd, frames), Reaction::Write);
    EXPECT_EQ(core.pending().size(), 1000u);
    EXPECT_EQ(frames, frames_of(b, 2));
    EXPECT_FALSE(core.more_frames(frames, 1));  // nothing left
    // Tags 2 to 1001 went to the batch, so the next ping gets 1002.
    EXPECT_EQ(core.ping().tag, u128{1002});
}

TEST(QueryBatch, LargeBatchesGoOutInBoundedWritesInTagOrder) {
    for (std::size_t max_bytes : {std::size_t{1}, std::size_t{500}, std::size_t{100000}}) {
        SCOPED_TRACE(max_bytes);
        SessionCore core(false);
        auto b = make_batch(300, 100, 40);
        int writes = 0;
        std::size_t largest = 0;
        EXPECT_EQ(all_batch_frames(core, b, max_bytes, &writes, &largest), frames_of(b, 1));
        // Every frame has the same size here; a write stops at the first frame past the bound.
        const std::size_t frame_size = frames_of(b, 1).size() / 300;
        // A write may pass the bound by less than one frame, since it stops after the first frame
        // that reaches past it.
        EXPECT_LT(largest, max_bytes + frame_size);
        // Rounds up total / largest. With max_bytes 1 each write holds one frame, largest equals
        // frame_size and (300·fs + fs − 1) / fs gives 300 writes.
        EXPECT_EQ(writes, static_cast<int>((300 * frame_size + largest - 1) / largest));
    }
}

// The frames of an operation too large for one write come before anything
// that follows it in the channel: more_frames hands them out first.
TEST(QueryBatch, AnOperationCutShortIsReportedAndFinishedBeforeTheNext) {
    SessionCore core(false);
    auto b = make_batch(3, 100, 40);
    Command cmd = std::move(b.run);
    std::vector<std::byte> frames;
    // With a bound of 1, the first write holds only tag 1's frame, so the core reports WriteMore.
    ASSERT_EQ(core.connected_command(cmd, frames, 1), Reaction::WriteMore);
    // From here frames is not cleared, so it gathers everything more_frames hands out.
    frames.clear();
    while (core.more_frames(frames, 1)) {
    }
    EXPECT_EQ(frames, [&] {
        std::vector<std::byte> rest;
        // Tags 2 and 3 carry queries 1 and 2, because the batch started at tag 1.
        for (u128 tag : {u128{2}, u128{3}}) wire::append_message(rest, wire::ClientMessage{tag, b.queries[static_cast<std::size_t>(tag) - 1]});
        return rest;
    }());
}

TEST(QueryBatch, RepliesInAnyOrderComeBackInTheBatchOrderAllAtOnce) {
    SessionCore core(false);
    auto b = make_batch(5);
    all_batch_frames(core, b, 1 << 20);
    // Four of five are answered out of order; the batch reply waits for the last one.
    for (u128 tag : {u128{3}, u128{1}, u128{5}, u128{2}}) {
        auto m = result_for(tag, 1000 + static_cast<std::uint64_t>(tag));
        core.deliver(m);
        EXPECT_FALSE(b.result.ready());
    }
    auto duplicate = result_for(3, 9999);  // already answered: dropped with a warning
    core.deliver(duplicate);
    // Tag 4 is the last missing answer, and it releases the whole reply.
    auto last = result_for(4, 1004);
    core.deliver(last);
    auto r = reply_of(b.result);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 5u);
    // Entry i carries marker 1001 + i, whatever the order of arrival.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(marker_of((*r)[i]), std::optional<std::int32_t>(1001 + i));
    EXPECT_TRUE(core.pending().empty());
}

TEST(QueryBatch, SingleQueriesAndBatchesShareTheTable) {
    SessionCore core(false);
    auto single = make_batch(1, 1);
    auto b = make_batch(2);
    all_batch_frames(core, single, 1 << 20);  // tag 1
    all_batch_frames(core, b, 1 << 20);       // tags 2, 3
    // Answers come out of order across the two operations; each goes to the operation whose tag
    // range holds it.
    for (u128 tag : {u128{3}, u128{1}, u128{2}}) {
        auto m = result_for(tag, static_cast<std::uint64_t>(tag));
        core.deliver(m);
    }
    auto one = reply_of(single.result);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(marker_of(one->front()), 1);
    auto r = reply_of(b.result);
    ASSERT_TRUE(r);
    EXPECT_EQ(marker_of((*r)[0]), 2);
    EXPECT_EQ(marker_of((*r)[1]), 3);
}

TEST(QueryBatch, CancelSendsOneCancelPerQueryWithoutAReply) {
    SessionCore core(false);
    auto b = make_batch(4, 100);
    all_batch_frames(core, b, 1 << 20);  // tags 1..4
    // Tag 2 (GUID 101) is answered before the cancel.
    auto m = result_for(2, 7);
    core.deliver(m);

    std::vector<std::byte> frames;
    // The cancel names all four GUIDs, but only the three still waiting get a Cancel frame.
    Command cancel = CancelCmd{b.guids};
    ASSERT_EQ(core.connected_command(cancel, frames), Reaction::Write);
    EXPECT_TRUE(SessionCore::gatherable(cancel));
    // Under tags 5, 6, 7, after the batch's.
    std::vector<std::byte> with_tags;
    // Cancel tags 5 to 7 come after the batch's 1 to 4; GUID 101 is left out because it was
    // answered.
    u128 tag = 5;
    for (std::uint64_t guid : {100u, 102u, 103u})
        wire::append_message(with_tags, wire::ClientMessage{tag++, wire::CancelBody{wire::Guid{guid}}});
    EXPECT_EQ(frames, with_tags);
}

// A batch every query of which was answered is gone from the table: its
// cancel writes nothing. (A query run alone, an operation of one, always
// sends its Cancel: the session_core tests.)
TEST(QueryBatch, CancelOfABatchAlreadyAnsweredOrGoneWritesNothing) {
    SessionCore core(false);
    auto b = make_batch(2);
    all_batch_frames(core, b, 1 << 20);
    // Built before the answers and sent after them; it is checked against the table when it runs.
    Command cancel_early = CancelCmd{b.guids};
    for (u128 tag : {u128{1}, u128{2}}) {
        auto m = result_for(tag, 5);
        core.deliver(m);
    }
    std::vector<std::byte> frames;
    // No GUID still waits, so the cancel writes nothing.
    EXPECT_EQ(core.connected_command(cancel_early, frames), Reaction::None);
    EXPECT_TRUE(frames.empty());
    // The batch's full reply was delivered.
    EXPECT_TRUE(reply_of(b.result));
}

// A connection lost while a batch waits, or before all of its frames were
// written: each query is resent under its first tag, or aborted, exactly
// like a single query.
TEST(QueryBatch, LostConnectionResendsOrAbortsEveryWaitingQuery) {
    for (bool retry : {true, false}) {
        SCOPED_TRACE(retry);
        SessionCore core(retry);
        auto b = make_batch(6, 100, 30);
        Command cmd = std::move(b.run);
        std::vector<std::byte> frames;
        // With a bound of 1, only tag 1's frame is written before the loss.
        ASSERT_EQ(core.connected_command(cmd, frames, 1), Reaction::WriteMore);  // only part of it written
        auto m = result_for(1, 41);
        core.deliver(m);
        // An early-EOF I/O error with SendFailed attached; its text becomes the cause of each
        // aborted query.
        auto report = wire::ErrorReport::from_io(wire::IoError::early_eof()).attach(SessionError::SendFailed());
        EXPECT_FALSE(core.connection_ended(report));

        std::vector<std::byte> setup;
        core.setup(setup);
        // Frames left unwritten are not handed out again after the setup.
        EXPECT_FALSE(core.more_frames(frames, 1 << 20));  // the rest went with the setup
        if (retry) {
            std::vector<std::byte> expected;
            // With resending on, tags 2 to 6 (queries 1 to 5) go out again under their first tags.
            // Tag 1 does not, since it was answered.
            for (std::size_t i = 1; i < 6; ++i) wire::append_message(expected, wire::ClientMessage{1 + i, b.queries[i]});
            EXPECT_EQ(setup, expected);
            EXPECT_FALSE(b.result.ready());
            for (u128 tag = 2; tag <= 6; ++tag) {
                auto r = result_for(tag, 40 + static_cast<std::uint64_t>(tag));
                core.deliver(r);
            }
            auto r = reply_of(b.result);
            ASSERT_TRUE(r);
            for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(marker_of((*r)[i]), std::optional<std::int32_t>(41 + i));
        } else {
            EXPECT_TRUE(setup.empty());
            auto r = reply_of(b.result);
            ASSERT_TRUE(r);
            EXPECT_EQ(marker_of((*r)[0]), 41);  // answered before the loss: kept
            for (std::size_t i = 1; i < 6; ++i) {
                EXPECT_EQ(client_error((*r)[i]), wire::QueryError::Kind::RequestAborted);
                EXPECT_EQ((*r)[i].cause, report.text());
            }
        }
    }
}

TEST(QueryBatch, IdleSessionAndEndedSessionAnswerEveryQuery) {
    SessionCore core(false);
    // give_up ends the session; commands that arrive later are answered at once with its cause.
    core.give_up(SessionStatus::NoHosts, "Session failure: NoHosts");
    auto idle = make_batch(3);
    Command cmd = std::move(idle.run);
    // Each of the three queries gets SessionEnded with the give_up text.
    EXPECT_FALSE(core.idle_command(cmd));
    auto r = reply_of(idle.result);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u);
    for (const auto& q : *r) {
        EXPECT_EQ(client_error(q), wire::QueryError::Kind::SessionEnded);
        EXPECT_EQ(q.cause, "Session failure: NoHosts");
    }
    Command cancel = CancelCmd{idle.guids};
    // A cancel in this state finds nothing to cancel.
    EXPECT_FALSE(core.idle_command(cancel));

    SessionCore running(false);
    auto waiting = make_batch(2);
    all_batch_frames(running, waiting, 1 << 20);
    // abandon answers every waiting query with its text as cause.
    running.abandon("session task failed: boom");
    auto ended = reply_of(waiting.result);
    ASSERT_TRUE(ended);
    for (const auto& q : *ended) EXPECT_EQ(q.cause, "session task failed: boom");
}

TEST(QueryBatch, EmptyBatchIsAnsweredAtOnceAndWritesNothing) {
    SessionCore core(false);
    auto b = make_batch(0);
    Command cmd = std::move(b.run);
    std::vector<std::byte> frames;
    // Zero queries register no tags, write nothing and get an empty Replies at once.
    EXPECT_EQ(core.connected_command(cmd, frames), Reaction::None);
    auto r = reply_of(b.result);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_FALSE(core.more_frames(frames, 1 << 20));
    EXPECT_TRUE(frames.empty());
}

TEST(QueryBatch, DroppedUnansweredClosesTheReplyWithoutAValue) {
    auto b = make_batch(2);
    PendingQueries table;
    // The batch is added under first tag 1, so its two queries take tags 1 and 2.
    table.add(1, std::move(b.run.queries), std::move(b.run.reply));
    EXPECT_FALSE(b.result.ready());
    // Even for a batch, clear closes the one reply channel with no value.
    table.clear();
    std::optional<Replies> r;
    EXPECT_EQ(b.result.try_take(r), runtime::Poll::Closed);
}

TEST(QueryBatch, TheTableFindsBatchQueriesByGuidAndAppendsFramesByTagRange) {
    auto b = make_batch(4, 500);
    PendingQueries table;
    // Four queries from tag 10 take tags 10 to 13.
    table.add(10, std::move(b.run.queries), std::move(b.run.reply));
    EXPECT_EQ(table.size(), 4u);
    // GUID 502 is the third query, so its tag is 10 + 2 = 12.
    EXPECT_EQ(table.find(wire::Guid{502}), std::optional<u128>(12));
    std::vector<std::byte> frames;
    // The range is 11 up to but not including 13. It returns 13, the next tag to write, because
    // both frames fit under the bound.
    EXPECT_EQ(table.append_frames(11, 13, frames, 1 << 20), u128{13});
    std::vector<std::byte> expected;
    wire::append_message(expected, wire::ClientMessage{11, b.queries[1]});
    wire::append_message(expected, wire::ClientMessage{12, b.queries[2]});
    EXPECT_EQ(frames, expected);
    // The texts stay in the table for a resubmission.
    std::vector<std::byte> again;
    table.append_resubmission(again);
    // The resubmission repeats all four queries from tag 10, because appending frames kept the
    // texts.
    EXPECT_EQ(again, frames_of(b, 10));
}

TEST(QueryBatch, SinglesBetweenBatchesKeepAscendingTagOrderInEveryWalk) {
    PendingQueries table;
    auto add = [&](u128 tag, Batch& b) { table.add(tag, std::move(b.run.queries), std::move(b.run.reply)); };
    auto s1 = make_batch(1, 1);
    auto a = make_batch(3, 200);  // tags 2, 3, 4
    auto s5 = make_batch(1, 5);
    auto b = make_batch(2, 300);  // tags 6, 7
    // Tag ranges: s1 1; a 2 to 4; s5 5; b 6 and 7.
    add(1, s1);
    add(2, a);
    add(5, s5);
    add(6, b);
    EXPECT_EQ(table.size(), 7u);

    auto m = result_for(3, 33);
    // Answers tag 3, the middle of batch a (GUID 201).
    EXPECT_TRUE(table.complete(3, std::move(m.message.results)));
    EXPECT_FALSE(table.complete(3, {}));  // answered already
    // Tag 8 lies past every range, so no entry matches.
    EXPECT_FALSE(table.complete(8, {}));  // past every range
    // Seven entries minus the answered one.
    EXPECT_EQ(table.size(), 6u);
    EXPECT_EQ(table.find(wire::Guid{201}), std::nullopt);
    EXPECT_EQ(table.find(wire::Guid{301}), std::optional<u128>(7));
    EXPECT_EQ(table.find(wire::Guid{5}), std::optional<u128>(5));
    // waiting_of keeps only the batch's GUIDs still waiting: 200 and 202, not the answered 201.
    EXPECT_EQ(table.waiting_of(a.guids), (Guids{wire::Guid{200}, wire::Guid{202}}));

    std::vector<std::byte> frames;
    // The resubmission skips tag 3 and keeps ascending tag order across singles and batches.
    table.append_resubmission(frames);
    std::vector<std::byte> expected;
    wire::append_message(expected, wire::ClientMessage{1, s1.queries[0]});
    wire::append_message(expected, wire::ClientMessage{2, a.queries[0]});
    wire::append_message(expected, wire::ClientMessage{4, a.queries[2]});
    wire::append_message(expected, wire::ClientMessage{5, s5.queries[0]});
    wire::append_message(expected, wire::ClientMessage{6, b.queries[0]});
    wire::append_message(expected, wire::ClientMessage{7, b.queries[1]});
    EXPECT_EQ(frames, expected);

    // Aborts the six waiting queries and completes every operation's reply at once.
    table.fail_all(wire::QueryError::RequestAborted(), "lost");
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.size(), 0u);
    auto ra = reply_of(a.result);
    ASSERT_TRUE(ra);
    // Batch a keeps the answer that came for tag 3 (marker 33) next to the aborted ones.
    EXPECT_EQ(marker_of((*ra)[1]), 33);
    EXPECT_EQ(client_error((*ra)[0]), wire::QueryError::Kind::RequestAborted);
    EXPECT_EQ((*ra)[2].cause, "lost");
    auto rb = reply_of(b.result);
    ASSERT_TRUE(rb);
    EXPECT_EQ(client_error((*rb)[1]), wire::QueryError::Kind::RequestAborted);
    for (auto* rx : {&s1.result, &s5.result}) {
        auto r = reply_of(*rx);
        ASSERT_TRUE(r);
        EXPECT_EQ(client_error(r->front()), wire::QueryError::Kind::RequestAborted);
    }
}

}  // namespace
}  // namespace kova::session
