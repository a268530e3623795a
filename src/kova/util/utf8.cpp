#include "kova/util/utf8.hpp"

#include <cstring>

namespace kova {

std::string Utf8Error::text() const {
    if (error_len) {
        return "invalid utf-8 sequence of " + std::to_string(static_cast<unsigned>(*error_len)) +
               " bytes from index " + std::to_string(valid_up_to);
    }
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

std::optional<Utf8Error> validate(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        unsigned char lead = p[i];
        if (lead < 0x80) {
            // Text is mostly ASCII: test eight bytes per step.
            ++i;
            while (i + 8 <= n) {
                std::uint64_t word;
                std::memcpy(&word, p + i, 8);
                if (word & kHighBits) break;
                i += 8;
            }
            while (i < n && p[i] < 0x80) ++i;
            continue;
        }

        auto invalid = [&](std::uint8_t len) { return Utf8Error{i, len}; };
        auto incomplete = [&] { return Utf8Error{i, std::nullopt}; };

        if (lead >= 0xC2 && lead <= 0xDF) {
            if (i + 1 >= n) return incomplete();
            if (!is_cont(p[i + 1])) return invalid(1);
            i += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            if (i + 1 >= n) return incomplete();
            unsigned char b1 = p[i + 1];
            // E0 would be overlong below A0; ED above 9F would be a surrogate.
            unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
            unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
            if (b1 < lo || b1 > hi) return invalid(1);
            if (i + 2 >= n) return incomplete();
            if (!is_cont(p[i + 2])) return invalid(2);
            i += 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            if (i + 1 >= n) return incomplete();
            unsigned char b1 = p[i + 1];
            // F0 would be overlong below 90; F4 above 8F passes U+10FFFF.
            unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
            unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
            if (b1 < lo || b1 > hi) return invalid(1);
            if (i + 2 >= n) return incomplete();
            if (!is_cont(p[i + 2])) return invalid(2);
            if (i + 3 >= n) return incomplete();
            if (!is_cont(p[i + 3])) return invalid(3);
            i += 4;
        } else {
            // A stray continuation byte, an overlong two-byte lead (C0, C1) or F5..FF.
            return invalid(1);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Utf8Error> validate_utf8(std::span<const std::byte> bytes) {
    return validate(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::optional<Utf8Error> validate_utf8(std::string_view s) {
    return validate(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace kova
