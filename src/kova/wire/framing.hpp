#pragma once
// The frame layer: a fixed 26-byte header (version, opcode, tag, body length),
// the opcode table shared by both directions, and the contexts that frame reads
// and writes put into an ErrorReport.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "kova/util/u128.hpp"

namespace kova::wire {

inline constexpr std::uint16_t kProtocolVersion = 1;

namespace opcode {
inline constexpr std::uint32_t kError = 1;          // server
inline constexpr std::uint32_t kAuthChallenge = 2;  // server
inline constexpr std::uint32_t kAuth = 3;           // client
inline constexpr std::uint32_t kAuthSuccess = 4;    // server
inline constexpr std::uint32_t kQuery = 11;         // client
inline constexpr std::uint32_t kCancel = 12;        // client
inline constexpr std::uint32_t kResult = 13;        // server: CancelResult when length < 4, else QueryResult
inline constexpr std::uint32_t kPing = 0xFFFE;      // client
inline constexpr std::uint32_t kPong = 0xFFFF;      // server
}  // namespace opcode

// A result frame shorter than this carries a cancel answer, not a result payload.
inline constexpr std::uint32_t kMinResultPayload = 4;

struct FrameHeader {
    static constexpr std::size_t kSize = 26;
    using Bytes = std::array<std::byte, kSize>;

    std::uint16_t version = kProtocolVersion;
    std::uint32_t opcode = 0;
    kova::u128 tag = 0;
    std::uint32_t length = 0;  // body bytes after the header

    Bytes encode() const noexcept;
    void encode_into(std::span<std::byte, kSize> out) const noexcept;
    static FrameHeader decode(std::span<const std::byte, kSize> in) noexcept;

    friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// The frame layer's own error contexts.
struct FramingError {
    enum class Kind : std::uint8_t {
        HeaderReadFailed,
        InvalidBody,
        InvalidOpcode,
        InvalidUtf8,
        RawReadFailed,
        RawWriteFailed,
        SizeTooBig,
    };

    Kind kind = Kind::HeaderReadFailed;
    const char* body_name = "";  // InvalidBody: the message name ("pong", "result", ...)
    std::uint64_t value = 0;     // InvalidOpcode: the opcode; SizeTooBig: the size

    static FramingError HeaderReadFailed() noexcept { return {Kind::HeaderReadFailed}; }
    static FramingError InvalidBody(const char* name) noexcept { return {Kind::InvalidBody, name}; }
    static FramingError InvalidOpcode(std::uint32_t op) noexcept { return {Kind::InvalidOpcode, "", op}; }
    static FramingError InvalidUtf8() noexcept { return {Kind::InvalidUtf8}; }
    static FramingError RawReadFailed() noexcept { return {Kind::RawReadFailed}; }
    static FramingError RawWriteFailed() noexcept { return {Kind::RawWriteFailed}; }
    static FramingError SizeTooBig(std::uint64_t size) noexcept { return {Kind::SizeTooBig, "", size}; }

    // "header read failed", "invalid pong body", "invalid opcode: 3", "size too big: 4294967296", ...
    std::string text() const;
    // Variant name with payload: InvalidBody("pong"), InvalidOpcode(3), SizeTooBig(4294967296), RawReadFailed.
    std::string debug() const;

    friend bool operator==(const FramingError& a, const FramingError& b) noexcept;
};

}  // namespace kova::wire
