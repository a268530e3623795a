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
#include "kova/session/link.hpp"
#include "kova/session/session_core.hpp"
#include "kova/session/session_error.hpp"
#include "kova/wire/byte_io.hpp"

namespace kova::session {

namespace {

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

void Lease::lend(Link& l, int f) {
    // A waiting holder sleeps in its reads rather than in a poll before each.
    const auto us = kLentReadTimeout.count();
    const timeval read_timeout{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    ::setsockopt(f, SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout);
    if (const int flags = ::fcntl(f, F_GETFL); flags >= 0) ::fcntl(f, F_SETFL, flags & ~O_NONBLOCK);
    link = &l;
    fd = f;
    static std::atomic<std::uint64_t> lendings{0};
    lending = lendings.fetch_add(1, std::memory_order_relaxed) + 1;
    state_.store(State::Free, std::memory_order_release);
}

bool Lease::may_lend(const Link& l, bool task_idle, Clock::time_point now) noexcept {
    if (!usable() || !task_idle || !l.at_boundary() || !l.unsent().empty() || l.failure() || !asked()) return false;
    if (const auto due = lend_due(l); due && now < *due) return false;
    return callers_asked();
}

std::optional<Lease::Clock::time_point> Lease::lend_due(const Link& l) const noexcept {
    const auto newest = l.core().pending().newest_registered();
    if (!newest) return std::nullopt;
    return *newest + kLinger;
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
    if (!hand_back && !link->failure()) {
        State s = State::Held;
        if (state_.compare_exchange_strong(s, State::Free, std::memory_order_acq_rel, std::memory_order_acquire))
            return;
    }
    state_.store(State::Task, std::memory_order_release);
    if (wake_task_) wake_task_();
}

// ---------------------------------------------------------------------------
// The holder

std::unique_ptr<LinkHolder> LinkHolder::start(const std::shared_ptr<Lease>& lease, Queries& queries,
                                                runtime::OneshotSender<Replies>& reply) {
    if (queries.size() != 1 || !lease->try_acquire()) return nullptr;
    Link& link = *lease->link;
    // Anything waiting on the socket with no query under way (bytes the
    // server sent unasked, its end of the connection, an error) is the
    // task's to handle before a query goes out: a connection the server
    // closed meanwhile is replaced first, as it would be had the task been
    // watching it. With queries under way, bytes are their replies: this
    // holder reads them with its own.
    const auto peeked = wire::peek_socket(lease->fd).kind;
    if (peeked == wire::SocketPeek::Kind::End || peeked == wire::SocketPeek::Kind::Error ||
        (peeked == wire::SocketPeek::Kind::Bytes && link.core().pending().empty())) {
        lease->give_back(true);
        return nullptr;
    }
    std::unique_ptr<LinkHolder> d(new LinkHolder(lease));
    d->holding_ = true;
    d->fd_ = lease->fd;
    d->lending_ = lease->lending;
    link.ready();
    // Registered with the core exactly as the task registers a Run, so that
    // the query is answered the same way whoever ends up reading its reply.
    Command cmd{RunCmd{std::move(queries), std::move(reply)}};
    link.core().connected_command(cmd, link.outbox());
    d->tag_ = link.core().last_tag();
    return d;
}

LinkHolder::LinkHolder(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}

LinkHolder::~LinkHolder() {
    if (holding_) hand_back();
}

bool LinkHolder::answered() noexcept {
    if (!delivered_) delivered_ = !lease_->link->core().pending().waiting(tag_);
    return delivered_;
}

void LinkHolder::hand_back() {
    if (!holding_) return;
    holding_ = false;
    lease_->give_back(true);
}

void LinkHolder::let_go() {
    if (!holding_) return;
    // A frame half written or half read stays in the link, for the next holder.
    holding_ = false;
    lease_->give_back(false);
}

bool LinkHolder::resume() {
    if (holding_) return true;
    if (delivered_ || !lease_->try_acquire()) return false;
    holding_ = true;
    lease_->link->ready();
    return true;
}

LinkHolder::Step LinkHolder::step(std::chrono::nanoseconds budget) {
    if (!holding_) return delivered_ ? Step::Done : Step::Returned;
    Lease& lease = *lease_;
    Link& link = *lease.link;
    const auto end = saturating_add(Clock::now(), budget);
    const bool may_wait = budget.count() > 0;
    bool wrote = false;
    for (;;) {
        if (lease.state() == Lease::State::Wanted) {
            hand_back();
            return Step::Returned;
        }
        if (answered() && link.unsent().empty()) {
            // Bytes read past the reply (another query's reply, or bytes the
            // server sent unasked) are the task's to finish: no loop watching
            // the socket would see what is already read.
            if (link.at_boundary()) {
                let_go();
            } else {
                hand_back();
            }
            return Step::Done;
        }
        const auto now = Clock::now();
        const Link::Action action = link.next(now);
        switch (action.kind) {
            case Link::Action::Kind::Failed:
                hand_back();  // the failure goes with the link: the task handles it like its own
                return Step::Returned;

            case Link::Action::Kind::Write: {
                const ssize_t n =
                    ::send(fd_, action.bytes.data(), action.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    link.wrote(static_cast<std::size_t>(n));
                    wrote = true;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    link.write_would_block();
                } else if (!(n < 0 && errno == EINTR)) {
                    link.write_failed(n < 0 ? errno_error(errno) : wire::IoError::other("failed to write whole buffer"));
                }
                break;
            }

            case Link::Action::Kind::Read: {
                // A holder with time to wait and nothing left to write waits
                // in the read itself (the lent socket blocks, for at most
                // Lease::kLentReadTimeout); otherwise, right after the frame
                // went out, no answer can be there yet.
                const bool waits = may_wait && link.unsent().empty();
                if (!waits && wrote) {
                    link.read_would_block();
                    break;
                }
                const ssize_t n = ::recv(fd_, action.room.data(), action.room.size(), waits ? 0 : MSG_DONTWAIT);
                const int err = n < 0 ? errno : 0;
                if (n > 0) {
                    const auto arrived = Clock::now();
                    link.received(static_cast<std::size_t>(n), arrived);
                    lease.note_use();  // a long result streaming in keeps the lease
                    // A long result must not keep a waiting caller from its signals.
                    if (may_wait && arrived >= end && !answered()) return Step::Pending;
                } else if (n == 0) {
                    link.ended();
                } else if (err == EINTR) {
                    return Step::Pending;  // a signal: the caller looks at it
                } else if (err == EAGAIN || err == EWOULDBLOCK) {
                    link.read_would_block();
                } else {
                    link.read_failed(errno_error(err));
                }
                break;
            }

            case Link::Action::Kind::Wait: {
                // Nothing there yet: wait for bytes, for room to write, or for
                // the task to want the connection back, within the idle deadline.
                if (now >= end) return Step::Pending;
                link.ready();
                // A blocking read that timed out: look at the task's wish and
                // the deadlines, and read again.
                if (may_wait && !action.writable) break;
                const auto wait =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(end, action.until) - now);
                timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000),
                            static_cast<long>(wait.count() % 1'000'000'000)};
                pollfd fds[2] = {
                    {fd_, static_cast<short>(POLLIN | (action.writable ? POLLOUT : 0)), 0},
                    {lease.wanted_fd(), POLLIN, 0},
                };
                ::ppoll(fds, 2, &ts, nullptr);  // whatever woke it, the loop looks again
                break;
            }
        }
    }
}

}  // namespace kova::session
