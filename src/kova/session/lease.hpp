#pragma once
// Lending an idle connection to a blocked caller. Between sequential blocking
// queries the session task steps aside, and the calling thread, idle anyway
// while it waits, writes its query and reads the reply on the socket itself,
// under the session's own rules (SessionCore, the frame decoder, the idle
// deadline): a round trip then needs no hand-off between threads. The task
// takes the connection back whenever it needs it (any command, a ping, a lease
// nobody used for a while) and the holder hands it back at once when asked.
//
// States: Task (the task has it), Free (lent, nobody holds it), Held (a caller
// holds it), Wanted (held, and the task waits for it). Only the holder and the
// task move between them; everything the two share is handed over with the
// state, so the lent objects are never touched by two threads at a time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kova/runtime/oneshot.hpp"
#include "kova/session/session.hpp"
#include "kova/util/u128.hpp"
#include "kova/wire/error_report.hpp"

namespace kova::wire {
class FrameDecoder;
class TimedReader;
}  // namespace kova::wire

namespace kova::session {

class SessionCore;

class Lease {
public:
    enum class State : std::uint32_t { Task, Free, Held, Wanted };
    using Clock = std::chrono::steady_clock;
    // While lent the socket blocks in reads for at most this long: a waiting
    // holder sleeps in the read itself and looks at the task's wishes and its
    // deadlines between reads.
    static constexpr std::chrono::microseconds kLentReadTimeout{2000};

    Lease();
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    State state() const noexcept { return state_.load(std::memory_order_acquire); }

    // ---- the task's side (on its strand)
    // Called once, before any lending: how a holder that hands the connection
    // back wakes the task.
    void set_wake(std::function<void()> wake) { wake_task_ = std::move(wake); }
    // False when the lease cannot be used (no wake-up file could be made).
    bool usable() const noexcept { return event_fd_ >= 0; }
    // Task -> Free: the core, the reader and the socket are the holder's
    // until take_back. The socket's reads block meanwhile, for at most
    // kLentReadTimeout; restore() makes it non-blocking again.
    void lend(SessionCore& core, wire::TimedReader& reader, int fd);
    static void restore(int fd) noexcept;
    // Free -> Task, true. Held -> Wanted (the holder is told), false: wait for
    // a wake-up and call again. Task (handed back) -> true.
    bool take_back();
    // A caller found the connection with the task since the last call: worth
    // lending at the next quiet moment.
    bool callers_asked() noexcept { return asked_.exchange(false, std::memory_order_acq_rel); }
    bool asked() const noexcept { return asked_.load(std::memory_order_acquire); }
    // Signs of life: takings of the lease and reads that brought bytes. A
    // lease whose count stands still for a while is taken back.
    std::uint64_t uses() const noexcept { return uses_.load(std::memory_order_acquire); }
    void note_use() noexcept { uses_.fetch_add(1, std::memory_order_relaxed); }

    // What the last holder left for whoever has the connection next (the next
    // holder, or the task after take_back): the stream's state between them.
    struct Returned {
        std::vector<std::byte> unsent;                 // frame bytes still to write, first of all
        std::unique_ptr<wire::FrameDecoder> partial;   // a frame begun and not finished
        std::optional<wire::ErrorReport> failure;      // the connection failed in the holder's hands (task only)
    };
    Returned returned;

    // ---- a caller's side
    // Free -> Held. In a process made by fork() the lease is never taken.
    bool try_acquire() noexcept;
    void ask() noexcept { asked_.store(true, std::memory_order_release); }
    // Held -> Free, or -> Task with a wake-up when the task has something to
    // do (`hand_back`) or wants the connection.
    void give_back(bool hand_back);

    // The lent objects, valid from lend to take_back.
    SessionCore* core = nullptr;
    wire::TimedReader* reader = nullptr;
    int fd = -1;
    // This lending's number, unique in the process: a holder that finds the
    // number an earlier one found has the same socket, never taken back
    // meanwhile (whatever session or socket reuses the memory or the
    // descriptor of an earlier one).
    std::uint64_t lending = 0;
    Clock::time_point idle_deadline{};  // the reader's when lent
    std::chrono::nanoseconds idle{};
    Clock::time_point last_arrival{};   // the latest bytes any holder read (the idle deadline moves)
    // Readable when the task wants the connection back.
    int wanted_fd() const noexcept { return event_fd_; }
    void clear_wanted() noexcept;

private:
    std::atomic<State> state_{State::Task};
    std::atomic<bool> asked_{false};
    std::atomic<std::uint64_t> uses_{0};
    std::function<void()> wake_task_;
    int event_fd_ = -1;
    std::uint64_t generation_;  // the process's fork generation at creation
};

// A query run by its caller's thread on a lent connection. A blocking caller
// holds the lease from start to its reply, waiting in step(); an awaiting one
// holds it only for each step it takes from its loop (let_go between them, and
// resume when the socket is readable), so a loop that stops running never
// keeps the connection from the others.
class DrivenQuery {
public:
    // Takes the lease when it is free and no other query is under way,
    // registers the query with the session's core and starts writing its
    // frame. Null otherwise (the caller then sends the query to the task as
    // usual, and asks).
    static std::unique_ptr<DrivenQuery> start(const std::shared_ptr<Lease>& lease, wire::Query& query,
                                              runtime::OneshotSender<QueryReply>& reply);
    ~DrivenQuery();  // hands the connection back if still held
    DrivenQuery(const DrivenQuery&) = delete;
    DrivenQuery& operator=(const DrivenQuery&) = delete;

    enum class Step {
        Done,      // the reply is delivered; the connection is given back
        Pending,   // still held: the time ran out first
        Returned,  // handed back to the task, which now delivers the reply
    };
    // Writes, reads and decodes for up to `budget`; only while holding.
    Step step(std::chrono::nanoseconds budget);
    // Lets go of the lease with the query still registered: Free (what is
    // half written or half read stays with the lease for the next holder),
    // or the task's when it has something to do.
    void let_go();
    // Takes the lease again; false when it is not free (the task or another
    // caller reads the reply then, and delivers it).
    bool resume();
    // Hands the connection back to the task with the query still registered.
    void hand_back();
    bool holding() const noexcept { return holding_; }
    bool delivered() const noexcept { return delivered_; }
    // The connection's socket, to wait on.
    int fd() const noexcept { return fd_; }
    // Which lending of a connection this query holds: two queries with equal
    // identities use the very same socket.
    struct Connection {
        std::uint64_t lending;
        int fd;
        bool operator==(const Connection&) const = default;
    };
    Connection connection() const noexcept { return {lending_, fd_}; }

private:
    explicit DrivenQuery(std::shared_ptr<Lease> lease);
    void adopt();  // takes what the last holder left
    void leave();  // leaves what this holder began
    void fail(wire::ErrorReport report);

    std::shared_ptr<Lease> lease_;
    bool holding_ = false;
    bool delivered_ = false;
    int fd_ = -1;
    std::uint64_t lending_ = 0;
    u128 tag_ = 0;
    std::vector<std::byte> out_;
    std::size_t out_pos_ = 0;
    std::unique_ptr<wire::FrameDecoder> decoder_;
};

}  // namespace kova::session
