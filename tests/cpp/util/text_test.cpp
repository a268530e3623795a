#include "kova/util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(QuoteDebug, Escapes) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", "\"\""},
        {"db1.example:4000", "\"db1.example:4000\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
        {"\xC2\x85", "\"\\u{85}\""},                   // a C1 control
        {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // printable non-ASCII kept
        {"it's", "\"it's\""},
        {"a\xFF" "b", "\"a\\xffb\""},                   // not UTF-8: shown as a byte escape
        {"x\xE2\x82", "\"x\\xe2\\x82\""},               // cut inside a sequence
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(kova::quote_debug(c.input), c.expected);
    }
}

TEST(ByteLiteral, EveryByteClass) {
    std::vector<std::byte> bytes;
    for (int b : std::initializer_list<int>{0x01, 0x00, 0x00, 0x00, '\t', '\n', '\r', '"', '\\', ' ', 'A', '~', 0x7F, 0x80, 0xFF, 0x1F})
        bytes.push_back(static_cast<std::byte>(b));
    EXPECT_EQ(kova::byte_literal(bytes), "b\"\\x01\\0\\0\\0\\t\\n\\r\\\"\\\\ A~\\x7f\\x80\\xff\\x1f\"");
    EXPECT_EQ(kova::byte_literal({}), "b\"\"");
}

}  // namespace
