#include "kova/wire/framing.hpp"

#include <cstring>

namespace kova::wire {

namespace {

template <class T>
void put_le(std::byte* out, T v) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::byte>(static_cast<std::uint8_t>(v >> (8 * i)));
}

template <class T>
T get_le(const std::byte* in) noexcept {
    T v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | static_cast<std::uint8_t>(in[i]));
    return v;
}

}  // namespace

void FrameHeader::encode_into(std::span<std::byte, kSize> out) const noexcept {
    put_le<std::uint16_t>(out.data(), version);
    put_le<std::uint32_t>(out.data() + 2, opcode);
    put_le<std::uint64_t>(out.data() + 6, kova::u128_low(tag));
    put_le<std::uint64_t>(out.data() + 14, kova::u128_high(tag));
    put_le<std::uint32_t>(out.data() + 22, length);
}

FrameHeader::Bytes FrameHeader::encode() const noexcept {
    Bytes b{};
    encode_into(b);
    return b;
}

FrameHeader FrameHeader::decode(std::span<const std::byte, kSize> in) noexcept {
    FrameHeader h;
    h.version = get_le<std::uint16_t>(in.data());
    h.opcode = get_le<std::uint32_t>(in.data() + 2);
    h.tag = kova::make_u128(get_le<std::uint64_t>(in.data() + 14), get_le<std::uint64_t>(in.data() + 6));
    h.length = get_le<std::uint32_t>(in.data() + 22);
    return h;
}

std::string FramingError::text() const {
    switch (kind) {
        case Kind::HeaderReadFailed: return "header read failed";
        case Kind::InvalidBody: return std::string("invalid ") + body_name + " body";
        case Kind::InvalidOpcode: return "invalid opcode: " + std::to_string(value);
        case Kind::InvalidUtf8: return "invalid UTF8 bytes";
        case Kind::RawReadFailed: return "raw read failed";
        case Kind::RawWriteFailed: return "raw write failed";
        case Kind::SizeTooBig: return "size too big: " + std::to_string(value);
    }
    return "framing error";
}

std::string FramingError::debug() const {
    switch (kind) {
        case Kind::HeaderReadFailed: return "HeaderReadFailed";
        case Kind::InvalidBody: return std::string("InvalidBody(\"") + body_name + "\")";
        case Kind::InvalidOpcode: return "InvalidOpcode(" + std::to_string(value) + ")";
        case Kind::InvalidUtf8: return "InvalidUtf8";
        case Kind::RawReadFailed: return "RawReadFailed";
        case Kind::RawWriteFailed: return "RawWriteFailed";
        case Kind::SizeTooBig: return "SizeTooBig(" + std::to_string(value) + ")";
    }
    return "FramingError";
}

bool operator==(const FramingError& a, const FramingError& b) noexcept {
    return a.kind == b.kind && a.value == b.value && std::strcmp(a.body_name, b.body_name) == 0;
}

}  // namespace kova::wire
