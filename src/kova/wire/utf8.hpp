#pragma once
// UTF-8 validation of the strings the server sends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kova::wire {

// Why a byte run is not UTF-8. Usable as an ErrorReport context.
struct Utf8Error {
    std::size_t valid_up_to = 0;              // leading bytes that form valid UTF-8
    std::optional<std::uint8_t> error_len;    // length of the invalid sequence; none: input ends inside one

    // "invalid utf-8 sequence of 1 bytes from index 0" or "incomplete utf-8 byte sequence from index 1"
    std::string text() const;
    friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// The first error in `bytes`, or none when they are valid UTF-8.
std::optional<Utf8Error> validate_utf8(std::span<const std::byte> bytes) noexcept;
std::optional<Utf8Error> validate_utf8(std::string_view text) noexcept;

}  // namespace kova::wire
