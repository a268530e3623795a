#pragma once
// The connection's read side as the session reads it: a buffer in front of a
// ByteSource, and an idle deadline. One watchdog timer per reader:
// reads that receive bytes only push the deadline forward; the watchdog wakes
// at the deadline, re-arms itself if the deadline moved, and otherwise cancels
// the pending read, which then fails with "idle timeout".

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kova/util/result.hpp"
#include "kova/wire/byte_io.hpp"
#include "kova/wire/error_report.hpp"

namespace kova::wire {

// When a connection counts as idle: `idle` after the latest bytes arrived
// (and not before the deadline it started with). The one idle rule of a
// connection, whoever reads it: the session's reader and a thread the
// connection is lent to move the same clock. Its deadline is one atomic
// word, so a watchdog may look at it while another thread moves it.
class IdleClock {
public:
    using Clock = std::chrono::steady_clock;
    IdleClock(std::chrono::nanoseconds idle, Clock::time_point now) noexcept
        : idle_(idle), deadline_(after(now).time_since_epoch().count()) {}

    std::chrono::nanoseconds idle() const noexcept { return idle_; }
    Clock::time_point deadline() const noexcept {
        return Clock::time_point(Clock::duration(deadline_.load(std::memory_order_relaxed)));
    }
    bool expired(Clock::time_point now) const noexcept { return now >= deadline(); }
    // Bytes arrived at `now`: the deadline moves forward, never back.
    void arrived(Clock::time_point now) noexcept {
        const auto moved = after(now).time_since_epoch().count();
        auto d = deadline_.load(std::memory_order_relaxed);
        while (moved > d && !deadline_.compare_exchange_weak(d, moved, std::memory_order_relaxed)) {
        }
    }

private:
    Clock::time_point after(Clock::time_point t) const noexcept {
        const auto d = std::chrono::duration_cast<Clock::duration>(std::max(idle_, std::chrono::nanoseconds{0}));
        // Saturate: a very long idle duration means "never".
        return (d > Clock::time_point::max() - t) ? Clock::time_point::max() : t + d;
    }

    std::chrono::nanoseconds idle_;
    std::atomic<Clock::duration::rep> deadline_;
};

class TimedReader {
public:
    // Large enough that a big result costs few reads, small enough to stay in
    // the cache between the socket's copy and the decoder's.
    static constexpr std::size_t kBufferSize = 128 * 1024;
    using Clock = std::chrono::steady_clock;

    // `executor` is where the watchdog timer runs; reads must run there too.
    TimedReader(ByteSource& source, std::chrono::nanoseconds idle, boost::asio::any_io_executor executor);
    // The same, under a clock kept by the connection's owner (who also keeps
    // the buffer: only read_direct and wait_readable are used then).
    TimedReader(ByteSource& source, IdleClock& clock, boost::asio::any_io_executor executor);
    // Cancels the watchdog. Destroy the reader on its executor.
    ~TimedReader();
    TimedReader(const TimedReader&) = delete;
    TimedReader& operator=(const TimedReader&) = delete;

    // Fills dst like a plain stream read: at least 1 byte, 0 = end of stream (or
    // an empty dst). Fails with "idle timeout" (kind TimedOut) once nothing has
    // arrived for the idle duration; other stream errors pass through.
    boost::asio::awaitable<kova::Result<std::size_t, IoError>> read(std::span<std::byte> dst);

    // Synchronous access to the buffer, for decoders that take whole fields
    // without suspending while the bytes are already here.
    std::span<const std::byte> buffered() const noexcept { return {buf_.get() + pos_, fill_ - pos_}; }
    void consume(std::size_t n) noexcept { pos_ += n; }
    // Refills the empty buffer with one stream read; returns the bytes now
    // buffered (0 = end of stream). Precondition: buffered() is empty.
    boost::asio::awaitable<kova::Result<std::size_t, IoError>> fill();

    std::chrono::nanoseconds idle() const noexcept { return clock_->idle(); }

    // One stream read straight into `dst`, past the buffer, under the idle
    // rule: at least 1 byte, 0 = end of stream; "idle timeout" at the deadline.
    boost::asio::awaitable<kova::Result<std::size_t, IoError>> read_direct(std::span<std::byte> dst) {
        return read_stream(dst);
    }

    // Waits, under the idle watchdog, until a read would not have to wait
    // (bytes, the stream's end or an error), taking nothing. False when
    // interrupt_wait() ended it first; true otherwise, also at the idle
    // deadline (the read that follows reports it).
    boost::asio::awaitable<bool> wait_readable();
    // Ends a pending wait_readable with false.
    void interrupt_wait() noexcept;

    // While the connection is lent to a thread of its own (see the session's
    // Lease), that thread reads through these, without the watchdog; the
    // reader's coroutines and the watchdog leave the buffer alone meanwhile.
    // The whole buffer, to read into; what it held is dropped.
    std::span<std::byte> refill_space() noexcept {
        pos_ = fill_ = 0;
        return {buf_.get(), kBufferSize};
    }
    void refilled(std::size_t n) noexcept { fill_ = n; }
    Clock::time_point deadline() const noexcept { return clock_->deadline(); }
    // Bytes arrived at `when` while the connection was lent: the idle
    // deadline moves as if the reader had read them.
    void note_arrival(Clock::time_point when) noexcept;

private:
    // Shared with the timer's pending handler, which may run after the reader is gone.
    struct Watchdog {
        TimedReader* reader;  // null once the reader is destroyed
    };

    // One stream read under the deadline rule.
    boost::asio::awaitable<kova::Result<std::size_t, IoError>> read_stream(std::span<std::byte> dst);
    void arm_watchdog();
    void on_watchdog();
    void push_deadline() noexcept { clock_->arrived(Clock::now()); }

    ByteSource& source_;
    std::unique_ptr<IdleClock> own_clock_;  // when nobody else keeps one
    IdleClock* clock_;
    bool watchdog_armed_ = false;
    bool read_pending_ = false;
    bool expired_ = false;  // the watchdog cancelled the pending read
    bool interrupted_ = false;  // interrupt_wait() cancelled the pending wait
    std::shared_ptr<Watchdog> watchdog_;
    boost::asio::steady_timer timer_;
    std::size_t pos_ = 0;
    std::size_t fill_ = 0;
    std::unique_ptr<std::byte[]> buf_;
};

}  // namespace kova::wire
