#include "kova/util/siphash.hpp"

#include <bit>

namespace kova {

namespace {

inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

inline std::uint64_t load_le64(const std::byte* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
    return v;
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::update(std::span<const std::byte> bytes) noexcept {
    total_ += bytes.size();
    std::size_t i = 0;
    // Complete a pending partial word first.
    while (tail_len_ != 0 && i < bytes.size()) {
        tail_ |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[i++])) << (8 * tail_len_);
        if (++tail_len_ == 8) {
            v3_ ^= tail_;
            round(v0_, v1_, v2_, v3_);
            v0_ ^= tail_;
            tail_ = 0;
            tail_len_ = 0;
        }
    }
    for (; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t m = load_le64(bytes.data() + i);
        v3_ ^= m;
        round(v0_, v1_, v2_, v3_);
        v0_ ^= m;
    }
    for (; i < bytes.size(); ++i) {
        tail_ |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[i])) << (8 * tail_len_);
        ++tail_len_;
    }
}

std::uint64_t SipHasher13::finish() const noexcept {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    const std::uint64_t b = (total_ << 56) | tail_;
    v3 ^= b;
    round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::span<const std::byte> bytes, std::uint64_t k0, std::uint64_t k1) noexcept {
    SipHasher13 h(k0, k1);
    h.update(bytes);
    return h.finish();
}

}  // namespace kova
