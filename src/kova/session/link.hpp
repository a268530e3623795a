#pragma once
// The connection algorithm, without I/O: one object per connection that owns
// what the stream is between reads and writes (the bytes still to write, the
// read buffer, the frame being decoded, the idle clock) and refers to the
// session's SessionCore, which every query result goes through.
//
// A driver tells it what happened (bytes written, bytes read, the stream's
// end, an error, the time) and asks it what to do next (write these bytes,
// read into this room, wait for the socket until a time, or give up with a
// report). Three drivers run it: the session task's coroutines, a blocked
// caller's thread and an asyncio loop's reader (lease.cpp) — so one decode
// loop, one message filter, one failure mapping and one idle rule serve them
// all, and every record of a reply is logged the same whoever reads it.
//
// It is used by one thread at a time: the session task, or whoever holds the
// lease it was lent under (lease.hpp); the lease's state word hands it over.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kova/util/u128.hpp"
#include "kova/wire/error_report.hpp"
#include "kova/wire/server_message.hpp"
#include "kova/wire/timed_reader.hpp"

namespace kova::wire {
class FrameDecoder;
}

namespace kova::session {

class SessionCore;

class Link {
public:
    using Clock = std::chrono::steady_clock;
    // Large enough that a big result costs few reads, small enough to stay in
    // the cache between the socket's copy and the decoder's.
    static constexpr std::size_t kBufferSize = 128 * 1024;

    Link(SessionCore& core, std::chrono::nanoseconds idle, Clock::time_point now);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    SessionCore& core() const noexcept { return *core_; }
    wire::IdleClock& clock() noexcept { return clock_; }

    // ---- what to do next (the drivers that own a socket of their own)
    struct Action {
        enum class Kind : std::uint8_t { Write, Read, Wait, Failed };
        Kind kind = Kind::Failed;
        std::span<const std::byte> bytes;  // Write: these, from the first
        std::span<std::byte> room;         // Read: into this
        bool writable = false;             // Wait: for room to write, besides bytes to read
        Clock::time_point until{};         // Wait: at the latest (the idle deadline)
    };
    // Write what is unsent, else read, else (both would block) wait until
    // the idle deadline; past it, or once anything failed, Failed (failure()).
    Action next(Clock::time_point now);

    // ---- events
    void wrote(std::size_t n) noexcept;
    void write_would_block() noexcept { write_blocked_ = true; }
    void write_failed(wire::IoError error);
    // `n` bytes landed in the room the last read_room() gave. Every frame
    // now complete is decoded; query results go to the core, every other
    // message has done its part by arriving (it moved the idle clock).
    void received(std::size_t n, Clock::time_point now);
    void read_would_block() noexcept { read_blocked_ = true; }
    void ended();
    void read_failed(wire::IoError error);
    // A wait ended (or a new driver took over): try both ways again.
    void ready() noexcept { read_blocked_ = write_blocked_ = false; }

    // ---- one message at a time, not delivered (the authentication exchange)
    // Bytes landed in read_room() without being decoded yet.
    void filled(std::size_t n, Clock::time_point now);
    // The next complete message: false when more bytes are needed, or when
    // the stream failed (failure()).
    bool next_message(wire::TaggedServerMessage& out);

    // ---- the state between events
    // Where the next read goes: straight into a large row part's place, else
    // the read buffer (which holds nothing then).
    std::span<std::byte> read_room();
    // Frames to send are appended here; unsent() is what is still to write.
    std::vector<std::byte>& outbox() noexcept { return out_; }
    std::span<const std::byte> unsent() const noexcept { return {out_.data() + out_pos_, out_.size() - out_pos_}; }
    bool buffered() const noexcept { return pos_ != fill_; }
    // No frame begun and nothing read but not decoded.
    bool at_boundary() const noexcept { return !begun_ && pos_ == fill_; }
    const std::optional<wire::ErrorReport>& failure() const noexcept { return failure_; }
    std::optional<wire::ErrorReport> take_failure() noexcept;

private:
    void deliver_all(Clock::time_point now);
    void fail(wire::ErrorReport report);
    void commit(std::size_t n, Clock::time_point now);

    SessionCore* core_;
    wire::IdleClock clock_;
    std::vector<std::byte> out_;
    std::size_t out_pos_ = 0;
    std::unique_ptr<std::byte[]> buf_;
    std::size_t pos_ = 0;
    std::size_t fill_ = 0;
    std::unique_ptr<wire::FrameDecoder> decoder_;
    bool begun_ = false;   // the decoder is inside a frame
    bool direct_ = false;  // the last room given was a row part's own
    bool read_blocked_ = false;
    bool write_blocked_ = false;
    std::optional<wire::ErrorReport> failure_;
};

}  // namespace kova::session
