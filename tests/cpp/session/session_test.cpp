#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstring>
#include <mutex>
#include <optional>

#include "fake_server.hpp"
#include "kova/session/policy.hpp"
#include "kova/session/session.hpp"

using namespace kova;
using namespace kova::session;
using kova::testing::FakeServer;
using kova::testing::Frame;
using kova::testing::PeerConnection;

namespace {

template <class T>
T wait_value(runtime::OneshotReceiver<T>& rx) {
    EXPECT_TRUE(rx.wait_for(std::chrono::seconds(10)));
    std::optional<T> v;
    EXPECT_EQ(rx.try_take(v), runtime::Poll::Ready);
    return std::move(*v);
}

// Waits for the end of a result channel: its value, or nullopt when it closed empty.
std::optional<wire::MultiResult> wait_result(ResultOp& rx) {
    EXPECT_TRUE(rx.wait_for(std::chrono::seconds(10)));
    std::optional<wire::MultiResult> v;
    rx.try_take(v);
    return v;
}

SessionConfig config_for(const std::string& host) {
    SessionConfig cfg;
    cfg.hosts.push_back(host);
    cfg.auth = BasicAuth{"org", "user", "pw"};
    cfg.connect_backoff_base = Duration::from_millis(1);
    return cfg;
}

wire::SessionStatus status_of(const SessionHandle& h) {
    auto rx = h.status();
    auto r = wait_value(rx);
    EXPECT_TRUE(r.ok());
    return r.value();
}

bool is_session_ended(const std::optional<wire::MultiResult>& r) {
    return r && r->size() == 1 && std::holds_alternative<wire::QueryError>((*r)[0]) &&
           std::get<wire::QueryError>((*r)[0]).kind == wire::QueryError::Kind::SessionEnded;
}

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
    auto sub = handle->submit_query("select 1");
    ASSERT_TRUE(sub.ok());
    auto result = wait_result(sub->result);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->empty());

    std::lock_guard lock(m);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].tag_low, queries[1].tag_low);
    EXPECT_EQ(queries[0].body, queries[1].body);
}

TEST(Session, DroppedConnectionAbortsPendingQueriesWithoutResubmission) {
    FakeServer server([&](PeerConnection& c, int) {
        if (!c.authenticate()) return;
        Frame f;
        while (c.read(f))
            if (f.opcode == 11) return;
    });
    auto handle = build(config_for(server.host()));
    ASSERT_TRUE(handle.ok());
    auto sub = handle->submit_query("select 1");
    ASSERT_TRUE(sub.ok());
    EXPECT_FALSE(wait_result(sub->result).has_value());  // closed empty: RequestAborted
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
    EXPECT_EQ(status_of(*handle), wire::SessionStatus::Connected);
    auto sub = handle->submit_query("select 1");
    ASSERT_TRUE(sub.ok());
    auto queued = wait_value(sub->queued);
    EXPECT_TRUE(queued.ok());
    auto stop = handle->stop();
    EXPECT_TRUE(wait_value(stop).ok());
    EXPECT_TRUE(is_session_ended(wait_result(sub->result)));
    EXPECT_EQ(status_of(*handle), wire::SessionStatus::Stopped);

    auto late = handle->submit_query("select 2");
    ASSERT_TRUE(late.ok());
    EXPECT_TRUE(is_session_ended(wait_result(late->result)));

    // Restart starts a fresh connect phase.
    auto restart = handle->restart();
    EXPECT_TRUE(wait_value(restart).ok());
    EXPECT_EQ(status_of(*handle), wire::SessionStatus::Connected);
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
    EXPECT_EQ(status_of(*handle), wire::SessionStatus::NoHosts);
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
    auto sub = handle->submit_query("select 1");
    ASSERT_TRUE(sub.ok());
    auto stop = handle->stop();
    EXPECT_TRUE(wait_value(stop).ok());
    EXPECT_TRUE(is_session_ended(wait_result(sub->result)));
    EXPECT_EQ(status_of(*handle), wire::SessionStatus::Stopped);
}

// Commands wait in the channel during a connect phase; a status request parked
// behind eight of them is answered when the phase ends.
TEST(Session, StatusParkedBehindAFullChannelIsAnsweredWhenConnectingEnds) {
    FakeServer silent([](PeerConnection& c, int) {
        Frame f;
        while (c.read(f)) {
        }
    });
    auto cfg = config_for(silent.host());
    cfg.connect_max_retry_count = 0;
    cfg.connect_timeout = Duration::from_millis(300);
    auto handle = build(cfg);
    ASSERT_TRUE(handle.ok());
    std::vector<Submission> subs;
    for (int i = 0; i < 8; ++i) {
        auto sub = handle->submit_query("q");
        ASSERT_TRUE(sub.ok());
        subs.push_back(std::move(sub.value()));
    }
    auto ninth = handle->submit_query("q9");
    ASSERT_TRUE(ninth.ok());
    EXPECT_FALSE(ninth->queued.ready());  // parked: the channel holds eight
    EXPECT_EQ(status_of(*handle), wire::SessionStatus::NoHosts);
    for (auto& s : subs) EXPECT_TRUE(is_session_ended(wait_result(s.result)));
    EXPECT_TRUE(is_session_ended(wait_result(ninth->result)));
}
