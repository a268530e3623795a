#include "kova/wire/timed_reader.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>

namespace kova::wire {

namespace asio = boost::asio;

TimedReader::TimedReader(ByteSource& source, std::chrono::nanoseconds idle, asio::any_io_executor executor)
    : source_(source),
      own_clock_(std::make_unique<IdleClock>(idle, Clock::now())),
      clock_(own_clock_.get()),
      watchdog_(std::make_shared<Watchdog>(Watchdog{this})),
      timer_(std::move(executor)),
      buf_(std::make_unique_for_overwrite<std::byte[]>(kBufferSize)) {
    arm_watchdog();
}

TimedReader::TimedReader(ByteSource& source, IdleClock& clock, asio::any_io_executor executor)
    : source_(source), clock_(&clock), watchdog_(std::make_shared<Watchdog>(Watchdog{this})), timer_(std::move(executor)) {
    arm_watchdog();
}

TimedReader::~TimedReader() {
    // The handler may still be queued; it sees the null reader and returns.
    watchdog_->reader = nullptr;
    timer_.cancel();
}

void TimedReader::arm_watchdog() {
    watchdog_armed_ = true;
    timer_.expires_at(clock_->deadline());
    timer_.async_wait([w = watchdog_](const boost::system::error_code&) {
        if (w->reader) w->reader->on_watchdog();
    });
}

void TimedReader::on_watchdog() {
    watchdog_armed_ = false;
    if (Clock::now() < clock_->deadline()) {
        arm_watchdog();  // bytes arrived since the timer was set
        return;
    }
    // Idle. A read in flight is aborted now; a later read checks the deadline
    // itself and re-arms the watchdog if bytes moved it.
    if (read_pending_) {
        expired_ = true;
        source_.cancel();
    }
}

asio::awaitable<kova::Result<std::size_t, IoError>> TimedReader::read_stream(std::span<std::byte> dst) {
    if (Clock::now() >= clock_->deadline()) co_return kova::fail(IoError::idle_timeout());
    if (!watchdog_armed_) arm_watchdog();

    read_pending_ = true;
    expired_ = false;
    boost::system::error_code ec;
    const std::size_t n = co_await source_.read_some(dst, ec);
    read_pending_ = false;
    const bool expired = std::exchange(expired_, false);

    if (ec) {
        if (expired && ec == asio::error::operation_aborted) co_return kova::fail(IoError::idle_timeout());
        co_return kova::fail(io_error_from(ec));
    }
    // The cancel may have come too late to stop a read that had already
    // delivered; the bytes count as activity.
    if (n > 0) push_deadline();
    co_return n;
}

asio::awaitable<bool> TimedReader::wait_readable() {
    if (pos_ != fill_ || Clock::now() >= clock_->deadline()) co_return true;
    if (!watchdog_armed_) arm_watchdog();
    read_pending_ = true;
    expired_ = false;
    interrupted_ = false;
    boost::system::error_code ec;
    co_await source_.wait_readable(ec);
    read_pending_ = false;
    expired_ = false;
    co_return !std::exchange(interrupted_, false);
}

void TimedReader::interrupt_wait() noexcept {
    if (!read_pending_) return;
    interrupted_ = true;
    source_.cancel();
}

void TimedReader::note_arrival(Clock::time_point when) noexcept { clock_->arrived(when); }

asio::awaitable<kova::Result<std::size_t, IoError>> TimedReader::fill() {
    pos_ = 0;
    fill_ = 0;
    if (!buf_) buf_ = std::make_unique_for_overwrite<std::byte[]>(kBufferSize);
    auto r = co_await read_stream(std::span<std::byte>(buf_.get(), kBufferSize));
    if (r) fill_ = r.value();
    co_return r;
}

asio::awaitable<kova::Result<std::size_t, IoError>> TimedReader::read(std::span<std::byte> dst) {
    if (dst.empty()) co_return std::size_t{0};
    if (pos_ == fill_) {
        if (dst.size() >= kBufferSize) {
            pos_ = fill_ = 0;
            co_return co_await read_stream(dst);
        }
        auto r = co_await fill();
        if (!r || r.value() == 0) co_return r;
    }
    const std::size_t n = std::min(dst.size(), fill_ - pos_);
    std::memcpy(dst.data(), buf_.get() + pos_, n);
    pos_ += n;
    co_return n;
}

}  // namespace kova::wire
