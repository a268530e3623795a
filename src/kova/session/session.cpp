// The session task: connect, connected and idle phases.

#include "kova/session/session.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "kova/runtime/runtime.hpp"
#include "kova/runtime/signal.hpp"
#include "kova/session/command.hpp"
#include "kova/session/fair_select.hpp"
#include "kova/session/handshake.hpp"
#include "kova/session/lease.hpp"
#include "kova/session/link.hpp"
#include "kova/session/link_io.hpp"
#include "kova/session/session_core.hpp"
#include "kova/session/policy.hpp"
#include "kova/session/transport.hpp"
#include "kova/util/log.hpp"
#include "kova/util/log_targets.hpp"
#include "kova/util/u128.hpp"
#include "kova/wire/byte_io.hpp"
#include "kova/wire/error_report.hpp"
#include "kova/wire/timed_reader.hpp"

namespace kova::session {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using wire::ErrorReport;

// g++ 12 mishandles temporaries with destructors inside co_await expressions
// (they can be destroyed twice): every awaited call here takes named objects.

namespace {

constexpr const char* kLog = kova::log::target::kSession;

// Timers take at most this long, so adding it to "now" cannot overflow.
constexpr std::chrono::nanoseconds kMaxWait = std::chrono::hours(24 * 365 * 100);

// The socket's receive buffer: room for a large result to keep arriving while
// the decoder works through the last read (the system may grant less).
constexpr int kReceiveBufferSize = 4 * 1024 * 1024;

std::chrono::nanoseconds clamp_wait(std::chrono::nanoseconds d) { return std::min(d, kMaxWait); }

std::uint64_t wall_clock_nanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// "db1:31339" -> ("db1", "31339"); "[::1]:4000" -> ("::1", "4000").
std::pair<std::string, std::string> split_host(const std::string& host) {
    auto colon = host.rfind(':');
    if (colon == std::string::npos) return {host, std::to_string(kDefaultPort)};
    std::string name = host.substr(0, colon);
    std::string port = host.substr(colon + 1);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    return {name, port};
}

}  // namespace

// ---------------------------------------------------------------------------
// The session task: it moves bytes and events; what they mean is decided by
// SessionCore, Handshake, FairSelect and the connect policy.

namespace {

// One connection: the stream (the link: what is half written, half read,
// the idle clock), the socket under it, and the reader that waits on the
// socket under the link's idle clock.
struct Connection {
    explicit Connection(const asio::any_io_executor& ex) : transport(ex) {}
    ~Connection() {
        reader.reset();
        link.reset();
    }

    Transport transport;  // plain TCP, or TLS over it
    std::unique_ptr<Link> link;
    std::unique_ptr<wire::TimedReader> reader;
};

struct ConnectOutcome {
    std::unique_ptr<Connection> connection;  // set when connected
    SessionStatus status = SessionStatus::Connected;
    std::string cause;  // when not connected: why, as a report text
};

// What the connected phase's main loop handles besides commands: ping ticks.
// (Query results are delivered by whoever reads them, through the link.)
struct Event {
    enum class Kind : std::uint8_t { Ping } kind;
};

std::string event_text(const Event&) { return "Ping"; }

// The internal event channel of one connection: bounded to 2, used only on
// the session's strand. Its producer, the ping loop, waits for room.
class EventQueue {
public:
    static constexpr std::size_t kCapacity = 2;
    explicit EventQueue(const asio::any_io_executor& ex) : ping_room(ex) {}

    bool full() const noexcept { return items_.size() >= kCapacity; }
    bool empty() const noexcept { return items_.empty(); }
    void push(Event e) { items_.push_back(e); }
    std::optional<Event> pop() {
        if (items_.empty()) return std::nullopt;
        std::optional<Event> e(items_.front());
        items_.pop_front();
        ping_room.notify();
        return e;
    }

    runtime::Signal ping_room;

private:
    std::deque<Event> items_;
};

bool is_session_failure(const ErrorReport& report) {
    const auto* e = report.current_if<SessionError>();
    return e && e->kind == SessionError::Kind::SessionFailure;
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(SessionConfig config, std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<CommandChannel> channel,
            std::shared_ptr<Lease> lease, asio::any_io_executor strand)
        : cfg_(std::move(config)),
          tls_(std::move(tls)),
          channel_(std::move(channel)),
          lease_(std::move(lease)),
          strand_(std::move(strand)),
          wake_(strand_),
          recv_resume_(strand_),
          linger_(strand_),
          quiet_(strand_) {}

    void start() {
        std::weak_ptr<Session> weak = weak_from_this();
        asio::any_io_executor strand = strand_;
        // One wake-up on its way is enough: commands sent meanwhile are
        // found by the loop it wakes.
        auto posted = std::make_shared<std::atomic<bool>>(false);
        auto notify = [weak, strand, posted] {
            if (posted->exchange(true)) return;
            asio::post(strand, [weak, posted] {
                posted->store(false);
                if (auto s = weak.lock()) s->wake_.notify();
            });
        };
        channel_->set_notify(notify);
        if (lease_) lease_->set_wake(notify);
        auto self = shared_from_this();
        asio::co_spawn(strand_, run(), [self](std::exception_ptr e) {
            std::string cause;
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    cause = std::string("session task failed: ") + ex.what();
                } catch (...) {
                    cause = "session task failed";
                }
                KOVA_ERROR(kLog, cause);
            }
            self->channel_->close_receiver();
            self->channel_->set_give_up(cause.empty() ? self->core_.cause() : cause);
            if (cause.empty()) {
                self->core_.end_queries();
            } else {
                self->core_.abandon(cause);
            }
        });
    }

private:
    awaitable<void> run();
    awaitable<void> active();
    awaitable<ConnectOutcome> connect_phase();
    awaitable<ConnectOutcome> connect_passes();
    awaitable<ConnectOutcome> watch_for_abort();
    awaitable<Result<std::unique_ptr<Connection>, ErrorReport>> attempt(const std::string& host);
    awaitable<Result<std::unique_ptr<Connection>, ErrorReport>> attempt_steps(const std::string& host);
    awaitable<Result<std::unique_ptr<Connection>, ErrorReport>> open_tcp(const std::string& host);
    awaitable<Result<void, ErrorReport>> authenticate(Connection& c);
    awaitable<bool> setup(Connection& c);
    awaitable<ErrorReport> connected_phase(Connection& c);
    awaitable<ErrorReport> main_loop(Connection& c, EventQueue& events);
    awaitable<ErrorReport> recv_loop(Connection& c, EventQueue& events);
    awaitable<ErrorReport> ping_loop(EventQueue& events);
    awaitable<void> push_event(EventQueue& events, runtime::Signal& room, Event& e);
    awaitable<std::optional<ErrorReport>> flush(Connection& c);
    awaitable<std::optional<ErrorReport>> write_frames(Connection& c);
    void lend(Connection& c);
    void arm_linger();
    void arm_quiet(Link& link);
    awaitable<std::optional<ErrorReport>> take_back(Connection& c);

    SessionConfig cfg_;
    std::shared_ptr<asio::ssl::context> tls_;  // null: plain TCP
    std::shared_ptr<CommandChannel> channel_;
    std::shared_ptr<Lease> lease_;  // null: the connection is never lent (TLS)
    asio::any_io_executor strand_;
    runtime::Signal wake_;  // commands, internal events, a closed channel, a lease handed back
    SessionCore core_{cfg_.retry_queries_on_reconnect};

    // Lending the connection between sequential blocking queries (lease.hpp).
    bool lent_ = false;           // the connection is the lease's (Free, Held, Wanted, or handed back)
    bool recv_waiting_ = false;   // the receive loop waits for bytes at a message boundary
    runtime::Signal recv_resume_;  // the connection is back: the receive loop may read again
    asio::steady_timer linger_;   // a lease nobody uses is taken back
    asio::steady_timer quiet_;    // with queries under way, lending waits for a quiet connection
    bool quiet_armed_ = false;
    bool linger_due_ = false;
    std::uint64_t uses_at_linger_ = 0;
    tcp lent_protocol_ = tcp::v4();  // to take the lent socket back
};

constexpr auto kLeaseLinger = Lease::kLinger;

awaitable<void> Session::run() {
    for (;;) {
        co_await active();
        channel_->set_give_up(core_.cause());
        core_.end_queries();

        // Idle: answer commands until a Restart (or, with restart_on_query, a
        // query after a NoHosts give-up), or end when no sender is left.
        for (bool restart = false; !restart;) {
            std::optional<Command> cmd;
            auto r = channel_->try_receive(cmd);
            if (r == CommandChannel::Recv::Closed) co_return;
            if (r == CommandChannel::Recv::Empty) {
                co_await wake_.wait();
                continue;
            }
            core_.restart_on_query(channel_->restart_on_query());
            restart = core_.idle_command(*cmd);
        }
        channel_->set_give_up(std::nullopt);
    }
}

// Connect and connected phases, until the session gives up or is stopped.
awaitable<void> Session::active() {
    for (;;) {
        ConnectOutcome outcome = co_await connect_phase();
        if (!outcome.connection) {
            core_.give_up(outcome.status, std::move(outcome.cause));
            co_return;
        }
        Connection& c = *outcome.connection;
        if (!co_await setup(c)) continue;
        ErrorReport report = co_await connected_phase(c);
        outcome.connection.reset();
        if (core_.connection_ended(report)) co_return;
    }
}

awaitable<ConnectOutcome> Session::connect_phase() {
    auto r = co_await (connect_passes() || watch_for_abort());
    co_return std::visit([](auto& o) { return std::move(o); }, r);
}

// Commands wait in the channel while connecting. Two things end the phase
// early: no handle left (nobody can use the session any more) and, when the
// passes never end, a Stop.
awaitable<ConnectOutcome> Session::watch_for_abort() {
    const bool unbounded = !cfg_.connect_max_retry_count.has_value();
    for (;;) {
        if (channel_->closed()) co_return ConnectOutcome{nullptr, SessionStatus::Stopped, SessionError::Stop().text()};
        if (unbounded && channel_->take_first([](const Command& c) { return std::holds_alternative<StopCmd>(c); }))
            co_return ConnectOutcome{nullptr, SessionStatus::Stopped, SessionError::Stop().text()};
        co_await wake_.wait();
    }
}

awaitable<ConnectOutcome> Session::connect_passes() {
    Duration backoff = cfg_.connect_backoff_base;
    std::uint32_t passes_left = cfg_.connect_max_retry_count.value_or(0);
    const std::size_t n = cfg_.hosts.size();
    std::string last_failure;  // what the last attempt came to, for the give-up's cause
    for (;;) {
        const auto seed = static_cast<std::uint32_t>(wall_clock_nanos() % 1'000'000'000);
        for (std::size_t idx : host_order(n, seed, cfg_.randomize_host_order)) {
            const std::string& host = cfg_.hosts[idx];
            asio::steady_timer timer(strand_, clamp_wait(cfg_.connect_timeout.to_chrono()));
            auto r = co_await (timer.async_wait(asio::as_tuple(use_awaitable)) || attempt(host));
            if (r.index() == 0) {
                last_failure = "Connection attempt timed out for host " + host;
                KOVA_WARN(kLog, last_failure);
                continue;
            }
            auto& res = std::get<1>(r);
            if (res.ok()) co_return ConnectOutcome{std::move(res.value()), SessionStatus::Connected, {}};
            if (is_session_failure(res.error()))
                co_return ConnectOutcome{nullptr, res.error().current_as<SessionError>().status, res.error().text()};
            last_failure = res.error().text();
        }
        if (cfg_.connect_max_retry_count && passes_left == 0) {
            std::string cause = SessionError::SessionFailure(SessionStatus::NoHosts).text();
            if (!last_failure.empty()) cause += " - " + last_failure;
            co_return ConnectOutcome{nullptr, SessionStatus::NoHosts, std::move(cause)};
        }

        asio::steady_timer timer(strand_, clamp_wait(backoff_sleep(backoff, seed).to_chrono()));
        co_await timer.async_wait(use_awaitable);

        if (passes_left) --passes_left;
        backoff = next_backoff(backoff, cfg_.connect_backoff_factor, cfg_.connect_backoff_max);
    }
}

awaitable<Result<std::unique_ptr<Connection>, ErrorReport>> Session::attempt(const std::string& host) {
    auto r = co_await attempt_steps(host);
    // An attempt that lost the race against the connect timeout was abandoned:
    // the timeout is what gets logged, not the abort it caused.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return r;
    if (r.ok()) {
        channel_->count_connect();
        KOVA_INFO(kLog, "Connected to " + host);
    } else if (is_session_failure(r.error())) {
        KOVA_ERROR(kLog, std::string("Connect fatally failed: ") +
                             status_name(r.error().current_as<SessionError>().status));
    } else {
        KOVA_WARN(kLog, "Connection attempt to " + host + " failed: " + r.error().listing());
    }
    co_return r;
}

awaitable<Result<std::unique_ptr<Connection>, ErrorReport>> Session::attempt_steps(const std::string& host) {
    auto c = co_await open_tcp(host);
    if (!c) co_return c;
    auto authenticated = co_await authenticate(*c.value());
    if (!authenticated) co_return fail(std::move(authenticated).error());
    co_return c;
}

// Name lookup, TCP connect and, when configured, the TLS handshake; the
// reader starts its idle clock here, so the authentication exchange is under
// the idle timeout too.
awaitable<Result<std::unique_ptr<Connection>, ErrorReport>> Session::open_tcp(const std::string& host) {
    auto connect_failed = [](wire::IoError io) {
        return fail(ErrorReport::from_io(std::move(io)).attach(SessionError::ConnectFailed()));
    };
    auto [name, port] = split_host(host);
    // The system resolver cannot be interrupted, and a race waits for its
    // loser to finish: the lookup runs on its own, and only the wait for its
    // answer takes part in the race, so a hanging lookup cannot stretch the
    // connect timeout.
    struct Lookup {
        explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), done(ex) {}
        tcp::resolver resolver;
        runtime::Signal done;
        boost::system::error_code ec;
        tcp::resolver::results_type results;
    };
    auto lookup = std::make_shared<Lookup>(strand_);
    lookup->resolver.async_resolve(
        name, port,
        asio::bind_executor(strand_, [lookup](const boost::system::error_code& ec, tcp::resolver::results_type r) {
            lookup->ec = ec;
            lookup->results = std::move(r);
            lookup->done.notify();
        }));
    co_await lookup->done.wait();
    const boost::system::error_code rec = lookup->ec;
    const tcp::resolver::results_type endpoints = lookup->results;
    if (rec) co_return connect_failed(wire::IoError::from_code(rec));
    if (endpoints.empty()) co_return connect_failed(wire::IoError::other("could not resolve to any address"));

    auto c = std::make_unique<Connection>(strand_);
    auto [cec, ep] = co_await asio::async_connect(c->transport.socket(), endpoints, asio::as_tuple(use_awaitable));
    (void)ep;
    if (cec) co_return connect_failed(wire::IoError::from_code(cec));
    boost::system::error_code ignored;
    c->transport.socket().set_option(tcp::no_delay(true), ignored);
    c->transport.socket().set_option(asio::socket_base::receive_buffer_size(kReceiveBufferSize), ignored);
    // Nothing of ours, the password least of all, is sent before the server
    // has passed the mode's checks.
    if (tls_) {
        auto secured = co_await c->transport.start_tls(*tls_, cfg_.tls->verification(), name);
        if (!secured) co_return connect_failed(wire::IoError::other(std::move(secured).error()));
    }
    c->link = std::make_unique<Link>(core_, cfg_.keepalive_timeout.to_chrono(), std::chrono::steady_clock::now());
    c->reader = std::make_unique<wire::TimedReader>(c->transport.source(), c->link->clock(), strand_);
    co_return std::move(c);
}

// Reads server messages and writes what the handshake answers until it ends.
awaitable<Result<void, ErrorReport>> Session::authenticate(Connection& c) {
    Handshake handshake(std::get<BasicAuth>(*cfg_.auth));
    Link& link = *c.link;
    for (;;) {
        wire::TaggedServerMessage msg;
        while (!link.next_message(msg)) {
            if (!link.failure()) {
                auto got = co_await c.reader->read_direct(link.read_room());
                if (!got) {
                    link.read_failed(std::move(got).error());
                } else if (got.value() == 0) {
                    link.ended();
                } else {
                    link.filled(got.value(), std::chrono::steady_clock::now());
                }
            }
            if (auto failed = link.take_failure()) co_return fail(std::move(*failed));
        }
        HandshakeStep step = handshake.on_message(msg);
        switch (step.kind) {
            case HandshakeStep::Kind::Send: {
                wire::append_message(link.outbox(), *step.send);
                if (auto failed = co_await flush(c)) co_return fail(std::move(*failed));
                break;
            }
            case HandshakeStep::Kind::Connected: co_return Result<void, ErrorReport>{};
            case HandshakeStep::Kind::Failed: co_return fail(std::move(*step.failure));
        }
    }
}

// Writes what the link holds unsent; the report when the stream failed.
awaitable<std::optional<ErrorReport>> Session::flush(Connection& c) {
    auto failed = co_await write_out(*c.link, c.transport.sink());
    co_return failed;
}

// Queries left pending by the previous connection go out again or are
// aborted (SessionCore::setup). A failed write is dropped without a word: the
// connection is closed and the connect phase begins again.
awaitable<bool> Session::setup(Connection& c) {
    core_.setup(c.link->outbox());
    auto failed = co_await flush(c);
    co_return !failed;
}

awaitable<ErrorReport> Session::connected_phase(Connection& c) {
    EventQueue events(strand_);
    auto r = co_await (main_loop(c, events) || recv_loop(c, events) || ping_loop(events));
    co_return std::visit([](auto& report) { return std::move(report); }, r);
}

awaitable<void> Session::push_event(EventQueue& events, runtime::Signal& room, Event& e) {
    while (events.full()) co_await room.wait();
    events.push(std::move(e));
    wake_.notify();
}

awaitable<ErrorReport> Session::main_loop(Connection& c, EventQueue& events) {
    constexpr int kMaxGathered = 64;
    constexpr unsigned kCommands = 0;  // the select's sources: the command channel, then the events
    Link& link = *c.link;
    for (;;) {
        // While the connection is lent nothing is taken from the channel: a
        // caller that finds the channel empty and runs its query itself then
        // never overtakes a command it sent earlier.
        while (lent_) {
            if (linger_due_ && lease_->uses() != uses_at_linger_) arm_linger();
            if (lease_->must_take_back(channel_->ready() || !events.empty(), linger_due_)) {
                if (auto failed = co_await take_back(c)) co_return std::move(*failed);
                break;
            }
            co_await wake_.wait();
        }

        // A query held over the restart it caused goes first; then a fresh
        // select every turn, as the first poll of a turn tries the commands first.
        std::optional<Command> cmd = core_.take_held();
        std::optional<Event> event;
        bool closed = false;
        bool lending = false;
        FairSelect select(2);
        while (!cmd && !select.poll([&](unsigned source) {
            if (source != kCommands) return (event = events.pop()).has_value();
            auto r = channel_->try_receive(cmd);
            closed = r == CommandChannel::Recv::Closed;
            return r != CommandChannel::Recv::Empty;
        })) {
            if (lease_ && lease_->may_lend(link, recv_waiting_ && events.empty(), std::chrono::steady_clock::now())) {
                lend(c);
                lending = lent_;
                if (lending) break;
            }
            // Asked, but not yet quiet enough: look again when it will be.
            if (lease_ && !quiet_armed_ && lease_->asked() && lease_->lend_due(link)) arm_quiet(link);
            co_await wake_.wait();
        }
        if (lending) continue;
        if (closed) co_return ErrorReport::create(SessionError::Stop());

        if (event) {
            KOVA_TRACE(kLog, "recv cmd :: " + event_text(*event));
            wire::append_message(link.outbox(), core_.ping());
            if (auto failed = co_await flush(c)) co_return std::move(*failed);
            continue;
        }

        auto reaction = core_.connected_command(*cmd, link.outbox());
        if (reaction == SessionCore::Reaction::Stop) co_return ErrorReport::create(SessionError::Stop());
        if (reaction == SessionCore::Reaction::None) continue;
        // Queries and cancels already waiting in the channel go out with this
        // one in a single write: under load one system call carries many
        // frames. An operation too large for one write ends the gathering.
        for (int n = 1; n < kMaxGathered && reaction != SessionCore::Reaction::WriteMore; ++n) {
            std::optional<Command> more;
            if (!channel_->try_receive_if(more, SessionCore::gatherable)) break;
            reaction = core_.connected_command(*more, link.outbox());
        }
        if (auto failed = co_await write_frames(c)) co_return std::move(*failed);
    }
}

// Writes the frames gathered, then those of an operation too large for one
// write, in writes of up to SessionCore::kWriteBytes. Results that arrive
// meanwhile are delivered by the receive loop: a server that answers while
// it reads never waits for us to read.
awaitable<std::optional<ErrorReport>> Session::write_frames(Connection& c) {
    do {
        if (auto failed = co_await flush(c)) co_return failed;
    } while (core_.more_frames(c.link->outbox()));
    co_return std::nullopt;
}

// Reads and decodes through the link; every result it completes is
// delivered through the core right there.
awaitable<ErrorReport> Session::recv_loop(Connection& c, EventQueue&) {
    Link& link = *c.link;
    for (;;) {
        // At a message boundary the loop waits for bytes without reading, so
        // that the connection can be lent meanwhile; it reads only while the
        // connection is the task's.
        while (lease_) {
            while (lent_) co_await recv_resume_.wait();
            if (!link.at_boundary()) break;
            recv_waiting_ = true;
            // A caller asked: the main loop may lend the connection now, or
            // once it has been quiet long enough (it looks only when woken).
            // The newest query under way may just have been answered, which
            // makes the connection quiet long enough at once: no waiting for
            // a timer armed for a newer one.
            if (lease_->asked()) {
                const auto due = lease_->lend_due(link);
                if (due && *due > std::chrono::steady_clock::now()) {
                    if (!quiet_armed_) arm_quiet(link);
                } else {
                    wake_.notify();
                }
            }
            const bool readable = co_await c.reader->wait_readable();
            recv_waiting_ = false;
            if (readable && !lent_) break;
        }
        auto failed = co_await read_into(link, *c.reader);
        if (failed) co_return std::move(*failed);
    }
}

// The socket also leaves the task's reactor while lent, so the holder's
// bytes do not wake the task's thread for nothing.
void Session::lend(Connection& c) {
    auto& socket = c.transport.socket();
    const int fd = socket.native_handle();
    boost::system::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec || !lease_->usable()) return;
    c.reader->interrupt_wait();
    socket.release(ec);
    if (ec) return;  // still the task's: the receive loop waits again
    lent_protocol_ = protocol;
    lent_ = true;
    lease_->lend(*c.link, fd);
    arm_linger();
}

void Session::arm_linger() {
    uses_at_linger_ = lease_->uses();
    linger_due_ = false;
    linger_.expires_after(kLeaseLinger);
    std::weak_ptr<Session> weak = weak_from_this();
    linger_.async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto s = weak.lock()) {
            s->linger_due_ = true;
            s->wake_.notify();
        }
    });
}

// Wakes the main loop when the connection has been quiet long enough to be
// lent with queries under way.
void Session::arm_quiet(Link& link) {
    const auto due = lease_->lend_due(link);
    if (!due) return;
    // One wait at a time: re-armed by the main loop when it finds the
    // connection not yet quiet enough (newer queries came meanwhile).
    quiet_armed_ = true;
    quiet_.expires_at(*due);
    std::weak_ptr<Session> weak = weak_from_this();
    quiet_.async_wait([weak](const boost::system::error_code& ec) {
        if (auto s = weak.lock()) {
            s->quiet_armed_ = false;
            if (!ec) s->wake_.notify();
        }
    });
}

// Waits for the holder, if any, to hand the connection back, then takes over
// the link as the holders left it: bytes to write first, a frame to finish
// reading, or the failure that ends the connection.
awaitable<std::optional<ErrorReport>> Session::take_back(Connection& c) {
    while (!lease_->take_back()) co_await wake_.wait();
    lent_ = false;
    const int fd = lease_->fd;
    Lease::restore(fd);
    boost::system::error_code ec;
    c.transport.socket().assign(lent_protocol_, fd, ec);
    Link& link = *c.link;
    if (ec) {
        ::close(lease_->fd);
        recv_resume_.notify();
        co_return ErrorReport::from_io(wire::io_error_from(ec)).attach(SessionError::RecvFailed());
    }
    linger_due_ = false;
    linger_.cancel();
    lease_->clear_wanted();
    recv_resume_.notify();
    if (auto failed = link.take_failure()) co_return std::move(failed);
    // A connection the server closed while it was lent ends here, before a
    // command can go out on it (the receive loop, had it been watching, would
    // have seen the end already). Bytes still to read come first.
    if (!link.buffered()) {
        const wire::SocketPeek peek = wire::peek_socket(lease_->fd);
        if (peek.kind == wire::SocketPeek::Kind::End) {
            link.ended();
        } else if (peek.kind == wire::SocketPeek::Kind::Error) {
            link.read_failed(
                wire::io_error_from(boost::system::error_code(peek.error, boost::system::system_category())));
        }
        if (auto failed = link.take_failure()) co_return std::move(failed);
    }
    auto flushed = co_await flush(c);
    co_return flushed;
}

awaitable<ErrorReport> Session::ping_loop(EventQueue& events) {
    asio::steady_timer timer(strand_);
    for (;;) {
        Event e{Event::Kind::Ping};
        co_await push_event(events, events.ping_room, e);
        timer.expires_after(clamp_wait(cfg_.ping_interval.to_chrono()));
        co_await timer.async_wait(use_awaitable);
    }
}

}  // namespace

Result<SessionHandle, ConfigError> build(const SessionConfig& config) {
    if (auto valid = config.validate(); !valid) return fail(valid.error());
    std::shared_ptr<asio::ssl::context> tls;
    if (config.tls) {
        auto ctx = make_tls_context(*config.tls);
        if (!ctx) return fail(std::move(ctx).error());
        tls = std::move(ctx).value();
    }
    auto& rt = runtime::Runtime::get();
    auto channel = std::make_shared<CommandChannel>();
    // Over TLS the stream keeps state of its own: only plain connections are
    // lent. KOVA_DRIVER_LEND=0 keeps every round trip on the session's worker.
    const char* lend_env = std::getenv("KOVA_DRIVER_LEND");
    const bool lend = !tls && !(lend_env && std::string_view(lend_env) == "0");
    auto lease = lend ? std::make_shared<Lease>() : nullptr;
    channel->set_restart_on_query(config.restart_on_query);
    SessionHandle handle(channel, lease);
    auto session = std::make_shared<Session>(config, std::move(tls), channel, std::move(lease),
                                             asio::any_io_executor(asio::make_strand(rt.next_context())));
    session->start();
    return handle;
}

}  // namespace kova::session
