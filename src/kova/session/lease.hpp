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

#include "kova/runtime/oneshot.hpp"
#include "kova/session/reply.hpp"
#include "kova/wire/client_message.hpp"
#include "kova/util/u128.hpp"

namespace kova::session {

class Link;

// Every decision about lending lives here: when the task lends (may_lend,
// lend_due), when it takes the connection back (must_take_back), when a
// caller may run its query on it (LinkHolder::suits, LinkHolder::start), and when a holder
// lets it go or hands it back (LinkHolder::let_go, Lease::give_back).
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
    // A lease unused this long is taken back, so the task watches the
    // connection again (a server closing it is noticed within about twice
    // this); a holder that waits this long without a byte arriving hands it
    // back and waits like any other caller. With queries under way, the
    // connection is lent only once it has been quiet this long.
    static constexpr std::chrono::milliseconds kLinger{20};

    // The task, at a message boundary with its receive loop waiting for
    // bytes (`task_idle`: nothing else for it to do either): whether to lend
    // now. Nothing half read or half written, and a caller asked since the
    // last lending. With queries under way (a long report, an awaited query
    // nobody awaits any more) only once the newest of them has waited for
    // kLinger: the replies of a burst of queries just sent stay with the
    // task, which reads them as they come; whoever holds the connection
    // later reads and delivers the old ones' replies with its own.
    // Consumes the callers' ask when true.
    bool may_lend(const Link& link, bool task_idle, Clock::time_point now) noexcept;
    // When the task should look at may_lend again without another wake-up:
    // once the newest query under way has waited for kLinger (none: whenever
    // a caller asks, which wakes it).
    std::optional<Clock::time_point> lend_due(const Link& link) const noexcept;
    // The task, while lent: take the connection back for a command or an
    // event (they need the connection or the core), when the holder handed
    // it back, or when nobody used it for kLinger.
    bool must_take_back(bool commands_or_events, bool unused_for_linger) const noexcept {
        return commands_or_events || state() == State::Task || unused_for_linger;
    }

    // Task -> Free: the link and the socket are the holder's until
    // take_back. The socket's reads block meanwhile, for at most
    // kLentReadTimeout; restore() makes it non-blocking again.
    void lend(Link& link, int fd);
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

    // ---- a caller's side
    // Free -> Held. In a process made by fork() the lease is never taken.
    bool try_acquire() noexcept;
    void ask() noexcept { asked_.store(true, std::memory_order_release); }
    // Held -> Free, or -> Task with a wake-up when the task has something to
    // do (`hand_back`, or the connection failed in the holder's hands) or
    // wants the connection.
    void give_back(bool hand_back);

    // The lent connection, valid from lend to take_back: everything the
    // stream is between two readers lives in the link, so handing it over
    // hands over all of it (what is half written or half read, a failure).
    Link* link = nullptr;
    int fd = -1;
    // This lending's number, unique in the process: a holder that finds the
    // number an earlier one found has the same socket, never taken back
    // meanwhile (whatever session or socket reuses the memory or the
    // descriptor of an earlier one).
    std::uint64_t lending = 0;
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

// The holder of a lent connection: a caller's thread that runs its query on
// it. It is the driver of the link for a blocked caller's thread (step with a budget, waiting in the
// socket) and for an asyncio loop's reader (step without one, whenever the
// loop sees the socket readable). Whatever reply it reads, its own or that of
// another query under way, goes through the core. A blocking caller
// holds the lease from start to its reply, waiting in step(); an awaiting one
// holds it only for each step it takes from its loop (let_go between them, and
// resume when the socket is readable), so a loop that stops running never
// keeps the connection from the others.
class LinkHolder {
public:
    // Takes the lease when it is free and no other query is under way,
    // registers the operation (a query run alone) with the session's core
    // and starts writing its frame; `queries` and `reply` are then moved
    // from. Null otherwise (the caller then sends the query to the task as
    // usual, and asks).
    static std::unique_ptr<LinkHolder> start(const std::shared_ptr<Lease>& lease, Queries& queries,
                                              runtime::OneshotSender<Replies>& reply);
    // Whether an operation may run on a lent connection (and its caller ask
    // for one): a query run alone whose caller waits for it. A longer
    // operation's frames are the task's to write, in bounded writes; a
    // result handle's caller may never come back for it.
    static bool suits(std::size_t queries, bool caller_waits) noexcept { return queries == 1 && caller_waits; }
    ~LinkHolder();  // hands the connection back if still held
    LinkHolder(const LinkHolder&) = delete;
    LinkHolder& operator=(const LinkHolder&) = delete;

    enum class Step {
        Done,      // the reply is delivered; the connection is given back
        Pending,   // still held: the time ran out first
        Returned,  // handed back to the task, which now delivers the reply
    };
    // Writes, reads and decodes for up to `budget`; only while holding.
    Step step(std::chrono::nanoseconds budget);
    // Lets go of the lease with the query still registered: Free (what is
    // half written or half read stays in the link for the next holder),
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
    // Which lending of a connection this holder has: two holders with equal
    // lendings use the very same socket.
    struct Lending {
        std::uint64_t number;
        int fd;
        bool operator==(const Lending&) const = default;
    };
    Lending lending() const noexcept { return {lending_, fd_}; }

private:
    explicit LinkHolder(std::shared_ptr<Lease> lease);
    bool answered() noexcept;  // the core no longer waits for this query's reply (holding only)

    std::shared_ptr<Lease> lease_;
    bool holding_ = false;
    bool delivered_ = false;
    int fd_ = -1;
    std::uint64_t lending_ = 0;
    u128 tag_ = 0;
};

}  // namespace kova::session
