// Feeds arbitrary bytes to the server-message reader as a stream, in chunks
// whose size the first input byte picks, and reads frames until one fails or
// the stream ends. Every decoded result is walked the way Python reads it.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/error.hpp>

#include "kova/rows/rows.hpp"
#include "kova/wire/server_message.hpp"
#include "kova/wire/timed_reader.hpp"

namespace {

namespace asio = boost::asio;
using namespace kova::wire;

class InputSource final : public ByteSource {
public:
    InputSource(std::span<const std::byte> data, std::size_t chunk, bool end_with_error)
        : data_(data), chunk_(chunk), end_with_error_(end_with_error) {}

    asio::awaitable<std::size_t> read_some(std::span<std::byte> dst, boost::system::error_code& ec) override {
        if (data_.empty()) {
            if (end_with_error_) ec = asio::error::connection_reset;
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

// Reads every value of up to a few thousand rows, as the Python classes would.
std::size_t walk(const kova::rows::Rows& rows) {
    std::size_t seen = rows.num_rows() + rows.rtype().text().size();
    kova::rows::RowCursor cursor(rows);
    for (int i = 0; i < 4096; ++i) {
        auto row = cursor.next();
        if (!row) break;
        for (std::size_t c = 0; c < rows.rtype().num_columns(); ++c) {
            auto v = kova::rows::value(rows.rtype(), *row, c);
            if (v) seen += v.value().bytes.size() + static_cast<std::size_t>(v.value().kind);
            else seen += v.error().text().size();
        }
    }
    if (rows.packable()) {
        std::vector<std::byte> packed(std::min<std::size_t>(rows.packed_size(), 1 << 20));
        if (packed.size() == rows.packed_size()) (void)rows.write_packed(packed);
    }
    return seen;
}

asio::awaitable<void> read_all(TimedReader& reader, std::size_t& sink) {
    for (int frame = 0; frame < 64; ++frame) {
        auto msg = co_await read_message(reader);
        if (!msg) {
            sink += msg.error().text().size() + msg.error().listing().size();
            co_return;
        }
        sink += std::strlen(msg->message.name());
        for (const ResultItem& item : msg->message.results) {
            if (const auto* rows = std::get_if<std::shared_ptr<const kova::rows::Rows>>(&item)) {
                sink += walk(**rows);
            } else {
                const auto& err = std::get<QueryError>(item);
                sink += err.text().size() + err.debug().size();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // First byte: chunk size (low 5 bits, 0 = whole reads) and how the stream ends.
    const std::size_t chunk = data[0] & 0x1F;
    const bool end_with_error = (data[0] & 0x80) != 0;
    const auto input = std::as_bytes(std::span(data + 1, size - 1));

    asio::io_context io;
    InputSource source(input, chunk, end_with_error);
    std::size_t sink = 0;
    {
        TimedReader reader(source, std::chrono::hours(1), io.get_executor());
        bool done = false;
        asio::co_spawn(io, read_all(reader, sink), [&](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);  // the reader must never throw
            done = true;
        });
        while (!done && io.run_one() != 0) {
        }
        if (!done) __builtin_trap();  // stalled: a hang in the decoder
    }
    io.run();
    return sink == 0xFFFFFFFF ? 1 : 0;
}
