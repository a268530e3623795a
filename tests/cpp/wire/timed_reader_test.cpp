#include "kova/wire/timed_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kova/wire/server_message.hpp"
#include "wire/fake_stream.hpp"

namespace kova::wire {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::AtEnd;
using testing::Bytes;
using testing::ScriptedSource;

// Delivers one byte each `interval`, `count` times, then stays silent until
// cancelled. Driven by a timer, so the test waits on events, not sleeps.
class TrickleSource final : public ByteSource {
public:
    TrickleSource(asio::any_io_executor ex, std::chrono::milliseconds interval, int count)
        : timer_(ex), interval_(interval), left_(count) {}

    asio::awaitable<std::size_t> read_some(std::span<std::byte> dst, boost::system::error_code& ec) override {
        if (left_ > 0) timer_.expires_after(interval_);
        else timer_.expires_at(asio::steady_timer::time_point::max());
        auto [e] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (e) {
            ec = e;
            co_return 0;
        }
        --left_;
        dst[0] = std::byte{1};
        co_return 1;
    }
    void cancel() noexcept override { timer_.cancel(); }

private:
    asio::steady_timer timer_;
    std::chrono::milliseconds interval_;
    int left_;
};

TEST(TimedReader, SilentConnectionFailsTheHeaderReadWithIdleTimeout) {
    asio::io_context io;
    ScriptedSource src(io.get_executor(), {}, 0, AtEnd::Hang);
    TimedReader reader(src, 30ms, io.get_executor());
    const auto start = std::chrono::steady_clock::now();
    auto d = testing::run(io, read_message(reader));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "header read failed - idle timeout");
    const auto& io_err = *d.error().frames().back().context;
    EXPECT_EQ(io_err.type(), typeid(IoError));
    EXPECT_EQ(static_cast<const IoError*>(io_err.get())->kind, IoErrorKind::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_EQ(src.cancels(), 1u);
}

TEST(TimedReader, BytesArrivingKeepTheConnectionAlive) {
    // 12 bytes 25 ms apart span 300 ms, three times the idle duration.
    asio::io_context io;
    TrickleSource src(io.get_executor(), 25ms, 12);
    TimedReader reader(src, 100ms, io.get_executor());
    auto r = testing::run(io, [&]() -> asio::awaitable<kova::Result<std::size_t, IoError>> {
        std::byte buf[4];
        std::size_t total = 0;
        for (int i = 0; i < 12; ++i) {
            auto n = co_await reader.read(buf);
            if (!n) co_return n;
            total += n.value();
        }
        co_return total;
    }());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r.value(), 12u);

    // Then the source falls silent: the next read times out.
    std::byte one[1];
    auto late = testing::run(io, reader.read(one));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "idle timeout");
}

TEST(TimedReader, AfterTheDeadlineOnlyBufferedBytesAreDelivered) {
    asio::io_context io;
    ScriptedSource src(io.get_executor(), Bytes(3, std::byte{9}), 0, AtEnd::Hang);
    TimedReader reader(src, 20ms, io.get_executor());
    std::byte one[1];
    ASSERT_TRUE(testing::run(io, reader.read(one)));  // buffers all three bytes
    const std::size_t reads = src.reads();

    // Let the deadline pass with nobody reading.
    asio::steady_timer wait(io, 60ms);
    testing::run(io, [&]() -> asio::awaitable<bool> {
        co_await wait.async_wait(asio::use_awaitable);
        co_return true;
    }());

    std::byte two[2];
    auto buffered = testing::run(io, reader.read(two));
    ASSERT_TRUE(buffered);
    EXPECT_EQ(buffered.value(), 2u);
    auto next = testing::run(io, reader.read(one));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text(), "idle timeout");
    EXPECT_EQ(src.reads(), reads);  // failed at once, without reading the stream
}

TEST(TimedReader, PlainReadSemantics) {
    asio::io_context io;
    Bytes data(2 * TimedReader::kBufferSize + 3616);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 7);
    ScriptedSource src(io.get_executor(), data, 0, AtEnd::Eof);
    TimedReader reader(src, 10s, io.get_executor());

    Bytes got;
    std::byte small[100];
    auto n = testing::run(io, reader.read(small));  // fills the buffer, hands out 100
    ASSERT_TRUE(n);
    EXPECT_EQ(n.value(), 100u);
    got.insert(got.end(), small, small + 100);
    EXPECT_EQ(reader.buffered().size(), TimedReader::kBufferSize - 100);

    Bytes big(TimedReader::kBufferSize);
    while (true) {
        auto r = testing::run(io, reader.read(big));
        ASSERT_TRUE(r);
        if (r.value() == 0) break;
        got.insert(got.end(), big.begin(), big.begin() + static_cast<long>(r.value()));
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(testing::run(io, reader.read({})).value(), 0u);
}

TEST(TimedReader, DestroyedReaderLeavesItsWatchdogHarmless) {
    asio::io_context io;
    ScriptedSource src(io.get_executor(), {}, 0, AtEnd::Hang);
    {
        TimedReader reader(src, 1ms, io.get_executor());
    }
    io.run_for(20ms);  // the cancelled watchdog handler runs after the reader is gone
    EXPECT_EQ(src.cancels(), 0u);
}

}  // namespace
}  // namespace kova::wire
