#include "kova/wire/server_message.hpp"

#include "kova/wire/frame_decoder.hpp"

namespace kova::wire {

namespace asio = boost::asio;

const char* ServerMessage::name() const noexcept {
    switch (kind) {
        case Kind::Error: return "error";
        case Kind::AuthChallenge: return "auth_challenge";
        case Kind::AuthSuccess: return "auth_success";
        case Kind::QueryResult:
        case Kind::CancelResult: return "result";
        case Kind::Pong: return "pong";
    }
    return "unknown";
}

// Feeds what is buffered, and reads more only when the decoder has taken all
// of it; bytes after the frame stay buffered for the next call. Reads never
// go past the frame: a direct read is bounded by the part's length. The decoder
// turns its own allocation failures into reports; the catch is for the loop's.
asio::awaitable<kova::Result<TaggedServerMessage, ErrorReport>> read_message(TimedReader& reader) {
    std::unique_ptr<FrameDecoder> none;
    co_return co_await read_message(reader, std::move(none));
}

asio::awaitable<kova::Result<TaggedServerMessage, ErrorReport>> read_message(TimedReader& reader,
                                                                           std::unique_ptr<FrameDecoder> started) {
    try {
        if (!started) started = std::make_unique<FrameDecoder>();
        FrameDecoder& decoder = *started;
        while (true) {
            const auto progress = decoder.feed(reader.buffered());
            reader.consume(progress.consumed);
            switch (progress.status) {
                case FrameDecoder::Status::Done: co_return decoder.take_message();
                case FrameDecoder::Status::Error: co_return kova::fail(decoder.take_error());
                case FrameDecoder::Status::NeedMore: break;
            }
            // A large row part skips the reader's buffer: the socket's bytes go
            // straight to their place in the result.
            if (const auto room = decoder.direct_room(); !room.empty()) {
                auto got = co_await reader.read(room);
                if (!got) co_return kova::fail(decoder.stream_failed(std::move(got).error()));
                if (got.value() == 0) co_return kova::fail(decoder.end_of_stream());
                decoder.commit_direct(got.value());
                continue;
            }
            auto filled = co_await reader.fill();
            if (!filled) co_return kova::fail(decoder.stream_failed(std::move(filled).error()));
            if (filled.value() == 0) co_return kova::fail(decoder.end_of_stream());
        }
    } catch (const std::bad_alloc& e) {
        co_return kova::fail(allocation_failure(e));
    } catch (const std::length_error& e) {
        co_return kova::fail(allocation_failure(e));
    }
}

}  // namespace kova::wire
