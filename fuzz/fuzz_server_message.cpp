// Feeds arbitrary bytes to the frame decoder as a server stream cut into
// pieces the input chooses, decoding frames until one fails or the stream
// ends, and walks every result the way Python reads it. The same stream fed
// in one piece must decode to the same messages and the same error.
//
// Input: one control byte, then the stream. Control bits 0-4: piece size c
// (0: the whole stream at once); bit 5: random piece sizes up to 2^(c % 17)
// instead; bit 7: the stream ends with an I/O error instead of a clean end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kova/rows/rows.hpp"
#include "kova/wire/frame_decoder.hpp"

namespace {

using namespace kova::wire;

constexpr int kMaxFrames = 256;
constexpr int kMaxRowsWalked = 4096;

class Pieces {
public:
    Pieces(std::uint8_t control, std::size_t size)
        : random_((control & 0x20) != 0),
          size_(control & 0x1F),
          state_(0x9E3779B9u ^ (static_cast<std::uint32_t>(size) * 2654435761u) ^ control) {}

    std::size_t next(std::size_t left) {
        if (random_) {
            // xorshift32
            state_ ^= state_ << 13;
            state_ ^= state_ >> 17;
            state_ ^= state_ << 5;
            const std::size_t limit = std::size_t{1} << (size_ % 17);
            return std::min<std::size_t>(left, 1 + state_ % limit);
        }
        return size_ == 0 ? left : std::min(left, size_);
    }

private:
    bool random_;
    std::size_t size_;
    std::uint32_t state_;
};

// Reads every value of up to a few thousand rows, as the Python classes would,
// and the text and packed forms.
void walk(const kova::rows::Rows& rows, std::string& out) {
    out += rows.rtype().text();
    out += std::to_string(rows.num_rows());
    kova::rows::RowCursor cursor(rows);
    for (int i = 0; i < kMaxRowsWalked; ++i) {
        auto row = cursor.next();
        if (!row) break;
        for (std::size_t c = 0; c < rows.rtype().num_columns(); ++c) {
            auto v = kova::rows::value(rows.rtype(), *row, c);
            if (v) out += std::to_string(v.value().bytes.size() + static_cast<std::size_t>(v.value().kind));
            else out += v.error().text();
        }
    }
    if (rows.packable()) {
        std::vector<std::byte> packed(std::min<std::size_t>(rows.packed_size(), 1 << 20));
        if (packed.size() == rows.packed_size() && !rows.write_packed(packed)) __builtin_trap();
    }
    if (rows.metadata()) out += rows.metadata()->text();
}

// Decodes the whole stream; returns a summary of everything decoded.
std::string decode(std::span<const std::byte> stream, Pieces pieces, bool end_with_error) {
    FrameDecoder decoder;
    std::string out;
    std::size_t pos = 0;
    std::size_t end = 0;
    for (int frames = 0; frames < kMaxFrames;) {
        if (pos == end) {
            if (pos == stream.size()) {
                const ErrorReport e = end_with_error ? decoder.stream_failed(IoError::other("connection reset"))
                                                     : decoder.end_of_stream();
                out += "end: " + e.listing();
                break;
            }
            end = pos + pieces.next(stream.size() - pos);
        }
        const auto p = decoder.feed(stream.subspan(pos, end - pos));
        if (p.consumed > end - pos) __builtin_trap();
        pos += p.consumed;
        if (p.status == FrameDecoder::Status::NeedMore) {
            if (pos != end) __builtin_trap();  // needing more, it must take the whole piece
            continue;
        }
        if (p.status == FrameDecoder::Status::Error) {
            out += "error: " + decoder.take_error().listing();
            break;
        }
        ++frames;
        const TaggedServerMessage m = decoder.take_message();
        out += m.message.name();
        out += std::to_string(static_cast<std::uint64_t>(m.tag)) + (m.message.cancel_flag ? "c" : "") + ";";
        for (const ResultItem& item : m.message.results) {
            if (const auto* rows = std::get_if<std::shared_ptr<const kova::rows::Rows>>(&item)) {
                walk(**rows, out);
            } else {
                const auto& err = std::get<QueryError>(item);
                out += err.text() + err.debug();
            }
        }
    }
    out += "@" + std::to_string(pos);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    const auto stream = std::as_bytes(std::span(data + 1, size - 1));
    const bool end_with_error = (control & 0x80) != 0;
    const std::string cut = decode(stream, Pieces(control, stream.size()), end_with_error);
    const std::string whole = decode(stream, Pieces(0, stream.size()), end_with_error);
    if (cut != whole) __builtin_trap();  // how the bytes arrive must not change what they mean
    return 0;
}
