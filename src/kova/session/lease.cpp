// Lending an idle connection to a blocked caller: the lease, and the query its
// holder runs.

#include "kova/session/lease.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <boost/system/error_code.hpp>

#include "kova/runtime/fork.hpp"
#include "kova/session/command.hpp"
#include "kova/session/session_core.hpp"
#include "kova/session/session_error.hpp"
#include "kova/util/log.hpp"
#include "kova/util/log_targets.hpp"
#include "kova/wire/byte_io.hpp"
#include "kova/wire/frame_decoder.hpp"
#include "kova/wire/framing.hpp"
#include "kova/wire/timed_reader.hpp"

namespace kova::session {

namespace {

constexpr const char* kLog = kova::log::target::kSession;

using Clock = Lease::Clock;

Clock::time_point saturating_add(Clock::time_point t, std::chrono::nanoseconds d) {
    const auto dd = std::chrono::duration_cast<Clock::duration>(std::max(d, std::chrono::nanoseconds{0}));
    return (dd > Clock::time_point::max() - t) ? Clock::time_point::max() : t + dd;
}

wire::IoError errno_error(int err) {
    return wire::io_error_from(boost::system::error_code(err, boost::system::system_category()));
}

}  // namespace

// ---------------------------------------------------------------------------
// The lease

Lease::Lease() : generation_(runtime::fork_generation()) {
    event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Lease::~Lease() {
    if (event_fd_ >= 0) ::close(event_fd_);
}

void Lease::lend(SessionCore& c, wire::TimedReader& r, int f) {
    // A waiting holder sleeps in its reads rather than in a poll before each.
    const auto us = kLentReadTimeout.count();
    const timeval read_timeout{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    ::setsockopt(f, SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout);
    if (const int flags = ::fcntl(f, F_GETFL); flags >= 0) ::fcntl(f, F_SETFL, flags & ~O_NONBLOCK);
    core = &c;
    reader = &r;
    fd = f;
    static std::atomic<std::uint64_t> lendings{0};
    lending = lendings.fetch_add(1, std::memory_order_relaxed) + 1;
    idle_deadline = r.deadline();
    idle = r.idle();
    state_.store(State::Free, std::memory_order_release);
}

void Lease::restore(int f) noexcept {
    const timeval no_timeout{0, 0};
    ::setsockopt(f, SOL_SOCKET, SO_RCVTIMEO, &no_timeout, sizeof no_timeout);
    if (const int flags = ::fcntl(f, F_GETFL); flags >= 0) ::fcntl(f, F_SETFL, flags | O_NONBLOCK);
}

bool Lease::take_back() {
    State s = state_.load(std::memory_order_acquire);
    for (;;) {
        switch (s) {
            case State::Task: return true;
            case State::Wanted: return false;
            case State::Free:
                if (state_.compare_exchange_weak(s, State::Task, std::memory_order_acq_rel, std::memory_order_acquire))
                    return true;
                break;
            case State::Held:
                if (state_.compare_exchange_weak(s, State::Wanted, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
                    const std::uint64_t one = 1;
                    [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof one);
                    return false;
                }
                break;
        }
    }
}

void Lease::clear_wanted() noexcept {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(event_fd_, &count, sizeof count);
}

bool Lease::try_acquire() noexcept {
    if (generation_ != runtime::fork_generation()) return false;
    State s = State::Free;
    if (!state_.compare_exchange_strong(s, State::Held, std::memory_order_acq_rel, std::memory_order_acquire))
        return false;
    uses_.fetch_add(1, std::memory_order_release);
    return true;
}

void Lease::give_back(bool hand_back) {
    if (!hand_back) {
        State s = State::Held;
        if (state_.compare_exchange_strong(s, State::Free, std::memory_order_acq_rel, std::memory_order_acquire))
            return;
    }
    state_.store(State::Task, std::memory_order_release);
    if (wake_task_) wake_task_();
}

// ---------------------------------------------------------------------------
// The holder's query

std::unique_ptr<DrivenQuery> DrivenQuery::start(const std::shared_ptr<Lease>& lease, wire::Query& query,
                                                runtime::OneshotSender<QueryReply>& reply) {
    if (!lease->try_acquire()) return nullptr;
    // One query at a time runs this way: with others under way (awaited ones,
    // whose loops watch the socket), the task does better with the rest.
    if (!lease->core->pending().empty()) {
        lease->give_back(false);
        return nullptr;
    }
    // Anything waiting on the socket (bytes the server sent unasked, its end
    // of the connection, an error) is the task's to handle before a query
    // goes out: a connection the server closed meanwhile is replaced first,
    // as it would be had the task been watching it.
    if (wire::peek_socket(lease->fd).kind != wire::SocketPeek::Kind::Nothing) {
        lease->give_back(true);
        return nullptr;
    }
    std::unique_ptr<DrivenQuery> d(new DrivenQuery(lease));
    d->holding_ = true;
    d->fd_ = lease->fd;
    d->lending_ = lease->lending;
    d->adopt();
    // Registered with the core exactly as the task registers a Run, so that
    // the query is answered the same way whoever ends up reading its reply.
    Command cmd{RunCmd{std::move(query), std::move(reply)}};
    lease->core->connected_command(cmd, d->out_);
    d->tag_ = lease->core->last_tag();
    return d;
}

DrivenQuery::DrivenQuery(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}

DrivenQuery::~DrivenQuery() {
    if (holding_) hand_back();
}

void DrivenQuery::adopt() {
    Lease::Returned& left = lease_->returned;
    out_ = std::move(left.unsent);
    left.unsent.clear();
    out_pos_ = 0;
    decoder_ = std::move(left.partial);
}

// What is half written or half read goes with the lease, to whoever has the
// connection next.
void DrivenQuery::leave() {
    holding_ = false;
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_pos_));
    out_pos_ = 0;
    lease_->returned.unsent = std::move(out_);
    lease_->returned.partial = std::move(decoder_);
}

void DrivenQuery::hand_back() {
    if (!holding_) return;
    leave();
    lease_->give_back(true);
}

void DrivenQuery::fail(wire::ErrorReport report) {
    lease_->returned.failure = std::move(report);
    hand_back();
}

void DrivenQuery::let_go() {
    if (!holding_) return;
    // Bytes already in the reader's buffer are the task's to read: no loop
    // watching the socket would see them.
    if (!lease_->reader->buffered().empty()) {
        hand_back();
        return;
    }
    leave();
    lease_->give_back(false);
}

bool DrivenQuery::resume() {
    if (holding_) return true;
    if (delivered_ || !lease_->try_acquire()) return false;
    holding_ = true;
    adopt();
    return true;
}

DrivenQuery::Step DrivenQuery::step(std::chrono::nanoseconds budget) {
    if (!holding_) return delivered_ ? Step::Done : Step::Returned;
    Lease& lease = *lease_;
    wire::TimedReader& reader = *lease.reader;
    const auto end = saturating_add(Clock::now(), budget);
    for (;;) {
        if (lease.state() == Lease::State::Wanted) {
            hand_back();
            return Step::Returned;
        }

        // The frame first, as much of it as the socket takes.
        bool wrote = false;
        while (out_pos_ < out_.size()) {
            const ssize_t n =
                ::send(lease.fd, out_.data() + out_pos_, out_.size() - out_pos_, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                out_pos_ += static_cast<std::size_t>(n);
                wrote = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            fail(wire::ErrorReport::from_io(n < 0 ? errno_error(errno) : wire::IoError::other("failed to write whole buffer"))
                     .attach(wire::FramingError::RawWriteFailed())
                     .attach(SessionError::SendFailed()));
            return Step::Returned;
        }

        // Whatever is buffered, message by message. Only query results go
        // on; every other message has done its part by arriving.
        while (!delivered_) {
            if (!decoder_) {
                if (reader.buffered().empty()) break;
                decoder_ = std::make_unique<wire::FrameDecoder>();
            }
            const auto progress = decoder_->feed(reader.buffered());
            reader.consume(progress.consumed);
            if (progress.status == wire::FrameDecoder::Status::NeedMore) break;
            if (progress.status == wire::FrameDecoder::Status::Error) {
                fail(decoder_->take_error().attach(SessionError::RecvFailed()));
                return Step::Returned;
            }
            wire::TaggedServerMessage msg = decoder_->take_message();
            decoder_.reset();
            KOVA_TRACE(kLog, std::string("recv msg :: ") + msg.message.name() + "(" + to_string(msg.tag) + ")");
            if (msg.message.kind != wire::ServerMessage::Kind::QueryResult) continue;
            const bool mine = msg.tag == tag_;
            lease.core->deliver(msg);
            delivered_ = mine;
        }
        if (delivered_ && out_pos_ == out_.size()) {
            let_go();
            return Step::Done;
        }

        // More bytes: a large row part straight into its place, else into
        // the reader's buffer (which the decoder has emptied). A holder with
        // time to wait and nothing left to write waits in the read itself
        // (the lent socket blocks, for at most Lease::kLentReadTimeout); otherwise,
        // right after the frame went out, no answer can be there yet.
        std::span<std::byte> room = decoder_ ? decoder_->direct_room() : std::span<std::byte>{};
        const bool direct = !room.empty();
        const std::span<std::byte> dst = direct ? room : reader.refill_space();
        const bool waits = budget.count() > 0 && out_pos_ == out_.size();
        ssize_t n = -1;
        errno = EAGAIN;
        if (waits || !wrote) n = ::recv(lease.fd, dst.data(), dst.size(), waits ? 0 : MSG_DONTWAIT);
        if (n > 0) {
            const auto now = Clock::now();
            lease.last_arrival = now;
            lease.note_use();  // a long result streaming in keeps the lease
            if (direct) {
                decoder_->commit_direct(static_cast<std::size_t>(n));
            } else {
                reader.refilled(static_cast<std::size_t>(n));
            }
            // A long result must not keep a waiting caller from its signals.
            if (budget.count() > 0 && now >= end) return Step::Pending;
            continue;
        }
        const int err = n < 0 ? errno : 0;
        if (n < 0 && err == EINTR) return Step::Pending;  // a signal: the caller looks at it
        if (n == 0 || (err != EAGAIN && err != EWOULDBLOCK)) {
            wire::FrameDecoder fresh;
            wire::FrameDecoder& d = decoder_ ? *decoder_ : fresh;
            fail((n == 0 ? d.end_of_stream() : d.stream_failed(errno_error(err))).attach(SessionError::RecvFailed()));
            return Step::Returned;
        }

        // Nothing there yet: wait for bytes, for room to write, or for the
        // task to want the connection back, within the idle deadline.
        const auto now = Clock::now();
        const auto idle_at = std::max(lease.idle_deadline, saturating_add(lease.last_arrival, lease.idle));
        if (now >= idle_at) {
            wire::FrameDecoder fresh;
            wire::FrameDecoder& d = decoder_ ? *decoder_ : fresh;
            fail(d.stream_failed(wire::IoError::idle_timeout()).attach(SessionError::RecvFailed()));
            return Step::Returned;
        }
        if (now >= end) return Step::Pending;
        if (waits) continue;  // the read timed out: look at the task's wish and the deadlines, and read again
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(end, idle_at) - now);
        timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
        pollfd fds[2] = {
            {lease.fd, static_cast<short>(POLLIN | (out_pos_ < out_.size() ? POLLOUT : 0)), 0},
            {lease.wanted_fd(), POLLIN, 0},
        };
        ::ppoll(fds, 2, &ts, nullptr);  // whatever woke it, the loop looks again
    }
}

}  // namespace kova::session
