#pragma once
// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kova {

struct Utf8Error {
    // Leading bytes that form valid UTF-8.
    std::size_t valid_up_to = 0;
    // Length of the broken sequence (its maximal valid prefix, at least 1); nullopt when
    // the input ends inside a sequence that could still be completed.
    std::optional<std::uint8_t> error_len;

    // "invalid utf-8 sequence of {n} bytes from index {i}" or
    // "incomplete utf-8 byte sequence from index {i}"
    std::string text() const;

    friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

std::optional<Utf8Error> validate_utf8(std::span<const std::byte> bytes);
std::optional<Utf8Error> validate_utf8(std::string_view s);

}  // namespace kova
