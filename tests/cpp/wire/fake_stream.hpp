#pragma once
// Test doubles for the wire layer: a byte source that delivers a script in
// chunks of a chosen size, a sink that records what is written, a frame
// builder, and a runner for coroutines on a local io_context.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kova/util/u128.hpp"
#include "kova/wire/byte_io.hpp"
#include "kova/wire/framing.hpp"

namespace kova::wire::testing {

namespace asio = boost::asio;
using Bytes = std::vector<std::byte>;

// Runs `aw` to completion on `io` and returns its value.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
    std::optional<T> out;
    std::exception_ptr ep;
    bool done = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
        [&](std::exception_ptr e) {
            ep = e;
            done = true;
        });
    // Until the coroutine is done, not until the context runs out of work:
    // a reader's watchdog timer stays pending for the idle duration.
    io.restart();
    while (!done && io.run_one() != 0) {
    }
    if (ep) std::rethrow_exception(ep);
    if (!done) throw std::logic_error("coroutine stalled with no work left");
    return std::move(*out);
}

// What the source does once its bytes are used up.
enum class AtEnd : std::uint8_t { Eof, Error, Hang };

// Delivers `data` in reads of at most `chunk` bytes (0: as much as asked),
// each after a trip through the executor, so every read really suspends.
class ScriptedSource final : public ByteSource {
public:
    ScriptedSource(asio::any_io_executor ex, Bytes data, std::size_t chunk = 0, AtEnd at_end = AtEnd::Eof,
                   boost::system::error_code end_error = {})
        : ex_(ex), hang_(ex), data_(std::move(data)), chunk_(chunk), at_end_(at_end), end_error_(end_error) {}

    asio::awaitable<std::size_t> read_some(std::span<std::byte> dst, boost::system::error_code& ec) override {
        ++reads_;
        co_await asio::post(ex_, asio::use_awaitable);
        if (pos_ < data_.size()) {
            std::size_t n = std::min(dst.size(), data_.size() - pos_);
            if (chunk_ != 0) n = std::min(n, chunk_);
            std::memcpy(dst.data(), data_.data() + pos_, n);
            pos_ += n;
            co_return n;
        }
        switch (at_end_) {
            case AtEnd::Eof: co_return 0;
            case AtEnd::Error: ec = end_error_; co_return 0;
            case AtEnd::Hang: break;
        }
        hang_.expires_at(asio::steady_timer::time_point::max());
        auto [e] = co_await hang_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)e;
        ec = asio::error::operation_aborted;
        co_return 0;
    }

    void cancel() noexcept override {
        ++cancels_;
        hang_.cancel();
    }

    std::size_t delivered() const { return pos_; }
    std::size_t reads() const { return reads_; }
    std::size_t cancels() const { return cancels_; }

private:
    asio::any_io_executor ex_;
    asio::steady_timer hang_;
    Bytes data_;
    std::size_t chunk_;
    AtEnd at_end_;
    boost::system::error_code end_error_;
    std::size_t pos_ = 0;
    std::size_t reads_ = 0;
    std::size_t cancels_ = 0;
};

// Accepts at most `max_per_write` bytes per write (0: everything), then
// optionally fails or stalls (returns 0 bytes) after `fail_after` bytes.
class RecordingSink final : public ByteSink {
public:
    explicit RecordingSink(std::size_t max_per_write = 0) : max_(max_per_write) {}

    asio::awaitable<std::size_t> write_some(std::span<const asio::const_buffer> bufs,
                                            boost::system::error_code& ec) override {
        ++writes_;
        if (fail_after_ && written.size() >= *fail_after_) {
            ec = fail_with_;
            co_return 0;
        }
        std::size_t n = 0;
        for (const auto& b : bufs) {
            const auto* p = static_cast<const std::byte*>(b.data());
            std::size_t take = b.size();
            if (max_ != 0) take = std::min(take, max_ - n);
            written.insert(written.end(), p, p + take);
            n += take;
            if (max_ != 0 && n == max_) break;
        }
        co_return n;
    }

    void fail_after(std::size_t bytes, boost::system::error_code ec) {
        fail_after_ = bytes;
        fail_with_ = ec;
    }

    Bytes written;
    std::size_t writes() const { return writes_; }

private:
    std::size_t max_;
    std::optional<std::size_t> fail_after_;
    boost::system::error_code fail_with_;
    std::size_t writes_ = 0;
};

// Little-endian body and frame builder. Records each field's byte range with
// the report text that end of stream inside it must produce.
class Builder {
public:
    struct Field {
        std::size_t begin, end;
        std::string eof_text;
    };

    Builder& u8(std::uint8_t v, std::string eof = "raw read failed - unexpected end of file") {
        return put(&v, 1, eof);
    }
    Builder& u32(std::uint32_t v, std::string eof = "raw read failed - unexpected end of file") {
        std::byte b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<std::byte>(v >> (8 * i));
        return put(b, 4, eof);
    }
    Builder& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    Builder& u64(std::uint64_t v) {
        std::byte b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<std::byte>(v >> (8 * i));
        return put(b, 8, "raw read failed - unexpected end of file");
    }
    Builder& raw(std::span<const std::byte> b, std::string eof = "raw read failed - early eof") {
        return put(b.data(), b.size(), eof);
    }
    Builder& raw(std::string_view s, std::string eof = "raw read failed - early eof") {
        return put(s.data(), s.size(), eof);
    }
    Builder& str(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        return raw(s);
    }

    const Bytes& bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    const std::vector<Field>& fields() const { return fields_; }

    // A frame: the header (length = body size unless given) followed by `body`.
    static Builder frame(std::uint32_t op, kova::u128 tag, const Builder& body,
                         std::optional<std::uint32_t> length = std::nullopt, std::uint16_t version = 1) {
        Builder f;
        const auto h = FrameHeader{version, op, tag, length.value_or(static_cast<std::uint32_t>(body.size()))}.encode();
        f.raw(h, "header read failed - early eof");
        for (const auto& fld : body.fields_)
            f.fields_.push_back({fld.begin + FrameHeader::kSize, fld.end + FrameHeader::kSize, fld.eof_text});
        f.bytes_.insert(f.bytes_.end(), body.bytes_.begin(), body.bytes_.end());
        return f;
    }

    Builder& append(const Builder& other) {
        const std::size_t base = bytes_.size();
        for (const auto& fld : other.fields_) fields_.push_back({fld.begin + base, fld.end + base, fld.eof_text});
        bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
        return *this;
    }

private:
    Builder& put(const void* p, std::size_t n, std::string eof) {
        const std::size_t begin = bytes_.size();
        const auto* b = static_cast<const std::byte*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
        fields_.push_back({begin, bytes_.size(), std::move(eof)});
        return *this;
    }

    Bytes bytes_;
    std::vector<Field> fields_;
};

inline Bytes bytes_of(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<std::byte>(x));
    return out;
}

}  // namespace kova::wire::testing
