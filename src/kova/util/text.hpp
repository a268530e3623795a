#pragma once
// Text forms used inside the display texts of hosts, SQL texts, metadata and rows.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kova {

// A double-quoted string: \" \\ \n \r \t \0 escaped, other control characters as \u{hex}.
// Bytes that are not UTF-8 appear as \xhh, so the result is always valid UTF-8.
std::string quote_debug(std::string_view s);

// b"..." with \0 \t \n \r \" \\ escaped, printable ASCII as is, every other byte as \xhh.
std::string byte_literal(std::span<const std::byte> bytes);

}  // namespace kova
