#pragma once
// The connection's read side as the session reads it: a buffer in front of a
// ByteSource, and an idle deadline. One watchdog timer per reader:
// reads that receive bytes only push the deadline forward; the watchdog wakes
// at the deadline, re-arms itself if the deadline moved, and otherwise cancels
// the pending read, which then fails with "idle timeout".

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

class TimedReader {
public:
    // Large enough that a big result costs few reads, small enough to stay in
    // the cache between the socket's copy and the decoder's.
    static constexpr std::size_t kBufferSize = 128 * 1024;
    using Clock = std::chrono::steady_clock;

    // `executor` is where the watchdog timer runs; reads must run there too.
    TimedReader(ByteSource& source, std::chrono::nanoseconds idle, boost::asio::any_io_executor executor);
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

    std::chrono::nanoseconds idle() const noexcept { return idle_; }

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
    Clock::time_point deadline() const noexcept { return deadline_; }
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
    void push_deadline() noexcept;

    ByteSource& source_;
    std::chrono::nanoseconds idle_;
    Clock::time_point deadline_;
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
