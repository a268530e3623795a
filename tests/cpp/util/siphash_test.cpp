#include "kova/util/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace kova {
namespace {

// Reference outputs of SipHash-1-3 with key 00 01 .. 0f over the message
// 00 01 .. (len-1).
struct Vector {
    std::size_t len;
    std::uint64_t hash;
};
constexpr Vector kVectors[] = {
    {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},
    {8, 0x369095118d299a8eULL},  {9, 0x25a48eb36c063de4ULL},  {14, 0x605aa111c0f95d34ULL},
    {15, 0xd320d86d2a519956ULL}, {16, 0xcc4fdd1a7d908b66ULL}, {63, 0x9d199062b7bbb3a8ULL},
};
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

std::array<std::byte, 64> message() {
    std::array<std::byte, 64> m{};
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::byte>(i);
    return m;
}

TEST(SipHash13, ReferenceVectors) {
    const auto m = message();
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.len);
        EXPECT_EQ(siphash13(std::span(m).first(v.len), kK0, kK1), v.hash);
    }
}

TEST(SipHash13, IncrementalMatchesOneShotForEverySplit) {
    const auto m = message();
    for (const auto& v : kVectors) {
        for (std::size_t cut = 0; cut <= v.len; ++cut) {
            SipHasher13 h(kK0, kK1);
            h.update(std::span(m).first(cut));
            h.update(std::span(m).subspan(cut, v.len - cut));
            ASSERT_EQ(h.finish(), v.hash) << "len " << v.len << " cut " << cut;
        }
    }
}

}  // namespace
}  // namespace kova
