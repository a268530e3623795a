#include "kova/wire/client_message.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "kova/util/siphash.hpp"
#include "wire/fake_stream.hpp"

namespace kova::wire {
namespace {

using testing::Builder;
using testing::Bytes;
using testing::bytes_of;
using testing::RecordingSink;

Bytes frame_bytes(std::uint32_t op, kova::u128 tag, const Builder& body) { return Builder::frame(op, tag, body).bytes(); }

TEST(ClientMessage, PingFrameWithTagFive) {
    const Bytes expected = bytes_of({0x01, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0,    0,    0,    0,    0x01, 0,    0,    0,    0x01});
    EXPECT_EQ(encode_message(ClientMessage{5, PingBody{}}), expected);
}

TEST(ClientMessage, TagIsLowWordFirst) {
    const auto frame = encode_message(ClientMessage{kova::make_u128(2, 1), PingBody{}});
    const auto h = FrameHeader::decode(std::span<const std::byte, FrameHeader::kSize>(frame.data(), FrameHeader::kSize));
    EXPECT_TRUE(h.tag == kova::make_u128(2, 1));
    EXPECT_EQ(frame[6], std::byte{1});
    EXPECT_EQ(frame[14], std::byte{2});
}

TEST(ClientMessage, AuthBodies) {
    struct Case {
        AuthBody auth;
        std::uint32_t length;
    };
    const Case cases[] = {{{"", "", ""}, 28}, {{"acme", "ana", "pw"}, 37}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Builder body;
        body.str("kova-builtin").str(c.auth.org).str(c.auth.user).str(c.auth.pwd);
        ASSERT_EQ(body.size(), c.length);
        EXPECT_EQ(encode_message(ClientMessage{9, c.auth}), frame_bytes(opcode::kAuth, 9, body));
    }
}

TEST(ClientMessage, QueryAndCancelBodies) {
    {
        Builder body;
        body.str("").str("00000000000000ff");
        const auto frame = encode_message(ClientMessage{1, Query{Guid{255}, ""}});
        EXPECT_EQ(frame, frame_bytes(opcode::kQuery, 1, body));
        EXPECT_EQ(frame.size(), FrameHeader::kSize + 24);
    }
    {
        Builder body;
        body.str("select 1").str("0000000000000001");
        EXPECT_EQ(encode_message(ClientMessage{2, Query{Guid{1}, "select 1"}}), frame_bytes(opcode::kQuery, 2, body));
    }
    for (std::uint64_t g : {0ull, 1ull, 0xdeadbeefull, ~0ull}) {
        Builder body;
        body.str(Guid{g}.hex());
        const auto frame = encode_message(ClientMessage{3, CancelBody{Guid{g}}});
        EXPECT_EQ(frame, frame_bytes(opcode::kCancel, 3, body));
        EXPECT_EQ(frame.size(), FrameHeader::kSize + 20);
    }
}

TEST(Guid, WireAndDisplayForms) {
    EXPECT_EQ(Guid{255}.hex(), "00000000000000ff");
    EXPECT_EQ(Guid{1}.hex(), "0000000000000001");
    EXPECT_EQ(Guid{~0ull}.hex(), "ffffffffffffffff");
    EXPECT_EQ(Guid{255}.text(), "Guid(255)");
    EXPECT_EQ((Query{Guid{7}, "say \"hi\"\n"}.text()), "Query { guid: Guid(7), sql: \"say \\\"hi\\\"\\n\" }");
}

TEST(Guid, HashOfTextMarkerAndNanoseconds) {
    const kova::u128 nanos = kova::make_u128(0x0102030405060708ULL, 0x1112131415161718ULL);
    std::string joined = "select 1";
    joined += '\xFF';
    for (int i = 0; i < 16; ++i) joined += static_cast<char>(static_cast<std::uint8_t>(nanos >> (8 * i)));
    EXPECT_EQ(make_guid("select 1", nanos).value, kova::siphash13(std::as_bytes(std::span(joined))));
    EXPECT_NE(make_guid("select 1", nanos).value, make_guid("select 1", nanos + 1).value);
}

TEST(Query, LengthLimitCountsBytes) {
    EXPECT_TRUE(Query::create(std::string(kMaxQueryBytes, 'x')));
    EXPECT_TRUE(Query::create(""));

    struct Case {
        std::string sql;
        std::uint64_t len;
    };
    const Case too_long[] = {
        {std::string(kMaxQueryBytes + 1, 'x'), kMaxQueryBytes + 1},
        {[] {  // 600000 two-byte characters: fewer characters than the limit, more bytes
             std::string s;
             for (int i = 0; i < 600000; ++i) s += "\xC3\xA9";
             return s;
         }(),
         1200000},
    };
    for (const auto& c : too_long) {
        auto q = Query::create(c.sql);
        ASSERT_FALSE(q);
        EXPECT_EQ(q.error(), ProtoError::QueryTooLong(c.len));
        EXPECT_EQ(q.error().text(), "SQL query too long: " + std::to_string(c.len));
    }
}

TEST(Query, SameTextTwiceGetsTwoGuids) {
    auto a = Query::create("select 1");
    auto b = Query::create("select 1");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->guid, b->guid);
    EXPECT_EQ(a->sql, "select 1");
}

TEST(BodySize, FirstOversizedStringThenTotal) {
    constexpr std::size_t k4G = 4294967296ull;
    struct Case {
        std::vector<std::size_t> strings;
        std::size_t fixed;
        const char* text;  // nullptr: fits
        std::uint32_t size;
    };
    const Case cases[] = {
        {{12, 0, 0, 0}, 0, nullptr, 28},
        {{}, 1, nullptr, 1},
        {{k4G}, 0, "size too big: 4294967296", 0},
        {{12, 3, k4G + 5, k4G}, 0, "size too big: 4294967301", 0},
        // Each string fits, the body does not.
        {{12, 2147483648ull, 2147483648ull, 0}, 0, "size too big: 4294967324", 0},
        {{4294967295ull - 4}, 0, nullptr, 4294967295u},
        {{4294967295ull - 3}, 0, "size too big: 4294967296", 0},
    };
    for (const auto& c : cases) {
        auto r = checked_body_size(c.strings, c.fixed);
        if (!c.text) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r.value(), c.size);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.text);
            EXPECT_EQ(r.error().frames().size(), 1u);
        }
    }
}

TEST(WriteMessage, PartialWritesDeliverTheWholeFrame) {
    const ClientMessage m{77, AuthBody{"acme", "ana", "hunter2"}};
    for (std::size_t step : {0u, 1u, 3u, 5u, 27u}) {
        SCOPED_TRACE(step);
        boost::asio::io_context io;
        RecordingSink sink(step);
        auto r = testing::run(io, write_message(sink, m));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(sink.written, encode_message(m));
    }
}

TEST(WriteMessage, SinkFailures) {
    struct Case {
        boost::system::error_code ec;  // none: the sink accepts nothing
        std::string text;
    };
    const Case cases[] = {
        {boost::asio::error::connection_reset,
         "raw write failed - " + boost::system::error_code(boost::asio::error::connection_reset).message()},
        {{}, "raw write failed - failed to write whole buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        boost::asio::io_context io;
        RecordingSink sink(4);
        sink.fail_after(8, c.ec);
        auto r = testing::run(io, write_message(sink, ClientMessage{1, Query{Guid{1}, "select 1"}}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_NE(r.error().current_if<FramingError>(), nullptr);
        EXPECT_EQ(sink.written.size(), 8u);
    }
}

}  // namespace
}  // namespace kova::wire
