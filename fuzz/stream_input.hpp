#pragma once
// Server messages decoded from a fuzz input as the session reads them: a byte
// stream behind the idle-timeout reader, in reads of a chosen size.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "kova/wire/server_message.hpp"
#include "kova/wire/timed_reader.hpp"

namespace kova::fuzz {

class InputSource final : public wire::ByteSource {
public:
    InputSource(std::span<const std::byte> data, std::size_t chunk, bool end_with_error)
        : data_(data), chunk_(chunk), end_with_error_(end_with_error) {}

    boost::asio::awaitable<std::size_t> read_some(std::span<std::byte> dst, boost::system::error_code& ec) override {
        if (data_.empty()) {
            if (end_with_error_) ec = boost::asio::error::connection_reset;
            co_return 0;
        }
        std::size_t n = std::min(dst.size(), data_.size());
        if (chunk_ != 0) n = std::min(n, chunk_);
        std::memcpy(dst.data(), data_.data(), n);
        data_ = data_.subspan(n);
        co_return n;
    }
    void cancel() noexcept override {}

private:
    std::span<const std::byte> data_;
    std::size_t chunk_;
    bool end_with_error_;
};

// Reads messages from `input` (in reads of at most `chunk` bytes, 0 = as many
// as fit) and hands each to `on_message` until it returns false, `max_frames`
// were read, or reading fails. The failure is returned; nullopt otherwise.
inline std::optional<wire::ErrorReport> decode_stream(std::span<const std::byte> input, std::size_t chunk,
                                                      bool end_with_error, int max_frames,
                                                      const std::function<bool(wire::TaggedServerMessage&)>& on_message) {
    namespace asio = boost::asio;
    asio::io_context io;
    InputSource source(input, chunk, end_with_error);
    std::optional<wire::ErrorReport> failure;
    {
        wire::TimedReader reader(source, std::chrono::hours(1), io.get_executor());
        bool done = false;
        auto loop = [&]() -> asio::awaitable<void> {
            for (int frame = 0; frame < max_frames; ++frame) {
                auto msg = co_await wire::read_message(reader);
                if (!msg) {
                    failure.emplace(std::move(msg).error());
                    co_return;
                }
                if (!on_message(msg.value())) co_return;
            }
        };
        asio::co_spawn(io, loop(), [&](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);  // neither the reader nor the session pieces may throw
            done = true;
        });
        while (!done && io.run_one() != 0) {
        }
        if (!done) __builtin_trap();  // stalled: a hang in the reader
    }
    io.run();
    return failure;
}

}  // namespace kova::fuzz
