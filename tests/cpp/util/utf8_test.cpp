#include "kova/util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kova::Utf8Error;
using kova::validate_utf8;

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

std::string encode(std::uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

struct Case {
    const char* name;
    std::string input;
    std::optional<Utf8Error> expected;
};

TEST(Utf8, ValidationTable) {
    const std::string ascii40(40, 'a');
    const std::vector<Case> cases = {
        {"empty", "", std::nullopt},
        {"ascii", "hello, world", std::nullopt},
        {"mixed valid", "a\xC3\xA9z\xE2\x82\xAC\xF0\x9F\x98\x80!", std::nullopt},
        {"largest code point", bytes({0xF4, 0x8F, 0xBF, 0xBF}), std::nullopt},
        {"bad continuation", bytes({0xC3, 0x28}), Utf8Error{0, 1}},
        {"stray continuation", bytes({0x61, 0x80}), Utf8Error{1, 1}},
        {"overlong two-byte lead", bytes({0xC0, 0xAF}), Utf8Error{0, 1}},
        {"overlong three-byte", bytes({0xE0, 0x80, 0x80}), Utf8Error{0, 1}},
        {"overlong four-byte", bytes({0xF0, 0x8F, 0xBF, 0xBF}), Utf8Error{0, 1}},
        {"surrogate", bytes({0xED, 0xA0, 0x80}), Utf8Error{0, 1}},
        {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), Utf8Error{0, 1}},
        {"lead F5", bytes({0xF5, 0x80, 0x80, 0x80}), Utf8Error{0, 1}},
        {"lead FF", bytes({0xFF}), Utf8Error{0, 1}},
        {"three-byte, third bad", bytes({0xE2, 0x82, 0x41}), Utf8Error{0, 2}},
        {"four-byte, fourth bad", bytes({0xF0, 0x90, 0x80, 0x41}), Utf8Error{0, 3}},
        {"four-byte, third bad", bytes({0xF0, 0x90, 0x41, 0x41}), Utf8Error{0, 2}},
        {"ends after lead", bytes({0x61, 0xC3}), Utf8Error{1, std::nullopt}},
        {"ends inside three-byte", bytes({0xE2, 0x82}), Utf8Error{0, std::nullopt}},
        {"ends inside four-byte", bytes({0x61, 0x62, 0xF0, 0x90, 0x80}), Utf8Error{2, std::nullopt}},
        {"bad before the end wins", bytes({0xE0, 0x80}), Utf8Error{0, 1}},
        // The eight-byte ASCII steps must stop exactly at the first non-ASCII byte.
        {"error after long ascii", ascii40 + bytes({0x80}), Utf8Error{40, 1}},
        {"error inside an ascii word", std::string(13, 'x') + bytes({0xC3, 0x28}) + ascii40, Utf8Error{13, 1}},
        {"incomplete after long ascii", std::string(17, 'x') + bytes({0xF0}), Utf8Error{17, std::nullopt}},
        {"valid after long ascii", ascii40 + "\xC3\xA9" + ascii40, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate_utf8(c.input), c.expected);
        std::span<const std::byte> span(reinterpret_cast<const std::byte*>(c.input.data()), c.input.size());
        EXPECT_EQ(validate_utf8(span), c.expected);
    }
}

TEST(Utf8, EveryScalarValueIsValidAndEverySurrogateIsNot) {
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        std::string s = "ab" + encode(cp) + "c";
        auto err = validate_utf8(s);
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            ASSERT_EQ(err, (Utf8Error{2, 1})) << std::hex << cp;
        } else {
            ASSERT_EQ(err, std::nullopt) << std::hex << cp;
        }
    }
}

TEST(Utf8, ErrorTexts) {
    EXPECT_EQ((Utf8Error{0, 1}).text(), "invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ((Utf8Error{7, 3}).text(), "invalid utf-8 sequence of 3 bytes from index 7");
    EXPECT_EQ((Utf8Error{1, std::nullopt}).text(), "incomplete utf-8 byte sequence from index 1");
}

}  // namespace
