// The session's reactions to commands, events and phase changes, without
// sockets or time: what is written, who is answered, and with which cause.
#include "kova/session/session_core.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kova::session {
namespace {

using Reaction = SessionCore::Reaction;

struct Submitted {
    Command cmd;
    ResultOp result;
    wire::Query query;
};

// A query run alone: an operation of one.
Submitted run_cmd(const std::string& sql, std::uint64_t guid) {
    auto [tx, rx] = runtime::oneshot<Replies>();
    wire::Query q{wire::Guid{guid}, sql};
    Queries queries;
    queries.push_back(q);
    return Submitted{RunCmd{std::move(queries), std::move(tx)}, std::move(rx), q};
}

std::optional<QueryReply> reply_of(ResultOp& rx) {
    std::optional<Replies> r;
    if (rx.try_take(r) != runtime::Poll::Ready || r->size() != 1) return std::nullopt;
    return std::move(r->front());
}

Command cancel_cmd(std::uint64_t guid) {
    Guids guids;
    guids.push_back(wire::Guid{guid});
    return CancelCmd{std::move(guids)};
}

std::optional<wire::QueryError::Kind> client_error(const std::optional<QueryReply>& r) {
    if (!r || r->results.size() != 1 || !std::holds_alternative<wire::QueryError>(r->results[0])) return std::nullopt;
    return std::get<wire::QueryError>(r->results[0]).kind;
}

wire::TaggedServerMessage result_for(u128 tag) {
    wire::TaggedServerMessage m;
    m.tag = tag;
    m.message.kind = wire::ServerMessage::Kind::QueryResult;
    return m;
}

std::vector<std::byte> frame(const wire::ClientMessage& m) { return wire::encode_message(m); }

std::optional<session::SessionStatus> status_reply(SessionCore& core, bool connected) {
    auto [tx, rx] = runtime::oneshot<Result<SessionStatus, Invariant>>();
    Command cmd = StatusCmd{std::move(tx)};
    std::vector<std::byte> frames;
    if (connected) {
        EXPECT_EQ(core.connected_command(cmd, frames), Reaction::None);
    } else {
        EXPECT_FALSE(core.idle_command(cmd));
    }
    EXPECT_TRUE(frames.empty());
    std::optional<Result<SessionStatus, Invariant>> r;
    if (rx.try_take(r) != runtime::Poll::Ready || !r->ok()) return std::nullopt;
    return r->value();
}

TEST(SessionCore, ConnectedCommandsTakeConsecutiveTagsAndAppendTheirFrames) {
    SessionCore core(false);
    auto a = run_cmd("select 1", 10);
    auto b = run_cmd("select 2", 20);
    Command cancel = cancel_cmd(10);
    std::vector<std::byte> frames;
    EXPECT_EQ(core.connected_command(a.cmd, frames), Reaction::Write);
    EXPECT_EQ(core.connected_command(cancel, frames), Reaction::Write);
    EXPECT_EQ(core.connected_command(b.cmd, frames), Reaction::Write);

    std::vector<std::byte> expected;
    wire::append_message(expected, wire::ClientMessage{1, a.query});
    wire::append_message(expected, wire::ClientMessage{2, wire::CancelBody{wire::Guid{10}}});
    wire::append_message(expected, wire::ClientMessage{3, b.query});
    EXPECT_EQ(frames, expected);
    EXPECT_EQ(frame(core.ping()), frame(wire::ClientMessage{4, wire::PingBody{}}));

    // Only runs are registered; results find them by tag, in any order.
    EXPECT_EQ(core.pending().size(), 2u);
    EXPECT_EQ(core.pending().find(wire::Guid{20}), std::optional<u128>(3));
    auto r3 = result_for(3);
    core.deliver(r3);
    EXPECT_TRUE(reply_of(b.result));
    EXPECT_FALSE(a.result.ready());
    auto unknown = result_for(2);  // the cancel's tag: nobody waits there
    core.deliver(unknown);
    EXPECT_EQ(core.pending().size(), 1u);
}

TEST(SessionCore, StatusStopAndRestartWhileConnected) {
    SessionCore core(false);
    EXPECT_EQ(status_reply(core, true), SessionStatus::Connected);
    std::vector<std::byte> frames;
    Command stop = StopCmd{};
    Command restart = RestartCmd{};
    EXPECT_EQ(core.connected_command(stop, frames), Reaction::Stop);
    EXPECT_EQ(core.connected_command(restart, frames), Reaction::None);
    EXPECT_TRUE(frames.empty());
}

// How a connection's end is taken, and what the next connection starts with.
TEST(SessionCore, ConnectionEndAndTheNextSetup) {
    struct Case {
        const char* name;
        bool retry;
        wire::ErrorReport report;
        bool stops;
    };
    const Case cases[] = {
        {"lost, no resubmission", false,
         wire::ErrorReport::from_io(wire::IoError::early_eof()).attach(SessionError::RecvFailed()), false},
        {"lost, resubmission", true,
         wire::ErrorReport::from_io(wire::IoError::idle_timeout()).attach(SessionError::RecvFailed()), false},
        {"stopped", false, wire::ErrorReport::create(SessionError::Stop()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionCore core(c.retry);
        auto a = run_cmd("select 1", 1);
        auto b = run_cmd("select 2", 2);
        std::vector<std::byte> sent;
        core.connected_command(a.cmd, sent);
        core.connected_command(b.cmd, sent);

        EXPECT_EQ(core.connection_ended(c.report), c.stops);
        EXPECT_EQ(core.cause(), c.report.text());
        EXPECT_EQ(core.pending().size(), 2u);  // nobody is answered yet
        if (c.stops) {
            EXPECT_EQ(core.status(), SessionStatus::Stopped);
            core.end_queries();
            for (auto* rx : {&a.result, &b.result}) {
                auto r = reply_of(*rx);
                EXPECT_EQ(client_error(r), wire::QueryError::Kind::SessionEnded);
                EXPECT_EQ(r->cause, "Session stopped externally");
                EXPECT_EQ(r->status, SessionStatus::Stopped);
            }
            continue;
        }

        std::vector<std::byte> frames;
        core.setup(frames);
        if (c.retry) {
            EXPECT_EQ(frames, sent);  // the same frames, under the same tags
            EXPECT_EQ(core.pending().size(), 2u);
            EXPECT_FALSE(a.result.ready());
        } else {
            EXPECT_TRUE(frames.empty());
            EXPECT_TRUE(core.pending().empty());
            for (auto* rx : {&a.result, &b.result}) {
                auto r = reply_of(*rx);
                EXPECT_EQ(client_error(r), wire::QueryError::Kind::RequestAborted);
                EXPECT_EQ(r->cause, c.report.text());
                EXPECT_EQ(r->status, SessionStatus::Connected);  // the session goes on
            }
        }
        // The counter goes on across reconnects: new tags never meet old ones.
        EXPECT_EQ(frame(core.ping()), frame(wire::ClientMessage{3, wire::PingBody{}}));
    }
}

TEST(SessionCore, IdleAnswersAndRestart) {
    SessionCore core(false);
    auto before = run_cmd("q", 1);
    std::vector<std::byte> frames;
    core.connected_command(before.cmd, frames);
    core.give_up(SessionStatus::NoHosts, "Session failure: NoHosts - Connect failed - refused");
    core.end_queries();
    auto waited = reply_of(before.result);
    EXPECT_EQ(client_error(waited), wire::QueryError::Kind::SessionEnded);
    EXPECT_EQ(waited->cause, "Session failure: NoHosts - Connect failed - refused");
    EXPECT_EQ(waited->status, SessionStatus::NoHosts);

    EXPECT_EQ(status_reply(core, false), SessionStatus::NoHosts);
    auto late = run_cmd("late", 2);
    EXPECT_FALSE(core.idle_command(late.cmd));
    auto r = reply_of(late.result);
    EXPECT_EQ(client_error(r), wire::QueryError::Kind::SessionEnded);
    EXPECT_EQ(r->cause, "Session failure: NoHosts - Connect failed - refused");
    EXPECT_EQ(r->status, SessionStatus::NoHosts);
    Command cancel = cancel_cmd(2);
    Command stop = StopCmd{};
    EXPECT_FALSE(core.idle_command(cancel));
    EXPECT_FALSE(core.idle_command(stop));

    Command restart = RestartCmd{};
    EXPECT_TRUE(core.idle_command(restart));
    EXPECT_EQ(frame(core.ping()), frame(wire::ClientMessage{1, wire::PingBody{}}));  // the counter starts over
}

// With restart_on_query, a query (single or batch) that finds the session
// idle after it gave up on every host restarts it and is held for the next
// connection, which takes it first under tag 1; a refused login or a stop is
// never restarted so, nor is anything with the setting off.
TEST(SessionCore, AQueryRestartsOnlyASessionThatFoundNoHost) {
    struct Case {
        SessionStatus status;
        bool on;
        bool restarts;
    };
    const Case cases[] = {
        {SessionStatus::NoHosts, true, true},
        {SessionStatus::NoHosts, false, false},
        {SessionStatus::AuthFailed, true, false},
        {SessionStatus::Stopped, true, false},
    };
    for (const Case& c : cases) {
        for (bool batch : {false, true}) {
            SCOPED_TRACE(std::string(status_name(c.status)) + (c.on ? " on" : " off") + (batch ? " batch" : ""));
            SessionCore core(false);
            core.restart_on_query(c.on);
            core.give_up(c.status, "the cause");
            core.end_queries();
            auto single = run_cmd("q", 1);
            const wire::Query second{wire::Guid{2}, "q2"};
            if (batch) std::get<RunCmd>(single.cmd).queries.push_back(second);
            Command cmd = std::move(single.cmd);
            EXPECT_EQ(core.idle_command(cmd), c.restarts);
            std::optional<Replies> replies;
            const bool answered = single.result.try_take(replies) == runtime::Poll::Ready;
            if (answered) {
                EXPECT_EQ(replies->size(), batch ? 2u : 1u);
            }
            EXPECT_EQ(answered, !c.restarts);
            auto held = core.take_held();
            ASSERT_EQ(held.has_value(), c.restarts);
            if (!c.restarts) continue;
            EXPECT_FALSE(core.take_held());  // held once

            std::vector<std::byte> frames;
            EXPECT_EQ(core.connected_command(*held, frames), Reaction::Write);
            std::vector<std::byte> expected = frame(wire::ClientMessage{1, single.query});
            if (batch) wire::append_message(expected, wire::ClientMessage{2, second});
            EXPECT_EQ(frames, expected);
        }
    }
}

// A held query whose restart gives up again is answered with the new cause.
TEST(SessionCore, AHeldQueryEndsWithTheNextGiveUp) {
    SessionCore core(false);
    core.restart_on_query(true);
    core.give_up(SessionStatus::NoHosts, "first");
    auto q = run_cmd("q", 1);
    EXPECT_TRUE(core.idle_command(q.cmd));
    core.give_up(SessionStatus::AuthFailed, "refused");
    core.end_queries();
    auto r = reply_of(q.result);
    EXPECT_EQ(client_error(r), wire::QueryError::Kind::SessionEnded);
    EXPECT_EQ(r->cause, "refused");
    EXPECT_EQ(r->status, SessionStatus::AuthFailed);
    EXPECT_FALSE(core.take_held());
}

TEST(SessionCore, AbandonAnswersWithItsOwnCause) {
    SessionCore core(true);
    auto a = run_cmd("q", 1);
    std::vector<std::byte> frames;
    core.connected_command(a.cmd, frames);
    core.abandon("session task failed: boom");
    auto r = reply_of(a.result);
    EXPECT_EQ(client_error(r), wire::QueryError::Kind::SessionEnded);
    EXPECT_EQ(r->cause, "session task failed: boom");
}

}  // namespace
}  // namespace kova::session
