#pragma once
// SipHash-1-3: one compression round per block, three finalisation rounds.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kova {

// Incremental form, for hashing several pieces without joining them.
class SipHasher13 {
public:
    explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;
    void update(std::span<const std::byte> bytes) noexcept;
    std::uint64_t finish() const noexcept;

private:
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;     // pending bytes, little-endian
    std::size_t tail_len_ = 0;   // 0..7
    std::uint64_t total_ = 0;    // bytes hashed so far
};

std::uint64_t siphash13(std::span<const std::byte> bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

}  // namespace kova
