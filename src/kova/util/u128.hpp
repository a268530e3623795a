#pragma once
// Unsigned 128-bit integers: request tags and the session's message counter.

#include <cstdint>
#include <string>

namespace kova {

__extension__ typedef unsigned __int128 u128;

inline u128 make_u128(std::uint64_t high, std::uint64_t low) { return (static_cast<u128>(high) << 64) | low; }
inline std::uint64_t u128_low(u128 v) { return static_cast<std::uint64_t>(v); }
inline std::uint64_t u128_high(u128 v) { return static_cast<std::uint64_t>(v >> 64); }

// Decimal text.
inline std::string to_string(u128 v) {
    if (v == 0) return "0";
    char buf[40];
    int i = 40;
    while (v != 0) {
        buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    }
    return std::string(buf + i, buf + 40);
}

}  // namespace kova
