// The operations behind the blocking and awaitable methods.

#include "kova/py/ops.hpp"

#include <algorithm>
#include <utility>

#include "kova/py/classes.hpp"
#include "kova/py/errors.hpp"
#include "kova/runtime/unwind.hpp"
#include "kova/session/lease.hpp"

namespace kova::py {

namespace {

template <class T>
void wait_on(runtime::OneshotReceiver<T>& rx, std::chrono::nanoseconds timeout) {
    if (rx) rx.wait_for(timeout);
}

template <class T>
void notify_on(runtime::OneshotReceiver<T>& rx, std::function<void()> wake) {
    rx.on_ready(std::move(wake));  // an empty receiver calls back at once
}

// The queued confirmation of a command: nothing on success; a broken invariant
// otherwise (a channel gone without a word means the session no longer exists).
std::optional<session::Invariant> take_sent(session::SendOp& queued) {
    std::optional<session::Sent> sent;
    if (queued.try_take(sent) != runtime::Poll::Ready) return session::Invariant{session::kCmdChannelClosed};
    if (!sent->ok()) return session::Invariant{session::kCmdChannelClosed};
    return std::nullopt;
}

void check_sent(session::SendOp& queued, const char* doing) {
    if (auto broken = take_sent(queued)) raise_internal(broken->text, doing);
}

// One slice of waiting with the interpreter lock released. Taking the lock
// back at interpreter exit may end a daemon thread with a forced unwind.
void wait_slice_unlocked(Op& op, std::chrono::nanoseconds slice = kWaitSlice) {
    PyThreadState* saved = PyEval_SaveThread();
    op.wait_for(slice);
    runtime::UnwindGuard unwind;
    PyEval_RestoreThread(saved);
    unwind.disarm();
}

// Waits for `op` with the lock released and without looking at signals: the
// wait that follows an interruption.
void run_to_end(Op& op) {
    while (!op.poll()) wait_slice_unlocked(op);
}

}  // namespace

namespace {

// The blocking operation whose thread is running signal handlers right now
// (they run only inside its signal checks, on that thread).
thread_local Op* t_checking_signals = nullptr;

// Runs the pending signal handlers; false when one raised.
bool signal_handlers_ran_clean(Op& op) {
    Op* outer = std::exchange(t_checking_signals, &op);
    const int rc = PyErr_CheckSignals();
    t_checking_signals = outer;
    return rc >= 0;
}

}  // namespace

Ref run_blocking(Op& op, std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Called from a signal handler that interrupted another blocking call of
    // this thread: that one lets go of a connection it holds first.
    if (t_checking_signals) t_checking_signals->hand_back_connection();
    // When the outcome and a signal are both there, the one looked at first
    // alternates from slice to slice, so neither can starve the other.
    for (unsigned turn = 0;; ++turn) {
        bool signals_first = (turn & 1) != 0;
        if (signals_first && !signal_handlers_ran_clean(op)) break;
        if (op.poll()) return op.finish();
        if (!signals_first && !signal_handlers_ran_clean(op)) break;
        std::chrono::nanoseconds slice = kWaitSlice;
        if (deadline) {
            const auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= left.zero()) {
                if (op.interrupt()) run_to_end(op);
                raise(PyExc_TimeoutError, "the deadline passed");
            }
            slice = std::min<std::chrono::nanoseconds>(slice, left);
        }
        wait_slice_unlocked(op, slice);
    }
    if (op.interrupt()) {
        ErrorStash signal;
        run_to_end(op);
    }
    throw_error_set();
}

// ---- Outcome ------------------------------------------------------------

Outcome Outcome::from(session::QueryReply reply) {
    Outcome out;
    for (auto& item : reply.results) {
        if (auto* err = std::get_if<wire::QueryError>(&item)) {
            out.sets.clear();
            out.error = std::move(*err);
            out.cause = std::move(reply.cause);
            out.status = reply.status;
            return out;
        }
        out.sets.push_back(std::move(std::get<std::shared_ptr<const rows::Rows>>(item)));
    }
    return out;
}

Outcome Outcome::ended() {
    Outcome out;
    out.error = wire::QueryError::SessionEnded();
    out.cause = session::kInheritedSession;
    out.status = session::SessionStatus::Stopped;
    return out;
}

Outcome Outcome::aborted() {
    Outcome out;
    out.error = wire::QueryError::RequestAborted();
    return out;
}

Ref Outcome::to_entry() const {
    if (!error) return to_python();
    try {
        to_python();
    } catch (const ErrorAlreadySet&) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (value && tb) PyException_SetTraceback(value, tb);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        return Ref::check(value);
    }
    raise_internal("a failed query's outcome raised nothing", "building a batch's results");
}

Ref Outcome::to_python() const {
    if (error) raise_query_error(*error, cause, status);
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(sets.size())));
    for (std::size_t i = 0; i < sets.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_rows_object(sets[i]).release());
    }
    return list;
}

// ---- CommandOp ----------------------------------------------------------

bool CommandOp::poll() { return queued_.ready(); }
void CommandOp::wait_for(std::chrono::nanoseconds timeout) { wait_on(queued_, timeout); }
void CommandOp::on_ready(std::function<void()> wake) { notify_on(queued_, std::move(wake)); }

Ref CommandOp::finish() {
    check_sent(queued_, doing_);
    return Ref::borrow(Py_None);
}

bool CommandOp::interrupt() {
    queued_ = session::SendOp();  // dropping the receiver withdraws a command still waiting for room
    return false;
}

// ---- StatusRequestOp ----------------------------------------------------

bool StatusRequestOp::poll() { return reply_.ready(); }
void StatusRequestOp::wait_for(std::chrono::nanoseconds timeout) { wait_on(reply_, timeout); }
void StatusRequestOp::on_ready(std::function<void()> wake) { notify_on(reply_, std::move(wake)); }

session::SessionStatus StatusRequestOp::take_status() {
    std::optional<Result<session::SessionStatus, session::Invariant>> reply;
    if (reply_.try_take(reply) != runtime::Poll::Ready) raise_internal(session::kStatusOneshotClosed, "waiting for the session's status reply");
    if (!reply->ok()) raise_internal(reply->error().text, "sending the status command");
    return reply->value();
}

Ref StatusRequestOp::finish() { return status_object(take_status()); }

bool StatusRequestOp::interrupt() {
    reply_ = session::StatusOp();
    return false;
}

// ---- QueryOp ------------------------------------------------------------

QueryOp::QueryOp(session::Submission submission, Mode mode, std::size_t size)
    : queued_(std::move(submission.queued)),
      result_(std::move(submission.result)),
      cancel_(std::move(submission.cancel)),
      mode_(mode),
      size_(size),
      holder_(std::move(submission.holder)) {
    if (holder_) phase_ = Phase::Waiting;  // registered by the caller itself: no command to queue
}

QueryOp::~QueryOp() { release_link(); }

bool QueryOp::holds_link() const noexcept { return holder_ && holder_->holding() && phase_ == Phase::Waiting; }

void QueryOp::release_link() {
    reader_.stop();
    holder_.reset();  // hands the connection back if still held
}

void QueryOp::step_link() {
    if (holder_->step(std::chrono::nanoseconds{0}) != session::LinkHolder::Step::Pending) release_link();
}

// Runs on the loop thread whenever the socket is readable: one step with the
// lease taken again, then let go. Whoever delivers the reply (this step,
// another holder, or the task) wakes the awaiting task through the reply's
// one-shot.
void QueryOp::on_readable() {
    if (!holder_) return;
    if (!holder_->resume()) {
        release_link();  // the task or another caller has the connection
        return;
    }
    if (holder_->step(std::chrono::nanoseconds{0}) == session::LinkHolder::Step::Pending) {
        holder_->let_go();
        return;
    }
    release_link();
}

bool QueryOp::poll() {
    switch (phase_) {
        case Phase::Queueing:
            if (!queued_.ready()) return false;
            broken_ = take_sent(queued_);
            if (broken_ || mode_ == Mode::Submit) {
                phase_ = Phase::Done;
                return true;
            }
            phase_ = Phase::Waiting;
            [[fallthrough]];
        case Phase::Waiting:
            if (holds_link()) step_link();  // the frame goes out, and whatever arrived is read
            return result_.ready();
        case Phase::Cancelling: return cancel_queued_.ready();
        case Phase::Done: return true;
    }
    return true;
}

template <class F>
void QueryOp::with_current(F&& f) {
    switch (phase_) {
        case Phase::Queueing: f(queued_); break;
        case Phase::Waiting: f(result_); break;
        case Phase::Cancelling: f(cancel_queued_); break;
        case Phase::Done: f(queued_); break;  // empty: returns or calls back at once
    }
}

// A blocking caller holds the lease through its waits.
void QueryOp::wait_for(std::chrono::nanoseconds timeout) {
    if (holds_link()) {
        if (holder_->step(timeout) == session::LinkHolder::Step::Returned) release_link();
        return;
    }
    with_current([&](auto& rx) { wait_on(rx, timeout); });
}

// An awaiting caller lets go of the lease while its task waits; its loop
// watches the socket and takes the lease again for each step. The watch
// begins while the lease is still held, so that the descriptor it copies is
// surely the lent socket's.
void QueryOp::on_ready(std::function<void()> wake) {
    if (holder_ && phase_ == Phase::Waiting) {
        if (!holder_->delivered() &&
            (reader_.active() ||
             (holder_->holding() && reader_.start(holder_->lending(), [this] { on_readable(); })))) {
            holder_->let_go();
            result_.on_ready(std::move(wake));
            return;
        }
        release_link();  // handed back, or a loop that takes no readers: the task reads the reply
    }
    with_current([&](auto& rx) { notify_on(rx, std::move(wake)); });
}

Ref QueryOp::finish() {
    if (broken_) raise_internal(broken_->text, mode_ == Mode::RunEach ? "sending the batch command" : "sending the run command");
    if (mode_ == Mode::Submit) {
        Ref result = new_result_handle(std::move(result_));
        Ref cancel = new_cancel_handle(cancel_);
        return Ref::check(PyTuple_Pack(2, result.get(), cancel.get()));
    }
    std::optional<session::Replies> replies;
    phase_ = Phase::Done;
    const bool answered = result_.try_take(replies) == runtime::Poll::Ready && replies->size() == size_;
    if (mode_ == Mode::Run) {
        if (!answered) return Outcome::aborted().to_python();
        return Outcome::from(std::move(replies->front())).to_python();
    }
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(size_)));
    if (!answered) {
        // Dropped without a word; inherited across fork(), ended with the parent's session.
        const Outcome lost = result_.inherited() ? Outcome::ended() : Outcome::aborted();
        for (std::size_t i = 0; i < size_; ++i)
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), lost.to_entry().release());
        return list;
    }
    for (std::size_t i = 0; i < size_; ++i) {
        const Outcome outcome = Outcome::from(std::move((*replies)[i]));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), outcome.to_entry().release());
    }
    return list;
}

bool QueryOp::interrupt() {
    release_link();  // the connection goes back to the task, the query still registered
    bool in_channel = false;
    if (phase_ == Phase::Queueing && queued_.ready()) {
        in_channel = !take_sent(queued_);
    } else if (phase_ == Phase::Waiting) {
        in_channel = true;
    }
    queued_ = session::SendOp();  // withdraws the Run if it is still waiting for room
    result_ = session::ResultOp();
    if (!in_channel) {
        phase_ = Phase::Done;
        return false;
    }
    cancel_queued_ = cancel_.cancel();
    phase_ = Phase::Cancelling;
    return true;
}

// ---- ResultWaitOp -------------------------------------------------------

bool settle(ResultState& state) {
    if (state.done) return true;
    if (!state.receiver) raise(PyExc_RuntimeError, "Result handle nonexistent, which should not be possible");
    std::optional<session::Replies> replies;
    switch (state.receiver.try_take(replies)) {
        case runtime::Poll::Pending: return false;
        case runtime::Poll::Ready:
            state.done = replies->size() == 1 ? Outcome::from(std::move(replies->front())) : Outcome::aborted();
            break;
        case runtime::Poll::Closed:
            // Inherited across fork(), a waiting query ended with the parent's session.
            state.done = state.receiver.inherited() ? Outcome::ended() : Outcome::aborted();
            break;
    }
    state.receiver = session::ResultOp();
    return true;
}

bool ResultWaitOp::poll() { return state_->done || !state_->receiver || state_->receiver.ready(); }
void ResultWaitOp::wait_for(std::chrono::nanoseconds timeout) { wait_on(state_->receiver, timeout); }
void ResultWaitOp::on_ready(std::function<void()> wake) { notify_on(state_->receiver, std::move(wake)); }

Ref ResultWaitOp::finish() {
    settle(*state_);
    return state_->done->to_python();
}

}  // namespace kova::py
