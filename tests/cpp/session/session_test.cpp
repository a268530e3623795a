#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fake_server.hpp"
#include "kova/session/lease.hpp"
#include "kova/session/policy.hpp"
#include "kova/session/session.hpp"

using namespace kova;
using namespace kova::session;
using kova::testing::FakeServer;
using kova::testing::Frame;
using kova::testing::PeerConnection;

namespace {

// Waits are bounded only to turn a hang into a failure; they end on their event.
constexpr auto kWait = std::chrono::seconds(30);

// The value of a one-shot channel; a test failure and nullopt when none came
// in time or the channel closed empty.
template <class T>
std::optional<T> wait_value(runtime::OneshotReceiver<T>& rx) {
    std::optional<T> v;
    if (!rx.wait_for(kWait)) {
        ADD_FAILURE() << "no answer within " << kWait.count() << " s";
        return v;
    }
    if (rx.try_take(v) != runtime::Poll::Ready) ADD_FAILURE() << "channel closed without a value";
    return v;
}

// A query's reply: its value, or nullopt when the channel closed empty (the
// waiting side then reports RequestAborted). A test failure when nothing came in time.
std::optional<QueryReply> wait_result(ResultOp& rx) {
    std::optional<Replies> v;
    if (!rx.wait_for(kWait)) {
        ADD_FAILURE() << "no result within " << kWait.count() << " s";
        return std::nullopt;
    }
    if (rx.try_take(v) != runtime::Poll::Ready) return std::nullopt;
    EXPECT_EQ(v->size(), 1u);
    if (v->size() != 1) return std::nullopt;
    return std::move(v->front());
}

// A query run alone, for a caller that waits for it later.
Result<Submission, wire::ProtoError> submit_query(const SessionHandle& h, std::string sql) {
    auto query = wire::Query::create(std::move(sql));
    if (!query) return fail(std::move(query).error());
    return h.submit(one_query(std::move(query).value()));
}

SessionConfig config_for(const std::string& host) {
    SessionConfig cfg;
    cfg.hosts.push_back(host);
    cfg.auth = BasicAuth{"org", "user", "pw"};
    cfg.connect_backoff_base = Duration::from_millis(1);
    return cfg;
}

std::optional<session::SessionStatus> status_of(const SessionHandle& h) {
    auto rx = h.status();
    auto r = wait_value(rx);
    if (!r) return std::nullopt;
    EXPECT_TRUE(r->ok());
    if (!r->ok()) return std::nullopt;
    return r->value();
}

bool sent(SendOp& op) {
    auto r = wait_value(op);
    return r && r->ok();
}

// The client-side error a reply holds alone, if that is what it holds.
std::optional<wire::QueryError::Kind> client_error(const std::optional<QueryReply>& r) {
    if (!r || r->results.size() != 1 || !std::holds_alternative<wire::QueryError>(r->results[0])) return std::nullopt;
    return std::get<wire::QueryError>(r->results[0]).kind;
}

bool is_session_ended(const std::optional<QueryReply>& r) {
    return client_error(r) == wire::QueryError::Kind::SessionEnded;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A gate a server script waits at until the test opens it.
class Gate {
public:
    struct OpenAtExit {
        Gate& gate;
        ~OpenAtExit() { gate.open(); }
    };

    void open() {
        {
            std::lock_guard lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace

TEST(ConnectPolicy, HostOrder) {
    EXPECT_EQ(host_order(3, 7, true), (std::vector<std::size_t>{0, 2, 1}));
    EXPECT_EQ(host_order(3, 7, false), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(host_order(1, 7, true), (std::vector<std::size_t>{0}));
    EXPECT_TRUE(host_order(0, 7, true).empty());
}

TEST(ConnectPolicy, BackoffJitterAndGrowth) {
    const Duration base = Duration::from_millis(100);
    EXPECT_EQ(backoff_sleep(base, 0), Duration::from_nanos(87'500'000));
    EXPECT_EQ(backoff_sleep(base, 500'000'000), base);
    EXPECT_EQ(backoff_sleep(base, 999'999'999).secs, 0u);
    EXPECT_NEAR(backoff_sleep(base, 999'999'999).as_secs_f64(), 0.1125, 1e-9);

    EXPECT_EQ(next_backoff(base, 2.0, Duration::from_secs(30)), Duration::from_millis(200));
    EXPECT_EQ(next_backoff(base, 1.0, Duration::from_secs(30)), base);
    EXPECT_EQ(next_backoff(Duration::from_secs(20), 2.0, Duration::from_secs(30)), Duration::from_secs(30));
    EXPECT_EQ(next_backoff(Duration::from_secs(30), 2.0, Duration::from_secs(30)), Duration::from_secs(30));
    EXPECT_EQ(next_backoff(Duration::from_secs(30), std::numeric_limits<double>::infinity(), Duration::from_secs(30)), Duration::from_secs(30));
    EXPECT_EQ(saturating_duration(1e30).secs, UINT64_MAX);
    EXPECT_EQ(saturating_duration(std::nan("")), Duration{});
}

TEST(Session, BuildValidatesFirst) {
    SessionConfig cfg;
    auto no_hosts = build(cfg);
    ASSERT_FALSE(no_hosts.ok());
    EXPECT_EQ(no_hosts.error().kind, ConfigError::Kind::MissingHosts);
    cfg.hosts.push_back("x:1");
    auto no_auth = build(cfg);
    ASSERT_FALSE(no_auth.ok());
    EXPECT_EQ(no_auth.error().kind, ConfigError::Kind::MissingAuth);
}

// A pending query is sent again, under its first tag, after a reconnect.
TEST(Session, ResubmitsPendingQueriesUnderTheirFirstTag) {
    std::mutex m;
    std::vector<Frame> queries;
    FakeServer server([&](PeerConnection& c, int index) {
        if (!c.authenticate()) return;
        Frame f;
        while (c.read(f)) {
            if (f.opcode == 0xFFFE) {
                c.write(0xFFFF, f.tag_low, {1});
                continue;
            }
            if (f.opcode != 11) continue;
            {
                std::lock_guard lock(m);
                queries.push_back(f);
            }
            if (index == 0) return;  // drop the connection with the query unanswered
            c.empty_result(f.tag_low);
        }
    });
    auto cfg = config_for(server.host());
    cfg.retry_queries_on_reconnect = true;
    auto handle = build(cfg);
    ASSERT_TRUE(handle.ok());
    auto sub = submit_query(*handle, "select 1");
    ASSERT_TRUE(sub.ok());
    auto result = wait_result(sub->result);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->results.empty());
    EXPECT_TRUE(result->cause.empty());

    std::lock_guard lock(m);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].tag_low, queries[1].tag_low);
    EXPECT_EQ(queries[0].body, queries[1].body);
}

// Without resubmission the query of a dropped connection is aborted, with the
// reason the connection ended, and never sent again. A marker query on the new
// connection proves it: frames arrive in order, so a resent query would come first.
TEST(Session, DroppedConnectionAbortsPendingQueriesWithoutResubmission) {
    std::mutex m;
    std::vector<std::pair<int, std::string>> queries;  // (connection, SQL bytes)
    FakeServer server([&](PeerConnection& c, int index) {
        if (!c.authenticate()) return;
        Frame f;
        while (c.read(f)) {
            if (f.opcode == 0xFFFE) c.write(0xFFFF, f.tag_low, {1});
            if (f.opcode != 11) continue;
            {
                std::lock_guard lock(m);
                queries.emplace_back(index, std::string(f.body.begin(), f.body.end()));
            }
            if (index == 0) return;  // drop the connection with the query unanswered
            c.empty_result(f.tag_low);
        }
    });
    auto handle = build(config_for(server.host()));
    ASSERT_TRUE(handle.ok());
    auto sub = submit_query(*handle, "select 1");
    ASSERT_TRUE(sub.ok());
    auto aborted = wait_result(sub->result);
    ASSERT_EQ(client_error(aborted), wire::QueryError::Kind::RequestAborted);
    EXPECT_TRUE(starts_with(aborted->cause, "Recv failed - ")) << aborted->cause;

    auto marker = submit_query(*handle, "select 2");
    ASSERT_TRUE(marker.ok());
    auto answered = wait_result(marker->result);
    ASSERT_TRUE(answered.has_value());
    EXPECT_TRUE(answered->results.empty());

    std::lock_guard lock(m);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].first, 0);
    EXPECT_NE(queries[0].second.find("select 1"), std::string::npos);
    EXPECT_EQ(queries[1].first, 1);
    EXPECT_NE(queries[1].second.find("select 2"), std::string::npos);
}

TEST(Session, StopAnswersWaitingQueriesAndLaterRunsWithSessionEnded) {
    std::atomic<bool> query_seen{false};
    FakeServer server([&](PeerConnection& c, int) {
        if (!c.authenticate()) return;
        Frame f;
        while (c.read(f)) {
            if (f.opcode == 0xFFFE) c.write(0xFFFF, f.tag_low, {1});
            if (f.opcode == 11) query_seen = true;
        }
    });
    auto handle = build(config_for(server.host()));
    ASSERT_TRUE(handle.ok());
    EXPECT_EQ(status_of(*handle), session::SessionStatus::Connected);
    auto sub = submit_query(*handle, "select 1");
    ASSERT_TRUE(sub.ok());
    EXPECT_TRUE(sent(sub->queued));
    auto stop = handle->stop();
    EXPECT_TRUE(sent(stop));
    auto ended = wait_result(sub->result);
    EXPECT_TRUE(is_session_ended(ended));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->cause, "Session stopped externally");
    EXPECT_EQ(status_of(*handle), session::SessionStatus::Stopped);

    auto late = submit_query(*handle, "select 2");
    ASSERT_TRUE(late.ok());
    auto late_ended = wait_result(late->result);
    EXPECT_TRUE(is_session_ended(late_ended));
    ASSERT_TRUE(late_ended);
    EXPECT_EQ(late_ended->cause, "Session stopped externally");

    // Restart starts a fresh connect phase.
    auto restart = handle->restart();
    EXPECT_TRUE(sent(restart));
    EXPECT_EQ(status_of(*handle), session::SessionStatus::Connected);
}

TEST(Session, GivesUpWithNoHostsAfterThePassLimit) {
    // A port nobody listens on: bind, read the port, close.
    std::string host;
    {
        FakeServer probe([](PeerConnection&, int) {});
        host = probe.host();
    }
    auto cfg = config_for(host);
    cfg.connect_max_retry_count = 2;
    auto handle = build(cfg);
    ASSERT_TRUE(handle.ok());
    EXPECT_EQ(status_of(*handle), session::SessionStatus::NoHosts);

    // A query sent afterwards says why the session ended: the last attempt's failure.
    auto sub = submit_query(*handle, "select 1");
    ASSERT_TRUE(sub.ok());
    auto ended = wait_result(sub->result);
    EXPECT_TRUE(is_session_ended(ended));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(starts_with(ended->cause, "Session failure: NoHosts - ")) << ended->cause;
}

// With restart_on_query a query restarts a session that gave up on every host
// and waits for the connect phase, a single query and a batch alike; the
// give-up's report is there to read while the session sits idle, and gone
// once it runs again. Turned off on the running session, the next query after
// a give-up ends at once.
TEST(Session, AQueryRestartsASessionThatGaveUpOnEveryHost) {
    // Connections 0, 2 and 4 close before the greeting: each ends a connect
    // phase (one pass) with NoHosts. Connections 1 and 3 answer one query
    // frame each (a batch of one is one frame) and then close, the first once
    // the test has looked at the running session.
    Gate release;
    FakeServer server([&](PeerConnection& c, int index) {
        if (index % 2 == 0) return;
        if (!c.authenticate()) return;
        Frame f;
        while (c.read(f)) {
            if (f.opcode == 11) {
                c.empty_result(f.tag_low);
                if (index == 1) release.wait();
                return;
            }
        }
    });
    Gate::OpenAtExit open_at_exit{release};
    auto cfg = config_for(server.host());
    cfg.connect_max_retry_count = 0;
    cfg.restart_on_query = true;
    auto handle = build(cfg);
    ASSERT_TRUE(handle.ok());
    EXPECT_EQ(status_of(*handle), session::SessionStatus::NoHosts);
    auto cause = handle->give_up_cause();
    ASSERT_TRUE(cause);
    EXPECT_TRUE(starts_with(*cause, "Session failure: NoHosts - ")) << *cause;

    auto sub = submit_query(*handle, "select 1");
    ASSERT_TRUE(sub.ok());
    auto reply = wait_result(sub->result);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->results.empty()) << reply->cause;
    EXPECT_EQ(status_of(*handle), session::SessionStatus::Connected);
    EXPECT_FALSE(handle->give_up_cause());
    release.open();

    // The server closed that connection; the reconnect finds nobody.
    while (status_of(*handle) != session::SessionStatus::NoHosts) {
    }
    auto batch = handle->submit(one_query(wire::Query::create("select 2").value()));
    auto replies = wait_value(batch.result);
    ASSERT_TRUE(replies);
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_TRUE((*replies)[0].results.empty()) << (*replies)[0].cause;

    while (status_of(*handle) != session::SessionStatus::NoHosts) {
    }
    handle->set_restart_on_query(false);
    auto late = submit_query(*handle, "select 3");
    ASSERT_TRUE(late.ok());
    auto ended = wait_result(late->result);
    EXPECT_TRUE(is_session_ended(ended));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->cause, *handle->give_up_cause());
}

TEST(Session, StopEndsAnEndlessConnectPhase) {
    std::string host;
    {
        FakeServer probe([](PeerConnection&, int) {});
        host = probe.host();
    }
    auto cfg = config_for(host);
    cfg.connect_max_retry_count.reset();
    auto handle = build(cfg);
    ASSERT_TRUE(handle.ok());
    auto sub = submit_query(*handle, "select 1");
    ASSERT_TRUE(sub.ok());
    auto stop = handle->stop();
    EXPECT_TRUE(sent(stop));
    EXPECT_TRUE(is_session_ended(wait_result(sub->result)));
    EXPECT_EQ(status_of(*handle), session::SessionStatus::Stopped);
}

// Commands wait in the channel during a connect phase; a status request waiting
// behind eight of them is answered when the phase ends. The phase ends when
// the test lets the server close the connection, not on a timer.
TEST(Session, StatusWaitingBehindAFullChannelIsAnsweredWhenConnectingEnds) {
    Gate release;
    FakeServer holding([&](PeerConnection&, int) { release.wait(); });
    Gate::OpenAtExit open_at_exit{release};  // goes before the server: a failed test cannot hang its script
    auto cfg = config_for(holding.host());
    cfg.connect_max_retry_count = 0;
    cfg.connect_timeout = Duration::from_secs(60);
    auto handle = build(cfg);
    ASSERT_TRUE(handle.ok());
    std::vector<Submission> subs;
    for (int i = 0; i < 8; ++i) {
        auto sub = submit_query(*handle, "q");
        ASSERT_TRUE(sub.ok());
        subs.push_back(std::move(sub.value()));
    }
    auto ninth = submit_query(*handle, "q9");
    ASSERT_TRUE(ninth.ok());
    auto status = handle->status();
    // The connect phase cannot end before the gate opens: nothing is read yet.
    EXPECT_FALSE(ninth->queued.ready());  // waiting: the channel holds eight
    EXPECT_FALSE(status.ready());
    release.open();  // the server closes the connection: the only attempt fails

    auto reply = wait_value(status);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->ok());
    EXPECT_EQ(reply->value(), session::SessionStatus::NoHosts);
    for (auto& s : subs) EXPECT_TRUE(is_session_ended(wait_result(s.result)));
    EXPECT_TRUE(is_session_ended(wait_result(ninth->result)));
}

namespace {

// What a blocking caller does with its query: when the session lent it the
// connection it steps the round trip itself until it is done or has handed the
// connection back, then waits for the reply like any other caller.
std::optional<QueryReply> run_as_caller(const SessionHandle& h, std::atomic<int>& held) {
    auto sub = h.submit(one_query(wire::Query::create("select 1").value()), SessionHandle::Caller::Waiting);
    if (sub.holder) {
        ++held;
        while (sub.holder->holding() && sub.holder->step(std::chrono::milliseconds(50)) == LinkHolder::Step::Pending) {
        }
        sub.holder.reset();
    } else if (!sent(sub.queued)) {
        return std::nullopt;
    }
    return wait_result(sub.result);
}

}  // namespace

// The connection passes between callers' threads and the session task many
// times over: callers take it in turn, and a third thread's commands make the
// task take it back from them. Every query gets its answer.
TEST(Session, ALentConnectionPassesBetweenCallerThreadsAndTheTask) {
    FakeServer server([](PeerConnection& c, int) {
        if (!c.authenticate()) return;
        Frame f;
        while (c.read(f)) {
            if (f.opcode == 0xFFFE) c.write(0xFFFF, f.tag_low, {1});
            if (f.opcode == 11) c.empty_result(f.tag_low);
        }
    });
    auto handle = build(config_for(server.host()));
    ASSERT_TRUE(handle.ok());
    std::atomic<int> held{0};
    for (int i = 0; i < 2000 && held == 0; ++i) ASSERT_TRUE(run_as_caller(*handle, held).has_value());
    ASSERT_GT(held, 0) << "the connection was never lent";

    std::atomic<int> answered{0};
    auto caller = [&] {
        for (int i = 0; i < 500; ++i) {
            auto r = run_as_caller(*handle, held);
            if (r && r->results.empty()) ++answered;
        }
    };
    std::thread a(caller), b(caller);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(status_of(*handle), SessionStatus::Connected);
    a.join();
    b.join();
    EXPECT_EQ(answered, 1000);
}

namespace {

bool body_has(const Frame& f, std::string_view word) {
    return std::string_view(reinterpret_cast<const char*>(f.body.data()), f.body.size()).find(word) !=
           std::string_view::npos;
}

}  // namespace

// The same with a long query under way: callers keep taking the connection,
// and the long query's reply, read by whichever of them holds it then (or by
// the task), reaches its own caller.
TEST(Session, ALentConnectionPassesBetweenCallersWhileAnotherQueryIsPending) {
    FakeServer server([](PeerConnection& c, int) {
        if (!c.authenticate()) return;
        Frame f;
        std::optional<std::uint64_t> report;
        while (c.read(f)) {
            if (f.opcode == 0xFFFE) c.write(0xFFFF, f.tag_low, {1});
            if (f.opcode != 11) continue;
            if (body_has(f, "report")) {
                report = f.tag_low;
            } else if (body_has(f, "release") && report) {
                c.empty_result(*report);
                c.empty_result(f.tag_low);
            } else {
                c.empty_result(f.tag_low);
            }
        }
    });
    auto handle = build(config_for(server.host()));
    ASSERT_TRUE(handle.ok());
    std::atomic<int> held{0};
    for (int i = 0; i < 2000 && held == 0; ++i) ASSERT_TRUE(run_as_caller(*handle, held).has_value());
    ASSERT_GT(held, 0) << "the connection was never lent";

    auto report = handle->submit(one_query(wire::Query::create("report").value()));
    ASSERT_TRUE(sent(report.queued));
    // One caller after the other: lent again once the report is the only
    // query under way (each round trip takes a few microseconds, so this
    // runs for a few lingers at most).
    held = 0;
    for (int i = 0; i < 100000 && held < 10; ++i) ASSERT_TRUE(run_as_caller(*handle, held).has_value());
    EXPECT_GE(held, 10) << "never lent while the report was under way";
    // Then two callers at once, the connection passing between them.
    std::atomic<int> answered{0};
    auto caller = [&] {
        for (int i = 0; i < 300; ++i) {
            auto r = run_as_caller(*handle, held);
            if (r && r->results.empty()) ++answered;
        }
    };
    std::thread a(caller), b(caller);
    a.join();
    b.join();
    EXPECT_EQ(answered, 600);
    EXPECT_FALSE(report.result.ready());

    auto release = handle->submit(one_query(wire::Query::create("release").value()), SessionHandle::Caller::Waiting);
    if (release.holder) {
        while (release.holder->holding() &&
               release.holder->step(std::chrono::milliseconds(50)) == LinkHolder::Step::Pending) {
        }
        release.holder.reset();
    }
    auto released = wait_result(release.result);
    ASSERT_TRUE(released.has_value());
    auto got = wait_result(report.result);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->results.empty());
    EXPECT_TRUE(got->cause.empty());
}
