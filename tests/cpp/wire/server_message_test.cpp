// read_message: the fill/feed loop over a TimedReader, with scripted reads.
#include "kova/wire/server_message.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "kova/rows/rows.hpp"
#include "kova/wire/framing.hpp"
#include "wire/alloc_probe.hpp"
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

// One result item of i32 rows in a single part of `part_bytes`, announcing
// `announced` bytes for it.
Builder i32_result(const Bytes& part_bytes, std::uint32_t announced) {
    Builder b;
    b.u32(1).i32(0).str("").u32(1).str("n").u32(5).u8(0).u32(1).u32(announced).raw(part_bytes);
    b.str("").str("q").u64(0);
    return b;
}

// A large row part is read straight into its rows, whatever the reads
// deliver; the bytes after it (the trailer, the next frame) stay in order.
TEST(ReadMessage, LargePartsArriveWhole) {
    Bytes part(300'000);
    for (std::size_t i = 0; i < part.size(); ++i) part[i] = static_cast<std::byte>(i * 13 + i / 251);
    Builder stream = Builder::frame(opcode::kResult, 1, i32_result(part, static_cast<std::uint32_t>(part.size())));
    stream.append(Builder::frame(opcode::kPong, 2, one_byte(1)));
    for (std::size_t chunk : {0u, 3u, 1000u, 70'000u, 200'000u}) {
        SCOPED_TRACE(chunk);
        asio::io_context io;
        ScriptedSource src(io.get_executor(), stream.bytes(), chunk);
        TimedReader reader(src, std::chrono::seconds(30), io.get_executor());
        auto d = testing::run(io, read_message(reader));
        ASSERT_TRUE(d) << d.error().listing();
        ASSERT_EQ(d->message.results.size(), 1u);
        const auto& rows = *std::get<std::shared_ptr<const rows::Rows>>(d->message.results[0]);
        ASSERT_EQ(rows.buffers().size(), 1u);
        EXPECT_TRUE(rows.buffers()[0].row_data == part);
        EXPECT_EQ(rows.buffers()[0].row_data.capacity(), part.size()) << "no slack kept";
        EXPECT_EQ(rows.num_rows(), part.size() / 4);
        auto next = testing::run(io, read_message(reader));
        ASSERT_TRUE(next) << next.error().listing();
        EXPECT_EQ(next->message.kind, ServerMessage::Kind::Pong);
    }
}

// A part announced far larger than what arrives grows its buffer only with
// the bytes that come, and the end of the stream inside it reads as before.
TEST(ReadMessage, AnnouncedPartLengthIsNotAllocated) {
    const Bytes part(200'000, std::byte{7});
    const Bytes bytes = Builder::frame(opcode::kResult, 1, i32_result(part, 0xFFFFFFF0u), 0xFFFFFFFFu).bytes();
    for (std::size_t chunk : {0u, 70'000u}) {
        SCOPED_TRACE(chunk);
        asio::io_context io;
        ScriptedSource src(io.get_executor(), Bytes(bytes.begin(), bytes.end() - 30), chunk);
        TimedReader reader(src, std::chrono::seconds(30), io.get_executor());
        testing::start_alloc_tracking();
        auto d = testing::run(io, read_message(reader));
        const std::size_t largest = testing::stop_alloc_tracking();
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().text(), "raw read failed - early eof");
        EXPECT_LT(largest, 4 * part.size()) << "largest allocation";
    }
}

}  // namespace
}  // namespace kova::wire
