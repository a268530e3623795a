#include "kova/util/text.hpp"

#include <cstdint>

#include "kova/util/utf8.hpp"

namespace kova {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void put_hex_byte(std::string& out, unsigned char b) {
    out += "\\x";
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
}

void put_code_point(std::string& out, std::uint32_t cp, const char* utf8, std::size_t len) {
    switch (cp) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case 0: out += "\\0"; return;
        default: break;
    }
    bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
    if (!control) {
        out.append(utf8, len);
        return;
    }
    out += "\\u{";
    char digits[8];
    int n = 0;
    do {
        digits[n++] = kHexDigits[cp & 0x0F];
        cp >>= 4;
    } while (cp != 0);
    while (n > 0) out += digits[--n];
    out += '}';
}

// Escapes a span that is known to be valid UTF-8.
void put_valid(std::string& out, const char* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        auto lead = static_cast<unsigned char>(s[i]);
        std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t cp;
        if (len == 1) {
            cp = lead;
        } else {
            cp = lead & (0x7F >> len);
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        put_code_point(out, cp, s + i, len);
        i += len;
    }
}

}  // namespace

std::string quote_debug(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        auto err = validate_utf8(s);
        std::size_t valid = err ? err->valid_up_to : s.size();
        put_valid(out, s.data(), valid);
        if (!err) break;
        std::size_t bad = err->error_len ? *err->error_len : s.size() - valid;
        for (std::size_t k = 0; k < bad; ++k) put_hex_byte(out, static_cast<unsigned char>(s[valid + k]));
        s.remove_prefix(valid + bad);
    }
    out += '"';
    return out;
}

std::string byte_literal(std::span<const std::byte> bytes) {
    std::string out;
    out.reserve(bytes.size() + 3);
    out += "b\"";
    for (std::byte byte : bytes) {
        auto b = static_cast<unsigned char>(byte);
        switch (b) {
            case 0: out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (b >= 0x20 && b <= 0x7E) {
                    out += static_cast<char>(b);
                } else {
                    put_hex_byte(out, b);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace kova
