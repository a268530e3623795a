#pragma once
// Messages the client sends: authentication reply, query, cancel and ping,
// and the frame writer for them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/util/result.hpp"
#include "kova/util/u128.hpp"
#include "kova/wire/byte_io.hpp"
#include "kova/wire/error_report.hpp"

namespace kova::wire {

// Longest SQL text the client sends, in bytes.
inline constexpr std::size_t kMaxQueryBytes = 1048576;
// The authentication method named in every Auth message.
inline constexpr std::string_view kAuthMethod = "kova-builtin";

struct Guid {
    std::uint64_t value = 0;

    std::string hex() const;   // 16 lowercase hex digits, zero-padded: the wire form
    std::string text() const;  // Guid(N)
    friend bool operator==(const Guid&, const Guid&) = default;
};

// The GUID of a query made from `sql` at `unix_nanos` nanoseconds after the epoch.
Guid make_guid(std::string_view sql, kova::u128 unix_nanos) noexcept;

// Client-side protocol errors that are not framing failures.
struct ProtoError {
    enum class Kind : std::uint8_t { QueryTooLong, UnknownTypeId };
    Kind kind = Kind::QueryTooLong;
    std::uint64_t value = 0;  // the SQL byte length, or the type id

    static ProtoError QueryTooLong(std::uint64_t len) noexcept { return {Kind::QueryTooLong, len}; }
    static ProtoError UnknownTypeId(std::uint32_t id) noexcept { return {Kind::UnknownTypeId, id}; }

    // "SQL query too long: 1048577", "unknown type id: 11"
    std::string text() const;
    std::string debug() const;  // QueryTooLong(1048577), UnknownTypeId(11)
    friend bool operator==(const ProtoError&, const ProtoError&) = default;
};

struct Query {
    Guid guid;
    std::string sql;

    // A new query with a GUID from the text and the wall clock, or QueryTooLong
    // for a text over kMaxQueryBytes bytes.
    static kova::Result<Query, ProtoError> create(std::string sql);

    std::string text() const;  // Query { guid: Guid(N), sql: "..." }
};

// Never shown in any text form: it carries the password.
struct AuthBody {
    std::string org;
    std::string user;
    std::string pwd;
};
struct CancelBody {
    Guid guid;
};
struct PingBody {};

struct ClientMessage {
    kova::u128 tag = 0;
    std::variant<AuthBody, Query, CancelBody, PingBody> body;

    std::uint32_t opcode() const noexcept;
    const char* name() const noexcept;  // "auth", "query", "cancel", "ping"
};

// The body size for string fields of the given lengths plus `fixed` other
// bytes, or SizeTooBig for the first string (in order), then the body, that
// does not fit in 32 bits.
kova::Result<std::uint32_t, ErrorReport> checked_body_size(std::span<const std::size_t> string_lengths,
                                                           std::size_t fixed);

// The whole frame as one byte vector (for tests and benchmarks). Throws
// std::length_error with the SizeTooBig text for a message too large to frame.
std::vector<std::byte> encode_message(const ClientMessage& message);
// The same frame appended to `out` (to send several frames in one write).
void append_message(std::vector<std::byte>& out, const ClientMessage& message);

// Writes one frame with vectored writes; string bytes are sent from the
// message's own memory. SizeTooBig before anything is written; RawWriteFailed
// over the I/O error when the sink fails.
boost::asio::awaitable<kova::Result<void, ErrorReport>> write_message(ByteSink& sink, const ClientMessage& message);

// Writes every slice completely, in order.
boost::asio::awaitable<kova::Result<void, ErrorReport>> write_all_slices(ByteSink& sink,
                                                                         std::span<boost::asio::const_buffer> slices);

}  // namespace kova::wire
