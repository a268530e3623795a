#include "kova/wire/server_message.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "kova/rows/row_type.hpp"
#include "kova/rows/rows.hpp"
#include "kova/util/log.hpp"
#include "kova/util/log_targets.hpp"
#include "kova/util/utf8.hpp"
#include "kova/wire/client_message.hpp"
#include "kova/wire/framing.hpp"

namespace kova::wire {

namespace asio = boost::asio;

namespace {

constexpr const char* kLogTarget = kova::log::target::kProto;
// Announced counts are trusted only this far before the elements arrive.
constexpr std::size_t kMaxReserve = 1024;

using ReadResult = kova::Result<void, IoError>;
using DecodeResult = kova::Result<void, ErrorReport>;

template <class T>
T get_le(const std::byte* in) noexcept {
    T v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | static_cast<std::uint8_t>(in[i]));
    return v;
}

// End of stream inside a run of bytes reads "early eof"; inside a fixed-width
// integer "unexpected end of file".
enum class Eof : std::uint8_t { Run, Integer };

// Field access over a TimedReader. Every field has a synchronous path for
// when it is already buffered (no suspension, no coroutine frame) and a
// coroutine for when the buffer runs dry. Counts the bytes it consumes.
class FieldReader {
public:
    explicit FieldReader(TimedReader& reader) noexcept : r_(reader) {}

    std::uint64_t consumed() const noexcept { return consumed_; }
    void reset_count() noexcept { consumed_ = 0; }

    template <class T>
    bool try_int(T& out) noexcept {
        const auto b = r_.buffered();
        if (b.size() < sizeof(T)) return false;
        out = get_le<T>(b.data());
        consume(sizeof(T));
        return true;
    }

    template <class T>
    asio::awaitable<ReadResult> take_int(T& out) {
        std::array<std::byte, sizeof(T)> bytes;
        auto r = co_await take(bytes, Eof::Integer);
        if (r) out = get_le<T>(bytes.data());
        co_return r;
    }

    bool try_take(std::span<std::byte> dst) noexcept {
        const auto b = r_.buffered();
        if (b.size() < dst.size()) return false;
        std::memcpy(dst.data(), b.data(), dst.size());
        consume(dst.size());
        return true;
    }

    asio::awaitable<ReadResult> take(std::span<std::byte> dst, Eof eof) {
        std::size_t done = 0;
        while (done < dst.size()) {
            auto b = r_.buffered();
            if (b.empty()) {
                auto f = co_await r_.fill();
                if (!f) co_return kova::fail(std::move(f).error());
                if (f.value() == 0)
                    co_return kova::fail(eof == Eof::Run ? IoError::early_eof() : IoError::unexpected_eof());
                continue;
            }
            const std::size_t k = std::min(b.size(), dst.size() - done);
            std::memcpy(dst.data() + done, b.data(), k);
            consume(k);
            done += k;
        }
        co_return ReadResult{};
    }

    // A run of n bytes handed to `sink` in the pieces that arrive, so memory
    // grows with the bytes actually received, never with the announced n.
    template <class Sink>
    bool try_run(std::uint64_t n, Sink& sink) {
        const auto b = r_.buffered();
        if (b.size() < n) return false;
        sink(b.first(static_cast<std::size_t>(n)));
        consume(static_cast<std::size_t>(n));
        return true;
    }

    template <class Sink>
    asio::awaitable<ReadResult> take_run(std::uint64_t n, Sink& sink) {
        while (n > 0) {
            auto b = r_.buffered();
            if (b.empty()) {
                auto f = co_await r_.fill();
                if (!f) co_return kova::fail(std::move(f).error());
                if (f.value() == 0) co_return kova::fail(IoError::early_eof());
                continue;
            }
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(b.size(), n));
            sink(b.first(k));
            consume(k);
            n -= k;
        }
        co_return ReadResult{};
    }

    bool try_string(std::string& out) {
        const auto b = r_.buffered();
        if (b.size() < 4) return false;
        const std::uint32_t n = get_le<std::uint32_t>(b.data());
        if (b.size() - 4 < n) return false;
        out.assign(reinterpret_cast<const char*>(b.data() + 4), n);
        consume(4 + static_cast<std::size_t>(n));
        return true;
    }

    // Length and bytes of a string; failures carry RawReadFailed.
    asio::awaitable<DecodeResult> take_string(std::string& out) {
        std::uint32_t n = 0;
        if (!try_int(n)) {
            auto r = co_await take_int(n);
            if (!r) co_return kova::fail(ErrorReport::from_io(std::move(r).error()).attach(FramingError::RawReadFailed()));
        }
        out.clear();
        out.reserve(std::min<std::size_t>(n, TimedReader::kBufferSize));
        auto append = [&out](std::span<const std::byte> piece) {
            out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        };
        auto r = co_await take_run(n, append);
        if (!r) co_return kova::fail(ErrorReport::from_io(std::move(r).error()).attach(FramingError::RawReadFailed()));
        co_return DecodeResult{};
    }

    TimedReader& reader() noexcept { return r_; }

private:
    void consume(std::size_t n) noexcept {
        r_.consume(n);
        consumed_ += n;
    }

    TimedReader& r_;
    std::uint64_t consumed_ = 0;
};

DecodeResult check_utf8(const std::string& s, SourceLocation loc = SourceLocation::current()) {
    if (auto err = kova::validate_utf8(s)) return kova::fail(ErrorReport::create(*err, loc).attach(FramingError::InvalidUtf8(), loc));
    return {};
}

// Reads an integer field, taking the synchronous path when it is buffered.
// On failure returns the I/O error's report with the given context on top.
#define KOVA_READ_INT(in, var, ...)                                                              \
    if (!(in).try_int(var)) {                                                                     \
        auto kova_r_ = co_await (in).take_int(var);                                               \
        if (!kova_r_) co_return kova::fail(ErrorReport::from_io(std::move(kova_r_).error()).attach(__VA_ARGS__)); \
    }

// Reads and validates a string field.
#define KOVA_READ_STRING(in, var)                                                 \
    if (!(in).try_string(var)) {                                                  \
        auto kova_r_ = co_await (in).take_string(var);                            \
        if (!kova_r_) co_return kova::fail(std::move(kova_r_).error());           \
    }                                                                             \
    if (auto kova_u_ = check_utf8(var); !kova_u_) co_return kova::fail(std::move(kova_u_).error());

ErrorReport invalid_result(ErrorReport inner, SourceLocation loc = SourceLocation::current()) {
    return std::move(inner).attach(FramingError::InvalidBody("result"), loc);
}

// One result item: a Rows for code 0, else a QueryError.
asio::awaitable<kova::Result<ResultItem, ErrorReport>> decode_item(FieldReader& in) {
    std::uint32_t code_bits = 0;
    KOVA_READ_INT(in, code_bits, FramingError::RawReadFailed());
    const auto code = static_cast<std::int32_t>(code_bits);

    std::string message;
    KOVA_READ_STRING(in, message);

    std::uint32_t ncols = 0;
    KOVA_READ_INT(in, ncols, FramingError::RawReadFailed());
    if (ncols > rows::MAX_NUM_COLS)
        co_return kova::fail(invalid_result(ErrorReport::create(
            rows::RowTypeError{rows::RowTypeError::Kind::TooManyColumns, ncols, rows::MAX_NUM_COLS})));

    std::vector<rows::ColumnSpec> columns;
    columns.reserve(ncols);
    for (std::uint32_t c = 0; c < ncols; ++c) {
        std::string name;
        KOVA_READ_STRING(in, name);
        std::uint32_t type_id = 0;
        KOVA_READ_INT(in, type_id, FramingError::RawReadFailed());
        auto type = rows::type_from_id(type_id);
        if (!type) co_return kova::fail(invalid_result(ErrorReport::create(ProtoError::UnknownTypeId(type_id))));
        std::uint8_t nullable = 0;
        KOVA_READ_INT(in, nullable, FramingError::RawReadFailed());
        columns.push_back(rows::ColumnSpec{std::move(name), std::move(*type), nullable != 0});
    }
    auto rtype = rows::RowType::build("record", std::move(columns));
    if (!rtype) co_return kova::fail(invalid_result(ErrorReport::create(std::move(rtype).error())));

    std::uint32_t nparts = 0;
    KOVA_READ_INT(in, nparts, FramingError::RawReadFailed());

    std::shared_ptr<rows::Rows> result;
    if (code == 0) {
        result = std::make_shared<rows::Rows>(rows::Rows::make(std::move(rtype).value()));
        rows::Rows* target = result.get();
        auto append = [target](std::span<const std::byte> piece) {
            if (!piece.empty()) std::memcpy(target->extend_part(piece.size()).data(), piece.data(), piece.size());
        };
        for (std::uint32_t p = 0; p < nparts; ++p) {
            std::uint32_t len = 0;
            KOVA_READ_INT(in, len, FramingError::RawReadFailed());
            target->begin_part(len);
            if (!in.try_run(len, append)) {
                auto r = co_await in.take_run(len, append);
                if (!r) co_return kova::fail(ErrorReport::from_io(std::move(r).error()).attach(FramingError::RawReadFailed()));
            }
        }
    } else if (nparts != 0) {
        co_return kova::fail(invalid_result(ErrorReport::create(
            PayloadError{"error result " + std::to_string(code) + " announces " + std::to_string(nparts) + " row parts"})));
    }

    std::string guid;
    KOVA_READ_STRING(in, guid);
    std::string record_name;
    KOVA_READ_STRING(in, record_name);
    std::uint64_t exec_time = 0;
    KOVA_READ_INT(in, exec_time, FramingError::RawReadFailed());

    if (!result) co_return ResultItem{query_error_from_code(code, std::move(message))};

    result->with_name(std::move(record_name));
    rows::Metadata meta;
    meta.set("guid", rows::MetadataValue::Str(std::move(guid)));
    meta.set("exec_time", rows::MetadataValue::Uint(exec_time));
    result->with_metadata(std::move(meta));
    co_return ResultItem{std::shared_ptr<const rows::Rows>(std::move(result))};
}

asio::awaitable<kova::Result<MultiResult, ErrorReport>> decode_results(FieldReader& in) {
    std::uint32_t count = 0;
    KOVA_READ_INT(in, count, FramingError::InvalidBody("result"));
    MultiResult results;
    results.reserve(std::min<std::size_t>(count, kMaxReserve));
    for (std::uint32_t i = 0; i < count; ++i) {
        auto item = co_await decode_item(in);
        if (!item) co_return kova::fail(std::move(item).error());
        results.push_back(std::move(item).value());
    }
    co_return results;
}

// The body of Error, AuthChallenge, AuthSuccess and Pong: one fixed byte.
asio::awaitable<DecodeResult> expect_byte(FieldReader& in, std::uint8_t expected, const char* name) {
    std::uint8_t b = 0;
    KOVA_READ_INT(in, b, FramingError::InvalidBody(name));
    if (b != expected) co_return kova::fail(ErrorReport::create(FramingError::InvalidBody(name)));
    co_return DecodeResult{};
}

// Discards what the header announced beyond what the body decoder consumed.
asio::awaitable<DecodeResult> drain(TimedReader& reader, std::uint64_t n) {
    KOVA_WARN(kLogTarget, "Draining unknown trailing message bytes: " + std::to_string(n));
    while (n > 0) {
        auto b = reader.buffered();
        if (b.empty()) {
            auto f = co_await reader.fill();
            if (!f) co_return kova::fail(ErrorReport::from_io(std::move(f).error()).attach(FramingError::RawReadFailed()));
            if (f.value() == 0) co_return kova::fail(ErrorReport::create(FramingError::RawReadFailed()));
            continue;
        }
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(b.size(), n));
        reader.consume(k);
        n -= k;
    }
    co_return DecodeResult{};
}

asio::awaitable<kova::Result<TaggedServerMessage, ErrorReport>> read_frame(TimedReader& reader) {
    FieldReader in(reader);

    FrameHeader::Bytes raw;
    if (!in.try_take(raw)) {
        auto r = co_await in.take(raw, Eof::Run);
        if (!r) co_return kova::fail(ErrorReport::from_io(std::move(r).error()).attach(FramingError::HeaderReadFailed()));
    }
    const FrameHeader header = FrameHeader::decode(raw);
    in.reset_count();

    TaggedServerMessage out;
    out.tag = header.tag;
    ServerMessage& msg = out.message;
    DecodeResult body;
    switch (header.opcode) {
        case opcode::Error:
            msg.kind = ServerMessage::Kind::Error;
            body = co_await expect_byte(in, 0, "error");
            break;
        case opcode::AuthChallenge:
            msg.kind = ServerMessage::Kind::AuthChallenge;
            body = co_await expect_byte(in, 1, "auth_challenge");
            break;
        case opcode::AuthSuccess:
            msg.kind = ServerMessage::Kind::AuthSuccess;
            body = co_await expect_byte(in, 1, "auth_success");
            break;
        case opcode::Pong:
            msg.kind = ServerMessage::Kind::Pong;
            body = co_await expect_byte(in, 1, "pong");
            break;
        case opcode::Result:
            if (header.length < kMinResultPayload) {
                msg.kind = ServerMessage::Kind::CancelResult;
                std::uint8_t flag = 0;
                KOVA_READ_INT(in, flag, FramingError::InvalidBody("result"));
                msg.cancel_flag = flag != 0;
            } else {
                msg.kind = ServerMessage::Kind::QueryResult;
                auto results = co_await decode_results(in);
                if (!results) co_return kova::fail(std::move(results).error());
                msg.results = std::move(results).value();
            }
            break;
        default:
            co_return kova::fail(ErrorReport::create(FramingError::InvalidOpcode(header.opcode)));
    }
    if (!body) co_return kova::fail(std::move(body).error());

    if (header.length > in.consumed()) {
        auto d = co_await drain(reader, header.length - in.consumed());
        if (!d) co_return kova::fail(std::move(d).error());
    }
    co_return out;
}

#undef KOVA_READ_INT
#undef KOVA_READ_STRING

}  // namespace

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

asio::awaitable<kova::Result<TaggedServerMessage, ErrorReport>> read_message(TimedReader& reader) {
    try {
        co_return co_await read_frame(reader);
    } catch (const std::bad_alloc&) {
        co_return kova::fail(ErrorReport::create(PayloadError{"out of memory while reading a frame"})
                                 .attach(FramingError::RawReadFailed()));
    } catch (const std::length_error&) {
        co_return kova::fail(ErrorReport::create(PayloadError{"frame too large for memory"})
                                 .attach(FramingError::RawReadFailed()));
    }
}

}  // namespace kova::wire
