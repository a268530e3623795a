#pragma once
// Session operations as the Python layer drives them. An operation is advanced
// without blocking by poll(); between polls it is waited for either by a
// blocking thread (wait_for, interpreter lock released) or by a callback
// (on_ready, for the asyncio path). finish() turns the outcome into a Python
// object. The blocking methods run an operation with run_blocking(); their
// awaitable twins drive the very same operation objects from a coroutine.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova/py/loop_reader.hpp"
#include "kova/py/ref.hpp"
#include "kova/session/session.hpp"

namespace kova::py {

// The longest a blocking wait goes without looking for signals.
inline constexpr std::chrono::milliseconds kWaitSlice{50};

class Op {
public:
    virtual ~Op() = default;
    // True once finish() can produce the outcome. Needs no interpreter lock.
    virtual bool poll() = 0;
    // Blocks up to `timeout` for what poll() waits on. Called without the lock.
    virtual void wait_for(std::chrono::nanoseconds timeout) = 0;
    // Calls `wake` once when poll() may make progress, on whichever thread
    // causes it (or right away). Replaces an earlier callback.
    virtual void on_ready(std::function<void()> wake) = 0;
    // The outcome as a new reference; throws with a Python error set. Lock held.
    virtual Ref finish() = 0;
    // An exception (a signal, or one thrown into a coroutine) is about to end
    // the operation. True when it must first run on to a final poll() (to get
    // a cancel command into the channel); the exception is raised after that.
    virtual bool interrupt() { return false; }
    // A signal handler on the waiting thread is about to call the session: an
    // operation holding the lent connection hands it back to the session
    // task, which then serves both (the handler's call would otherwise wait
    // for a connection its own thread holds). Lock held.
    virtual void hand_back_connection() {}
};

// Runs `op` on the calling thread: polls, waits with the interpreter lock
// released in slices of at most kWaitSlice, and runs signal handlers between
// slices. A handler that raises interrupts the operation and its exception
// propagates (ErrorAlreadySet). With a deadline, an operation still without
// its outcome then is interrupted the same way (a query is cancelled on the
// server) and TimeoutError is raised.
Ref run_blocking(Op& op, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// What a query came to: every result set, or the first error.
struct Outcome {
    std::vector<std::shared_ptr<const rows::Rows>> sets;
    std::optional<wire::QueryError> error;
    std::string cause;  // why the session gave the query up, when it did
    session::SessionStatus status = session::SessionStatus::Connected;  // the session's, when it did

    static Outcome from(session::QueryReply reply);
    static Outcome aborted();  // the session dropped the query without answering
    static Outcome ended();    // the session is gone (in a child made by fork())

    // A new list of new Rows objects, or the query's error raised (errors.hpp:
    // raise_query_error; when the session gave the query up, the reason is
    // its __cause__).
    Ref to_python() const;
    // As an entry of a batch's outcome: the list of Rows, or the exception
    // object to_python() would raise.
    Ref to_entry() const;
};

// The state of a ResultHandle: Waiting (with the receiver, or without it,
// which should not happen) until the outcome is stored; Done is final.
struct ResultState {
    session::ResultOp receiver;
    std::optional<Outcome> done;
};

// A command whose completion is "queued": stop, restart, cancel.
class CommandOp final : public Op {
public:
    CommandOp(session::SendOp queued, const char* doing) : queued_(std::move(queued)), doing_(doing) {}
    bool poll() override;
    void wait_for(std::chrono::nanoseconds timeout) override;
    void on_ready(std::function<void()> wake) override;
    Ref finish() override;  // None
    bool interrupt() override;  // withdraws the command

private:
    session::SendOp queued_;
    const char* doing_;
};

class StatusRequestOp final : public Op {
public:
    explicit StatusRequestOp(session::StatusOp reply) : reply_(std::move(reply)) {}
    bool poll() override;
    void wait_for(std::chrono::nanoseconds timeout) override;
    void on_ready(std::function<void()> wake) override;
    Ref finish() override;  // the SessionStatus object
    bool interrupt() override;

    // The status value itself (finish() returns its SessionStatus member).
    session::SessionStatus take_status();

private:
    session::StatusOp reply_;
};

// An operation's queries (one, or a pipelined batch) sent and waited for:
// get the Run command into the channel, then either hand out the handles
// (Submit) or wait for every outcome. An interruption once the Run is queued
// sends the operation's cancel and waits until that is queued too.
class QueryOp final : public Op {
public:
    // What finish() makes of the replies.
    enum class Mode {
        Submit,   // (ResultHandle, CancelHandle), for a query run alone
        Run,      // a query run alone: its list of Rows, or its error raised
        RunEach,  // a list, in order, of each query's list of Rows or its exception
    };
    // `size`: how many queries the operation has. When the session lent its
    // connection to the caller (submission.holder), the calling thread runs
    // the round trip itself: a blocking caller in its waits, an awaiting one
    // from its loop, which watches the socket meanwhile.
    QueryOp(session::Submission submission, Mode mode, std::size_t size = 1);
    ~QueryOp() override;
    bool poll() override;
    void wait_for(std::chrono::nanoseconds timeout) override;
    void on_ready(std::function<void()> wake) override;
    Ref finish() override;
    bool interrupt() override;
    void hand_back_connection() override { release_link(); }

private:
    enum class Phase { Queueing, Waiting, Cancelling, Done };
    template <class F>
    void with_current(F&& f);

    session::SendOp queued_;
    session::ResultOp result_;
    session::CancelHandle cancel_;
    session::SendOp cancel_queued_;
    Mode mode_;
    std::size_t size_;
    Phase phase_ = Phase::Queueing;
    std::optional<session::Invariant> broken_;

    // Driving a lent connection (see lease.hpp).
    bool holds_link() const noexcept;
    void step_link();       // what the socket has now, without waiting
    void release_link();     // the connection is given or handed back
    void on_readable();      // the loop's reader callback
    std::unique_ptr<session::LinkHolder> holder_;
    LoopReader reader_;
};

// ResultHandle.get: waits on the handle's receiver in place, so an interrupted
// wait leaves the handle Waiting and usable.
class ResultWaitOp final : public Op {
public:
    explicit ResultWaitOp(ResultState& state) : state_(&state) {}
    bool poll() override;
    void wait_for(std::chrono::nanoseconds timeout) override;
    void on_ready(std::function<void()> wake) override;
    Ref finish() override;

private:
    ResultState* state_;
};

// Takes the delivered value (or the closed channel) into the state. False
// when nothing has arrived yet. Throws when the receiver is missing.
bool settle(ResultState& state);

// The Python objects over the session's handles.
Ref new_result_handle(session::ResultOp receiver);
Ref new_cancel_handle(const session::CancelHandle& cancel);
Ref new_session_handle(session::SessionHandle handle);

}  // namespace kova::py
