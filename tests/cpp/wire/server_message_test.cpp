// read_message: the fill/feed loop over a TimedReader, with scripted reads.
#include "kova/wire/server_message.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "kova/wire/framing.hpp"
#include "wire/fake_stream.hpp"

namespace kova::wire {
namespace {

namespace asio = boost::asio;
using testing::AtEnd;
using testing::Builder;
using testing::Bytes;
using testing::ScriptedSource;

Builder one_byte(std::uint8_t b) {
    Builder body;
    body.u8(b);
    return body;
}

// Frames follow each other across reads of any size; each call takes only
// its own frame, the next one's bytes stay buffered.
TEST(ReadMessage, FramesAcrossReads) {
    Builder pong = one_byte(1);
    pong.u8(0xAA);  // drained
    Builder result;
    result.u32(0);
    const Builder frames[] = {Builder::frame(opcode::kPong, 1, pong), Builder::frame(opcode::kResult, 2, result),
                              Builder::frame(opcode::kAuthSuccess, 3, one_byte(1))};
    const ServerMessage::Kind kinds[] = {ServerMessage::Kind::Pong, ServerMessage::Kind::QueryResult,
                                         ServerMessage::Kind::AuthSuccess};
    Builder stream;
    for (const auto& f : frames) stream.append(f);
    for (std::size_t chunk : {0u, 1u, 7u}) {
        SCOPED_TRACE(chunk);
        asio::io_context io;
        ScriptedSource src(io.get_executor(), stream.bytes(), chunk);
        TimedReader reader(src, std::chrono::seconds(30), io.get_executor());
        std::size_t taken = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            auto d = testing::run(io, read_message(reader));
            ASSERT_TRUE(d) << d.error().listing();
            EXPECT_EQ(d->message.kind, kinds[i]);
            taken += frames[i].size();
            EXPECT_EQ(src.delivered() - reader.buffered().size(), taken);
        }
        auto end = testing::run(io, read_message(reader));
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().text(), "header read failed - early eof");
    }
}

// A stream that ends or fails inside a frame reports it under the context
// of the field it was reading.
TEST(ReadMessage, StreamEndsAndErrorsUnderTheFieldsContext) {
    const std::string reset = boost::system::error_code(asio::error::connection_reset).message();
    Builder count;
    count.u32(1);
    Builder pong = one_byte(1);
    pong.u8(0);
    struct Case {
        const char* name;
        Bytes bytes;
        AtEnd at_end;
        std::string text;
        std::size_t frames;
    };
    const Bytes header_part(10, std::byte{0});
    const Bytes in_item = Builder::frame(opcode::kResult, 1, count).bytes();
    Bytes in_drain = Builder::frame(opcode::kPong, 1, pong, 10u).bytes();
    const Case cases[] = {
        {"header, error", header_part, AtEnd::Error, "header read failed - " + reset, 2},
        {"header, end", header_part, AtEnd::Eof, "header read failed - early eof", 2},
        {"item code, error", in_item, AtEnd::Error, "raw read failed - " + reset, 2},
        {"item code, end", in_item, AtEnd::Eof, "raw read failed - unexpected end of file", 2},
        {"drain, error", in_drain, AtEnd::Error, "raw read failed - " + reset, 2},
        {"drain, end", in_drain, AtEnd::Eof, "raw read failed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        ScriptedSource src(io.get_executor(), c.bytes, 3, c.at_end, asio::error::connection_reset);
        TimedReader reader(src, std::chrono::seconds(30), io.get_executor());
        auto d = testing::run(io, read_message(reader));
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().text(), c.text);
        EXPECT_EQ(d.error().frames().size(), c.frames);
    }
}

}  // namespace
}  // namespace kova::wire
