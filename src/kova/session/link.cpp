// The connection algorithm: decoding, delivery, failures and the idle rule.

#include "kova/session/link.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "kova/session/session_core.hpp"
#include "kova/session/session_error.hpp"
#include "kova/util/log.hpp"
#include "kova/util/log_targets.hpp"
#include "kova/wire/frame_decoder.hpp"
#include "kova/wire/framing.hpp"

namespace kova::session {

namespace {

constexpr const char* kLog = kova::log::target::kSession;

}  // namespace

// The read buffer is allocated without zeroing: read_room only hands out the part past fill_, and
// commit counts only the bytes a read reported.
Link::Link(SessionCore& core, std::chrono::nanoseconds idle, Clock::time_point now)
    : core_(&core),
      clock_(idle, now),
      buf_(std::make_unique_for_overwrite<std::byte[]>(kBufferSize)),
      decoder_(std::make_unique<wire::FrameDecoder>()) {}

Link::~Link() = default;

// The order sets priorities: a failure wins, unsent bytes go out before any read, and the idle
// deadline is checked only once both directions would block, so while bytes keep coming the link
// never times out here.
Link::Action Link::next(Clock::time_point now) {
    if (failure_) return Action{Action::Kind::Failed};
    if (out_pos_ < out_.size() && !write_blocked_) return Action{Action::Kind::Write, unsent()};
    if (!read_blocked_) {
        Action a{Action::Kind::Read};
        a.room = read_room();
        return a;
    }
    // Past the deadline the failure is recorded, so every later call returns Failed at the first
    // check.
    if (clock_.expired(now)) {
        read_failed(wire::IoError::idle_timeout());
        return Action{Action::Kind::Failed};
    }
    Action a{Action::Kind::Wait};
    // Set only while bytes remain unsent, so a driver asks for room to write only then.
    a.writable = out_pos_ < out_.size();
    a.until = clock_.deadline();
    return a;
}

void Link::wrote(std::size_t n) noexcept {
    out_pos_ += n;
    // A partial write just advances out_pos_: with 10 of 30 bytes sent, unsent() is the last 20;
    // only the last byte resets both.
    if (out_pos_ == out_.size()) {
        out_.clear();  // keeps its room for the next frames
        out_pos_ = 0;
    }
}

void Link::write_failed(wire::IoError error) {
    fail(wire::ErrorReport::from_io(std::move(error))
             .attach(wire::FramingError::RawWriteFailed())
             .attach(SessionError::SendFailed()));
}

std::span<std::byte> Link::read_room() {
    // Inside a frame the decoder may offer its own destination, which skips the copy through buf_;
    // direct_ tells commit where the bytes went.
    if (begun_) {
        if (const auto room = decoder_->direct_room(); !room.empty()) {
            direct_ = true;
            return room;
        }
    }
    direct_ = false;
    // The undecoded tail moves to the front so the room follows it: with pos_ 100 and fill_ 150,
    // 50 bytes move to 0 and the room is kBufferSize minus 50.
    if (pos_ == fill_) {
        pos_ = fill_ = 0;
    } else if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, fill_ - pos_);
        fill_ -= pos_;
        pos_ = 0;
    }
    return {buf_.get() + fill_, kBufferSize - fill_};
}

void Link::commit(std::size_t n, Clock::time_point now) {
    if (direct_) {
        decoder_->commit_direct(n);
    } else {
        fill_ += n;
    }
    direct_ = false;
    // Only a read that brought bytes moves the idle clock.
    if (n > 0) clock_.arrived(now);
}

void Link::filled(std::size_t n, Clock::time_point now) { commit(n, now); }

void Link::received(std::size_t n, Clock::time_point now) {
    commit(n, now);
    deliver_all(now);
}

bool Link::next_message(wire::TaggedServerMessage& out) {
    if (failure_) return false;
    try {
        const auto progress = decoder_->feed({buf_.get() + pos_, fill_ - pos_});
        pos_ += progress.consumed;
        switch (progress.status) {
            // begun_ stays set while a frame is in progress even with the buffer emptied, which
            // at_boundary and deliver_all rely on.
            case wire::FrameDecoder::Status::NeedMore: begun_ = begun_ || progress.consumed > 0; return false;
            case wire::FrameDecoder::Status::Error:
                fail(decoder_->take_error().attach(SessionError::RecvFailed()));
                return false;
            case wire::FrameDecoder::Status::Done:
                begun_ = false;
                out = decoder_->take_message();
                return true;
        }
    } catch (const std::bad_alloc& e) {
        fail(wire::allocation_failure(e).attach(SessionError::RecvFailed()));
    } catch (const std::length_error& e) {
        fail(wire::allocation_failure(e).attach(SessionError::RecvFailed()));
    }
    return false;
}

// Message by message, as long as whole frames are there. Only query results
// go on; every other message has done its part by arriving.
void Link::deliver_all(Clock::time_point) {
    wire::TaggedServerMessage msg;
    // Runs while a frame is begun or bytes remain, and stops at the first NeedMore or failure; a
    // begun frame with an empty buffer costs one feed of an empty span.
    while (begun_ || pos_ != fill_) {
        if (!next_message(msg)) return;
        KOVA_TRACE(kLog, std::string("recv msg :: ") + msg.message.name() + "(" + to_string(msg.tag) + ")");
        if (msg.message.kind != wire::ServerMessage::Kind::QueryResult) continue;
        KOVA_TRACE(kLog, "recv cmd :: Receive(TaggedServerMessage(" + to_string(msg.tag) + ", " +
                             msg.message.name() + "))");
        core_->deliver(msg);
    }
}

void Link::ended() {
    // Once failed, later end or error reports are ignored.
    if (failure_) return;
    fail(decoder_->end_of_stream().attach(SessionError::RecvFailed()));
}

void Link::read_failed(wire::IoError error) {
    if (failure_) return;
    fail(decoder_->stream_failed(std::move(error)).attach(SessionError::RecvFailed()));
}

void Link::fail(wire::ErrorReport report) {
    // Only the first failure is kept, so the report names what went wrong first.
    if (!failure_) failure_ = std::move(report);
}

// Taking the failure clears it, so next() stops returning Failed afterwards.
std::optional<wire::ErrorReport> Link::take_failure() noexcept { return std::exchange(failure_, std::nullopt); }

}  // namespace kova::session
