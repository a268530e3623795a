#pragma once
// Server messages decoded from a fuzz input as the session reads them: the
// push decoder fed the stream in pieces of a chosen size.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <span>

#include <boost/asio/error.hpp>

#include "kova/wire/byte_io.hpp"
#include "kova/wire/frame_decoder.hpp"
#include "kova/wire/server_message.hpp"

namespace kova::fuzz {

// Decodes messages from `input`, fed to the frame decoder in pieces of at
// most `chunk` bytes (0 = all at once), and hands each to `on_message` until
// it returns false or `max_frames` were decoded. A stream that runs out ends
// as the session's reader would see it: early end of file, or a reset when
// `end_with_error`. The failure is returned; nullopt otherwise.
inline std::optional<wire::ErrorReport> decode_stream(std::span<const std::byte> input, std::size_t chunk,
                                                      bool end_with_error, int max_frames,
                                                      const std::function<bool(wire::TaggedServerMessage&)>& on_message) {
    wire::FrameDecoder decoder;
    int frames = 0;
    while (frames < max_frames) {
        if (input.empty()) {
            if (end_with_error)
                return decoder.stream_failed(wire::io_error_from(boost::asio::error::connection_reset));
            return decoder.end_of_stream();
        }
        std::size_t n = chunk == 0 ? input.size() : std::min(chunk, input.size());
        auto progress = decoder.feed(input.first(n));
        if (progress.consumed > n) __builtin_trap();
        input = input.subspan(progress.consumed);
        switch (progress.status) {
            case wire::FrameDecoder::Status::NeedMore:
                if (progress.consumed != n) __builtin_trap();  // NeedMore takes every byte
                break;
            case wire::FrameDecoder::Status::Error:
                return decoder.take_error();
            case wire::FrameDecoder::Status::Done: {
                auto msg = decoder.take_message();
                ++frames;
                if (!on_message(msg)) return std::nullopt;
                break;
            }
        }
    }
    return std::nullopt;
}

}  // namespace kova::fuzz
