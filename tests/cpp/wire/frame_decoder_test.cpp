// The frame decoder fed directly, with every stream cut into pieces of
// several sizes: whole, a byte at a time, fixed and random splits.
#include "kova/wire/frame_decoder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "kova/rows/rows.hpp"
#include "kova/util/log.hpp"
#include "kova/wire/framing.hpp"
#include "wire/alloc_probe.hpp"
#include "wire/fake_stream.hpp"

namespace kova::wire {
namespace {

using testing::Builder;
using testing::Bytes;

using Decoded = kova::Result<TaggedServerMessage, ErrorReport>;

// How a stream is cut into the pieces handed to feed: `size` bytes each
// (0: the whole stream at once), or random sizes from `seed`.
struct Chunking {
    // Used as the test-instance suffix through the name generator and PrintTo.
    const char* name;
    // Ignored when seed is nonzero.
    std::size_t size;
    // 0 selects fixed-size cutting; 1, 2 and 3 give fixed pseudo-random sequences, so a failure
    // reproduces on every run.
    std::uint32_t seed;
};

// Lets gtest print a Chunking parameter by its name instead of a raw byte dump.
void PrintTo(const Chunking& c, std::ostream* os) { *os << c.name; }

// Yields successive piece lengths for one stream. Each call consumes random draws, so a fresh
// Pieces is needed per decode to replay the same cutting.
class Pieces {
public:
    explicit Pieces(Chunking c) : c_(c), rng_(c.seed) {}

    // Returns the next piece length, never more than `left` and never 0 while `left` is positive.
    std::size_t next(std::size_t left) {
        if (c_.seed != 0) {
            // Mostly small pieces, so field boundaries get split every way, some large.
            std::uniform_int_distribution<std::size_t> small(1, 9), large(1, 600), pick(0, 3);
            // pick is 0 one time in four, giving a large piece of 1 to 600 bytes; otherwise 1 to 9
            // bytes.
            return std::min(left, pick(rng_) == 0 ? large(rng_) : small(rng_));
        }
        // With size 5 and 12 bytes left this gives 5, then 5, then 2. Size 0 hands over everything
        // left.
        return c_.size == 0 ? left : std::min(left, c_.size);
    }

private:
    Chunking c_;
    std::mt19937 rng_;
};

// Decodes frames from `bytes` until one fails or the stream ends (which
// between frames is the "header read failed - early eof" report).
struct Stream {
    // Messages in the order the decoder completed them.
    std::vector<TaggedServerMessage> messages;
    // Set either by a decoder error or by end_of_stream once every byte has been fed.
    std::optional<ErrorReport> error;
    std::size_t consumed = 0;  // bytes the decoder took
    std::vector<std::size_t> ends;  // stream position after each message
};

// Drives one FrameDecoder over a whole stream. Each piece is fed repeatedly until the decoder has
// taken all of it, because one piece may finish a frame and start the next. A completed message
// must be taken before feeding resumes.
Stream decode_all(const Bytes& bytes, Chunking chunking, std::size_t max_frames = 100) {
    FrameDecoder decoder;
    Pieces pieces(chunking);
    Stream s;
    const std::span<const std::byte> all(bytes);
    std::size_t pos = 0;
    std::size_t end = 0;  // of the piece being fed
    // decode_one passes 1, so the loop stops after the first message and the bytes behind it are
    // left unfed.
    while (s.messages.size() < max_frames) {
        // The current piece is used up, so cut the next one from the remaining bytes.
        if (pos == end) {
            if (pos == all.size()) {
                s.error = decoder.end_of_stream();
                break;
            }
            end = pos + pieces.next(all.size() - pos);
        }
        // feed receives only the unconsumed tail of the current piece, so a piece that spans two
        // frames is offered again after take_message.
        const auto p = decoder.feed(all.subspan(pos, end - pos));
        // The decoder must never report taking more bytes than it was given.
        EXPECT_LE(p.consumed, end - pos);
        pos += p.consumed;
        // On Done the decoder may have stopped mid-piece; the rest of the piece is fed on the next
        // turn.
        if (p.status == FrameDecoder::Status::Done) {
            s.messages.push_back(decoder.take_message());
            s.ends.push_back(pos);
        } else if (p.status == FrameDecoder::Status::Error) {
            s.error = decoder.take_error();
            break;
        } else {
            // On NeedMore the decoder is expected to have buffered or parsed the entire piece.
            // Leaving bytes behind would stall this loop.
            EXPECT_EQ(pos, end) << "a decoder that needs more must take the whole piece";
            pos = end;
        }
    }
    // Tests compare this with header sizes to check how far the decoder read.
    s.consumed = pos;
    return s;
}

// Decodes the first frame as a Result: the message, or the report from an error or early end of
// stream.
Decoded decode_one(const Bytes& bytes, Chunking chunking) {
    auto s = decode_all(bytes, chunking, 1);
    // Reached also when the stream ends before any message, through end_of_stream.
    if (s.error) return kova::fail(std::move(*s.error));
    return std::move(s.messages.front());
}

// A body of a single byte whose field records the default end-of-file report.
Builder one_byte(std::uint8_t b) {
    Builder body;
    body.u8(b);
    return body;
}

// Every decoding test runs in each of these cuttings of its stream.
class Decode : public ::testing::TestWithParam<Chunking> {
protected:
    // The cutting for the current instance; every helper call in a test uses it, so all decodes in
    // one instance cut the same way.
    Chunking chunk() const { return GetParam(); }
};

// Seven cuttings: the whole stream, single bytes, fixed 5 and 4096 and three seeded random ones.
// Instances are named after the Chunking name, as in Chunks/Decode.OneByteBodies/bytewise.
INSTANTIATE_TEST_SUITE_P(Chunks, Decode,
                         ::testing::Values(Chunking{"whole", 0, 0}, Chunking{"bytewise", 1, 0}, Chunking{"by5", 5, 0},
                                           Chunking{"by4096", 4096, 0}, Chunking{"random1", 0, 1},
                                           Chunking{"random2", 0, 2}, Chunking{"random3", 0, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Single-byte frames: which byte each opcode accepts, and how a result frame with a length of 0 or
// 1 becomes a cancel result.
TEST_P(Decode, OneByteBodies) {
    using K = ServerMessage::Kind;
    struct Case {
        const char* name;
        std::uint32_t op;
        std::uint8_t byte;
        std::optional<std::uint32_t> length;
        // Empty means the frame is expected to fail with `error`.
        std::optional<K> kind;  // none: fails
        const char* error;
        // For result frames the byte 7 yields true and 0 yields false, so a nonzero byte other
        // than 1 counts as set.
        bool cancel_flag = false;
    };
    const Case cases[] = {
        {"error", opcode::kError, 0, {}, K::Error, nullptr},
        {"error wrong byte", opcode::kError, 1, {}, {}, "invalid error body"},
        {"challenge", opcode::kAuthChallenge, 1, {}, K::AuthChallenge, nullptr},
        {"challenge wrong byte", opcode::kAuthChallenge, 0, {}, {}, "invalid auth_challenge body"},
        {"success", opcode::kAuthSuccess, 1, {}, K::AuthSuccess, nullptr},
        {"success wrong byte", opcode::kAuthSuccess, 2, {}, {}, "invalid auth_success body"},
        {"pong", opcode::kPong, 1, {}, K::Pong, nullptr},
        {"pong wrong byte", opcode::kPong, 2, {}, {}, "invalid pong body"},
        {"pong length 0", opcode::kPong, 1, 0u, K::Pong, nullptr},
        {"cancel true", opcode::kResult, 7, 1u, K::CancelResult, nullptr, true},
        {"cancel false, length 0", opcode::kResult, 0, 0u, K::CancelResult, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Tag 42 and the case's length go in the header; with no length the header announces the
        // body size of 1.
        const auto frame = Builder::frame(c.op, 42, one_byte(c.byte), c.length);
        auto d = decode_one(frame.bytes(), chunk());
        if (c.kind) {
            ASSERT_TRUE(d) << d.error().listing();
            EXPECT_EQ(d->message.kind, *c.kind);
            // Checks the tag is carried through on success as well as the kind.
            EXPECT_TRUE(d->tag == 42);
            EXPECT_EQ(d->message.cancel_flag, c.cancel_flag);
        } else {
            ASSERT_FALSE(d);
            EXPECT_EQ(d.error().text(), c.error);
            // A wrong body byte gives a one-frame report, while a body cut short gives two frames
            // (see MissingBodyByte).
            EXPECT_EQ(d.error().frames().size(), 1u);
        }
    }
}

// Version 7 and a tag using both 64-bit halves still decode as a pong.
TEST_P(Decode, HeaderFieldsAndVersion) {
    Bytes bytes = Builder::frame(opcode::kPong, kova::make_u128(2, 1), one_byte(1), {}, 7).bytes();
    // These checks pin the encoded layout: the tag's low half starts at offset 6 and its high half
    // at 14, least significant byte first.
    ASSERT_EQ(bytes[6], std::byte{1});
    ASSERT_EQ(bytes[14], std::byte{2});
    auto d = decode_one(bytes, chunk());
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->tag == kova::make_u128(2, 1));  // 2 * 2^64 + 1
    EXPECT_EQ(d->message.kind, ServerMessage::Kind::Pong);
}

// The header promises a body that never arrives. The report nests the opcode's body context around
// the end-of-file frame, giving 2 frames.
TEST_P(Decode, MissingBodyByte) {
    struct Case {
        std::uint32_t op;
        std::uint32_t length;
        const char* text;
    };
    const Case cases[] = {
        {opcode::kPong, 1, "invalid pong body - unexpected end of file"},
        {opcode::kError, 1, "invalid error body - unexpected end of file"},
        {opcode::kResult, 1, "invalid result body - unexpected end of file"},
        {opcode::kResult, 4, "invalid result body - unexpected end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto d = decode_one(Builder::frame(c.op, 1, Builder{}, c.length).bytes(), chunk());
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().text(), c.text);
        EXPECT_EQ(d.error().frames().size(), 2u);
    }
}

// Opcodes the server may not send, including 0 and values 14 and 0x10000, fail straight after the
// header. The valid pong behind it is never touched.
TEST_P(Decode, ClientOpcodeFromServerConsumesNothingAfterHeader) {
    for (std::uint32_t op : {opcode::kAuth, opcode::kQuery, opcode::kPing, 0u, 14u, 0x10000u}) {
        SCOPED_TRACE(op);
        Builder stream = Builder::frame(op, 1, one_byte(1));
        stream.append(Builder::frame(opcode::kPong, 2, one_byte(1)));
        auto s = decode_all(stream.bytes(), chunk(), 1);
        ASSERT_TRUE(s.error);
        EXPECT_EQ(s.error->text(), "invalid opcode: " + std::to_string(op));
        EXPECT_EQ(s.error->frames().size(), 1u);
        // Exactly one header is consumed: the decoder does not skip the announced body to
        // resynchronise.
        EXPECT_EQ(s.consumed, FrameHeader::kSize);
    }
}

TEST_P(Decode, TrailingBytesAreDrainedAndTheNextFrameFollows) {
    std::vector<std::string> warnings;
    // The hook captures `warnings` by reference, so it is reset on the line after decoding, before
    // any ASSERT can leave the function with the hook installed.
    kova::log::install_for_tests(kova::log::Level::Warn, [&](kova::log::Level, std::string_view target,
                                                              std::string_view msg) {
        warnings.push_back(std::string(target) + "|" + std::string(msg));
    });
    Builder pong = one_byte(1);
    // The length of 3 covers these two extra bytes, so they must be drained rather than read as
    // the next header.
    pong.u8(0xAA).u8(0xBB);  // two bytes the reader does not understand
    Builder stream = Builder::frame(opcode::kPong, 1, pong, 3u);
    // Length 0, yet the pong's one byte is still read, which is why this frame ends at 2h + 4.
    stream.append(Builder::frame(opcode::kPong, 2, one_byte(1), 0u));  // length 0: nothing to drain
    stream.append(Builder::frame(opcode::kAuthSuccess, 3, one_byte(1)));
    auto s = decode_all(stream.bytes(), chunk());
    kova::log::reset_for_tests();

    ASSERT_EQ(s.messages.size(), 3u);
    // Each frame takes its own bytes and no more: pong, 1 + 2 drained; pong, 1
    // byte read although its length says 0; auth_success, 1.
    const std::size_t h = FrameHeader::kSize;
    EXPECT_EQ(s.ends, (std::vector<std::size_t>{h + 3, 2 * h + 4, 3 * h + 5}));
    EXPECT_TRUE(s.messages[1].tag == 2);
    EXPECT_EQ(s.messages[2].message.kind, ServerMessage::Kind::AuthSuccess);
    EXPECT_TRUE(s.messages[2].tag == 3);
    // Only the first frame has bytes left over, so exactly one warning is logged, with the count
    // 2.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "brindlume_types::proto::v1|Draining unknown trailing message bytes: 2");
    // After three whole frames the stream ends between frames, which is reported as an early end
    // in the header.
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->text(), "header read failed - early eof");
}

// Announcing 10 body bytes but sending only 2 makes the drain hit end of stream.
TEST_P(Decode, EndOfStreamWhileDraining) {
    Builder pong = one_byte(1);
    pong.u8(0);
    auto d = decode_one(Builder::frame(opcode::kPong, 1, pong, 10u).bytes(), chunk());
    ASSERT_FALSE(d);
    // Unlike a missing body byte, the drain report has one frame, with no body context around it.
    EXPECT_EQ(d.error().text(), "raw read failed");
    EXPECT_EQ(d.error().frames().size(), 1u);
}

// Builders for result payloads.
struct Col {
    // Column name, written as a length-prefixed string.
    std::string name;
    // Wire type id; the tests use ids that render as i32, i64, text and u8, and ids 11, 33, 102
    // and 0xFFFFFFFF are rejected.
    std::uint32_t type;
    // One byte; 1 shows as a trailing ? in the type text.
    std::uint8_t nullable;
};

// Writes one result item in wire order: i32 code, message, column count and columns, part count
// with length-prefixed parts, then guid, name and the u64 exec time. Each field is recorded in the
// Builder for the end-of-stream cuts.
void item(Builder& b, std::int32_t code, std::string_view message, const std::vector<Col>& cols,
          const std::vector<Bytes>& parts, std::string_view guid, std::string_view name, std::uint64_t exec_time) {
    b.i32(code).str(message).u32(static_cast<std::uint32_t>(cols.size()));
    for (const auto& c : cols) b.str(c.name).u32(c.type).u8(c.nullable);
    b.u32(static_cast<std::uint32_t>(parts.size()));
    for (const auto& p : parts) b.u32(static_cast<std::uint32_t>(p.size())).raw(p);
    b.str(guid).str(name).u64(exec_time);
}

// Starts a result body with its item count. The count field records its own end-of-stream text,
// because a cut there fails in the body context rather than as a plain read.
Builder result_body(std::uint32_t count) {
    Builder b;
    b.u32(count, "invalid result body - unexpected end of file");
    return b;
}

// Little-endian bytes of `v`, shifted as unsigned so that -2 gives FE FF FF FF.
Bytes le_i32(std::int32_t v) {
    Bytes out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>(static_cast<std::uint32_t>(v) >> (8 * i)));
    return out;
}

// std::get throws bad_variant_access if the item holds a QueryError instead of rows.
const rows::Rows& rows_of(const ResultItem& it) { return *std::get<std::shared_ptr<const rows::Rows>>(it); }

// A count of 0 is a valid query result with no items, distinct from a cancel result.
TEST_P(Decode, EmptyResultList) {
    auto d = decode_one(Builder::frame(opcode::kResult, 9, result_body(0)).bytes(), chunk());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->message.kind, ServerMessage::Kind::QueryResult);
    EXPECT_TRUE(d->message.results.empty());
    EXPECT_STREQ(d->message.name(), "result");
}

// A success item and a failing item in one frame come back in the order they were sent.
TEST_P(Decode, SuccessAndFailureItemsInWireOrder) {
    Builder body = result_body(2);
    // Two 4-byte rows: 1 and -2.
    Bytes rows_bytes = le_i32(1);
    const auto more = le_i32(-2);
    rows_bytes.insert(rows_bytes.end(), more.begin(), more.end());
    // The message of a code-0 item does not appear anywhere in the rows checked below.
    item(body, 0, "ignored", {{"n", 5, 0}}, {rows_bytes}, "00000000000004d2", "q1", 17);
    item(body, 1000, "no such column", {{"a", 100, 1}, {"b", 7, 0}}, {}, "abc", "q2", 99);
    auto d = decode_one(Builder::frame(opcode::kResult, 5, body).bytes(), chunk());
    ASSERT_TRUE(d) << d.error().listing();
    ASSERT_EQ(d->message.results.size(), 2u);

    const rows::Rows& r = rows_of(d->message.results[0]);
    // The text form is name@4 followed by the columns; type id 5 renders as i32.
    EXPECT_EQ(r.rtype().text(), "q1@4(n i32)");
    // 8 bytes of an i32 column make 2 rows.
    EXPECT_EQ(r.num_rows(), 2u);
    EXPECT_EQ(r.max_part_size(), 4294967295u);
    ASSERT_TRUE(r.metadata());
    // Guid and exec time are kept as metadata with their wire values, with the guid string
    // unchanged.
    EXPECT_EQ(r.metadata()->text(), "Metadata({\"exec_time\": Uint(17), \"guid\": Str(\"00000000000004d2\")})");
    EXPECT_EQ(r.buffers().at(0).row_data, rows_bytes);

    // Code 1000 becomes a QueryError, and its text includes the message, as in the code table of
    // the error tests.
    const auto& err = std::get<QueryError>(d->message.results[1]);
    EXPECT_EQ(err.text(), "Compilation error: Planner error: no such column");
}

// `count` parts of the lengths 0, 7, 14, ... (mod 70): rows on both sides of
// the fixed-size copy of small rows, and more of them than the first
// reservation of row offsets, so the buffers fill up in the middle of a piece.
std::vector<Bytes> many_parts(std::size_t count) {
    // For count 20000 this gives lengths 0, 7, ..., 63, repeating 2000 times, each filled with the
    // low byte of its index.
    std::vector<Bytes> parts;
    for (std::size_t i = 0; i < count; ++i) parts.emplace_back((i * 7) % 70, static_cast<std::byte>(i));
    return parts;
}

std::size_t total_size(const std::vector<Bytes>& parts) {
    std::size_t n = 0;
    for (const auto& p : parts) n += p.size();
    return n;
}

// For each case one item is decoded and checked: rows land in a single buffer, part bytes end up
// back to back, and any offsets point at each part's start.
TEST_P(Decode, ResultShapes) {
    const auto many = many_parts(20000);
    struct Case {
        const char* name;
        std::vector<Col> cols;
        std::vector<Bytes> parts;
        const char* rtype;
        std::size_t rows;
        std::size_t buffer_bytes;
    };
    // 29000 bytes of type id 2 make 7250 rows, so each row there is 4 bytes. The part lengths
    // 20000 and 9000 are not multiples of 4 individually mattering only in total.
    const Case cases[] = {
        {"no parts", {{"id", 7, 0}, {"label", 100, 1}}, {}, "res@4(id i64, label text?)", 0, 0},
        {"no columns", {}, {}, "res@4()", 0, 0},
        {"empty part of a varlen type", {{"t", 100, 0}}, {Bytes{}}, "res@4(t text)", 1, 0},
        {"parts bigger than the read buffer",
         {{"v", 2, 0}},
         {Bytes(20000, std::byte{7}), Bytes(9000, std::byte{8}), Bytes{}},
         "res@4(v u8)",
         29000 / 4,
         29000},
        {"many small rows of a varlen type", {{"t", 100, 0}}, many, "res@4(t text)", many.size(), total_size(many)},
        {"many small parts of a fixed-size type",
         {{"v", 2, 0}},
         std::vector<Bytes>(5000, Bytes{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}}),
         "res@4(v u8)",
         5000,
         5000 * 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Builder body = result_body(1);
        item(body, 0, "", c.cols, c.parts, "", "res", 0);
        auto d = decode_one(Builder::frame(opcode::kResult, 1, body).bytes(), chunk());
        ASSERT_TRUE(d) << d.error().listing();
        const rows::Rows& r = rows_of(d->message.results.at(0));
        EXPECT_EQ(r.rtype().text(), c.rtype);
        EXPECT_EQ(r.num_rows(), c.rows);
        ASSERT_EQ(r.buffers().size(), 1u);
        EXPECT_EQ(r.buffers()[0].row_data.size(), c.buffer_bytes);
        const auto& offs = r.buffers()[0].row_offs;
        // row_offs may be absent; when present it has one entry per part, including empty parts.
        if (offs) ASSERT_EQ(offs->size(), c.parts.size());
        std::size_t at = 0;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            const auto& p = c.parts[i];
            // Parts are copied contiguously in wire order, so part i starts where the previous
            // ones end.
            ASSERT_TRUE(std::equal(p.begin(), p.end(), r.buffers()[0].row_data.begin() + static_cast<long>(at)));
            if (offs) ASSERT_EQ((*offs)[i], at) << "row " << i;
            at += p.size();
        }
        // Metadata is present even with an empty guid and an exec time of 0.
        ASSERT_TRUE(r.metadata());
        EXPECT_EQ(r.metadata()->text(), "Metadata({\"exec_time\": Uint(0), \"guid\": Str(\"\")})");
    }
}

// A result frame cut after every one of its bytes fails with the report
// that the field it was cut in names.
TEST_P(Decode, EndOfStreamAtEveryFieldPosition) {
    // Two items that cover varlen and fixed columns, an empty part and an error item, so that
    // every kind of field is cut at least once.
    Builder body = result_body(2);
    item(body, 0, "m", {{"id", 5, 0}, {"s", 100, 1}}, {le_i32(3), Bytes{}}, "g", "rec", 5);
    item(body, 2200, "boom", {{"x", 1, 0}}, {}, "", "", 1);
    const Builder frame = Builder::frame(opcode::kResult, 1, body);
    // The uncut frame must decode; otherwise every cut below would fail for the wrong reason.
    ASSERT_TRUE(decode_one(frame.bytes(), chunk()));

    std::size_t checked = 0;
    for (const auto& f : frame.fields()) {
        // Cutting at f.begin drops the field entirely; the report must still name that field,
        // because the decoder is waiting for its first byte.
        for (std::size_t cut = f.begin; cut < f.end; ++cut) {
            const Bytes cut_bytes(frame.bytes().begin(), frame.bytes().begin() + static_cast<long>(cut));
            auto d = decode_one(cut_bytes, chunk());
            ASSERT_FALSE(d) << "cut at " << cut;
            ASSERT_EQ(d.error().text(), f.eof_text) << "cut at " << cut;
            ++checked;
        }
    }
    // Every byte lies in exactly one recorded field, and empty strings record empty fields that
    // add no cuts. So the cut count equals the frame size, which proves the loops covered every
    // position.
    EXPECT_EQ(checked, frame.size());
}

// Bodies that arrive in full but carry invalid content; each must fail with a report naming the
// cause.
TEST_P(Decode, MalformedResults) {
    struct Case {
        std::string name;
        Builder body;
        std::string text;
    };
    std::vector<Case> cases;
    {
        Builder b = result_body(1);
        item(b, 0, "\xFF\xFE", {}, {}, "", "", 0);
        cases.push_back({"message not UTF-8", b, "invalid UTF8 bytes - invalid utf-8 sequence of 1 bytes from index 0"});
    }
    {
        Builder b = result_body(1);
        item(b, 0, "", {{"c\xC3", 1, 0}}, {}, "", "", 0);
        cases.push_back({"column name cut inside a character", b,
                         "invalid UTF8 bytes - incomplete utf-8 byte sequence from index 1"});
    }
    // These ids are rejected as unknown even though the numbers themselves fit.
    for (std::uint32_t id : {11u, 33u, 102u, 0xFFFFFFFFu}) {
        Builder b = result_body(1);
        item(b, 0, "", {{"c", id, 0}}, {}, "", "", 0);
        cases.push_back({"type id " + std::to_string(id), b, "invalid result body - unknown type id: " + std::to_string(id)});
    }
    {
        Builder b = result_body(1);
        // 1025 columns are announced but none are written; the limit of 1024 is checked before any
        // column is read.
        b.i32(0).str("").u32(1025);
        cases.push_back({"too many columns", b, "invalid result body - too many columns: 1025 (at most 1024)"});
    }
    {
        Builder b = result_body(1);
        // An error code with a part count of 2 is rejected when the count is read.
        item(b, 1000, "x", {}, {Bytes{std::byte{1}}, Bytes{}}, "", "", 0);
        cases.push_back({"error item with parts", b, "invalid result body - error result 1000 announces 2 row parts"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decode_one(Builder::frame(opcode::kResult, 1, c.body).bytes(), chunk());
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().text(), c.text);
    }
}

// A bad guid string fails with a FramingError as the report's current (outermost) context, not
// wrapped in a body context.
TEST_P(Decode, FirstUtf8FailureIsTheOutermostContext) {
    Builder b = result_body(1);
    item(b, 0, "", {}, {}, "\xFF\xFE", "", 0);
    auto d = decode_one(Builder::frame(opcode::kResult, 1, b).bytes(), chunk());
    ASSERT_FALSE(d);
    ASSERT_NE(d.error().current_if<FramingError>(), nullptr);
    EXPECT_EQ(d.error().current_as<FramingError>().kind, FramingError::Kind::InvalidUtf8);
}

// Lengths the server announces but never sends allocate nothing near their size.
TEST_P(Decode, AnnouncedSizesAreNotAllocated) {
    // Every frame announces a length of 0xFFFFFFFF and sends far less, so a decoder that reserves
    // announced sizes up front would allocate gigabytes before hitting the end.
    struct Case {
        const char* name;
        std::uint32_t op;
        Builder body;
        const char* text;
    };
    std::vector<Case> cases;
    {
        Builder b = result_body(1);
        b.i32(0).u32(0xFFFFFFF0u).raw("only a few bytes");
        cases.push_back({"string", opcode::kResult, b, "raw read failed - early eof"});
    }
    {
        Builder b = result_body(1);
        b.i32(0).str("").u32(1).str("c").u32(101).u8(0).u32(1).u32(0xFFFFFFF0u).raw("a few row bytes");
        cases.push_back({"part", opcode::kResult, b, "raw read failed - early eof"});
    }
    cases.push_back({"item count", opcode::kResult, result_body(0xFFFFFFFFu), "raw read failed - unexpected end of file"});
    {
        Builder b = result_body(1);
        // 1024 is within the column limit, so the failure comes from the missing columns, not the
        // limit check.
        b.i32(0).str("").u32(1024);
        cases.push_back({"column count", opcode::kResult, b, "raw read failed - unexpected end of file"});
    }
    {
        Builder b = result_body(1);
        b.i32(0).str("").u32(1).str("c").u32(100).u8(0).u32(0xFFFFFFFFu);
        cases.push_back({"part count", opcode::kResult, b, "raw read failed - unexpected end of file"});
    }
    // An error frame with a valid body byte leaves almost 4 GiB to drain, which must not be
    // buffered.
    cases.push_back({"drain", opcode::kError, one_byte(0), "raw read failed"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = Builder::frame(c.op, 1, c.body, 0xFFFFFFFFu).bytes();
        // Only allocations made during this decode are measured.
        testing::start_alloc_tracking();
        auto d = decode_one(bytes, chunk());
        const std::size_t largest = testing::stop_alloc_tracking();
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().text(), c.text);
        // 256 KiB is far below every announced size yet leaves room for the decoder's normal
        // buffers.
        EXPECT_LT(largest, 256u * 1024u) << "largest allocation";
    }
}

// An honest frame's rows take one buffer of their size, however the stream
// is cut: growth stops at what the frame announces (the part lengths and the
// trailer in the last piece do not double it).
TEST_P(Decode, RowBufferIsSizedFromTheFrame) {
    // 20000 parts of 40 bytes give 800000 row bytes.
    const std::vector<Bytes> parts(20000, Bytes(40, std::byte{3}));
    const std::size_t row_bytes = total_size(parts);
    Builder body = result_body(1);
    item(body, 0, "", {{"t", 100, 0}}, parts, "0000000000000001", "res", 0);
    const Bytes bytes = Builder::frame(opcode::kResult, 1, body).bytes();
    testing::start_alloc_tracking();
    auto d = decode_one(bytes, chunk());
    const std::size_t largest = testing::stop_alloc_tracking();
    ASSERT_TRUE(d) << d.error().listing();
    EXPECT_EQ(rows_of(d->message.results.at(0)).buffers().at(0).row_data.size(), row_bytes);
    // The largest allocation may exceed the rows by at most 1024 bytes, so the buffer was not
    // doubled while growing.
    EXPECT_LE(largest, row_bytes + 1024) << "largest allocation";
}

// An allocation that fails while a frame's bytes arrive ends the frame
// with a report instead of an exception.
TEST_P(Decode, AllocationFailuresBecomeReports) {
    // 102400 bytes, above the 64 KiB refusal threshold set below.
    const Bytes big(100 * 1024, std::byte{'a'});
    struct Case {
        const char* name;
        Builder body;
    };
    std::vector<Case> cases;
    {
        Builder b = result_body(1);
        item(b, 0, std::string(big.size(), 'a'), {}, {}, "", "", 0);
        cases.push_back({"message text", b});
    }
    {
        Builder b = result_body(1);
        item(b, 0, "", {{"v", 2, 0}}, {big}, "", "", 0);
        cases.push_back({"row part", b});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = Builder::frame(opcode::kResult, 1, c.body).bytes();
        // Only allocations above 64 KiB are refused, so small buffers keep working and only the
        // 100 KiB text or part fails.
        testing::refuse_allocations_over(64 * 1024);
        auto d = decode_one(bytes, chunk());
        // 0 lifts the refusal before any assertion can exit the loop.
        testing::refuse_allocations_over(0);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().text(), "raw read failed - out of memory while reading a frame");
        EXPECT_EQ(d.error().frames().size(), 2u);
        // The same bytes decode once allocation is allowed again, which ties the failure to the
        // refused allocation.
        ASSERT_TRUE(decode_one(bytes, chunk()));
    }
}

// Not parameterised: checks feed on an empty piece, and that a finished message blocks further
// input until taken.
TEST(FrameDecoder, EmptyPiecesAndFeedsAfterTheEnd) {
    FrameDecoder decoder;
    // An empty piece is valid input and only asks for more.
    auto p = decoder.feed({});
    EXPECT_EQ(p.consumed, 0u);
    EXPECT_EQ(p.status, FrameDecoder::Status::NeedMore);

    Builder stream = Builder::frame(opcode::kPong, 1, one_byte(1));
    stream.append(Builder::frame(opcode::kPong, 2, one_byte(1)));
    const std::span<const std::byte> all(stream.bytes());
    p = decoder.feed(all);
    ASSERT_EQ(p.status, FrameDecoder::Status::Done);
    // Given two frames at once, the decoder stops at the end of the first, 1 byte after its
    // header.
    EXPECT_EQ(p.consumed, FrameHeader::kSize + 1);
    // Until the message is taken, the decoder takes nothing more.
    EXPECT_EQ(decoder.feed(all.subspan(p.consumed)).consumed, 0u);
    EXPECT_TRUE(decoder.take_message().tag == 1);
    // After take_message, feeding from the second frame's first byte yields it.
    p = decoder.feed(all.subspan(FrameHeader::kSize + 1));
    ASSERT_EQ(p.status, FrameDecoder::Status::Done);
    EXPECT_TRUE(decoder.take_message().tag == 2);
}

}  // namespace
}  // namespace kova::wire

namespace kova::wire {
namespace {

// The rows of `r` as byte strings, in order.
std::vector<Bytes> rows_in(const rows::Rows& r) {
    // Each row from a RowCursor is copied into its own byte string.
    std::vector<Bytes> out;
    rows::RowCursor cur(r);
    while (auto row = cur.next()) out.emplace_back(row->begin(), row->end());
    return out;
}

// The result of stream_one: row chunks taken during the frame, the final message and the
// high-water mark of held bytes.
struct Streamed {
    std::vector<std::shared_ptr<const rows::Rows>> chunks;
    std::optional<TaggedServerMessage> message;
    std::size_t most_held = 0;  // the largest held_row_bytes seen
};

// Feeds `bytes` in the pieces of `chunking`, taking the whole rows out after
// every piece once they hold `min_ready` bytes.
Streamed stream_one(const Bytes& bytes, Chunking chunking, std::size_t min_ready) {
    // Like decode_all but for one frame, taking whole rows out between pieces.
    FrameDecoder decoder;
    Pieces pieces(chunking);
    Streamed s;
    const std::span<const std::byte> all(bytes);
    std::size_t pos = 0;
    // Stops at the first message; the bytes after it are never fed.
    while (pos < all.size() && !s.message) {
        const std::size_t n = pieces.next(all.size() - pos);
        const auto p = decoder.feed(all.subspan(pos, n));
        pos += p.consumed;
        // The report is taken only if the expectation fails, because gtest evaluates the streamed
        // text only on failure.
        EXPECT_NE(p.status, FrameDecoder::Status::Error) << decoder.take_error().listing();
        if (p.status == FrameDecoder::Status::Error) break;
        // Sampled after each feed and before rows are taken, so it counts everything the piece
        // added.
        s.most_held = std::max(s.most_held, decoder.held_row_bytes());
        EXPECT_LE(decoder.ready_row_bytes(), decoder.held_row_bytes());
        // With 1, rows are taken after every piece that finished one; with 4096, several pieces
        // accumulate first.
        if (decoder.ready_row_bytes() >= min_ready) {
            auto chunk = decoder.take_rows();
            EXPECT_TRUE(chunk);
            if (chunk) s.chunks.push_back(std::move(chunk));
            EXPECT_EQ(decoder.ready_row_bytes(), 0u);
        }
        // Rows are taken before the message, so the final message holds only the rows not yet
        // taken out.
        if (p.status == FrameDecoder::Status::Done) s.message = decoder.take_message();
    }
    return s;
}

// Whole rows taken out while the frame arrives, then the rest with the
// trailer, give the rows of the frame decoded at once, in order; no chunk
// holds a piece of a row, whatever the cutting of the stream.
TEST_P(Decode, StreamedRowsAreTheBufferedRows) {
    // 3000 varlen parts of 0 to 63 bytes.
    const auto many = many_parts(3000);
    // 3998 bytes are 999 whole 4-byte rows plus 2 bytes; the following 2-byte part completes row
    // 1000, and the 8-byte part adds 2 more.
    Bytes odd(4 * 999 + 2, std::byte{5});  // a part that ends inside a row: its bytes go with the next part's
    struct Case {
        const char* name;
        std::vector<Col> cols;
        std::vector<Bytes> parts;
    };
    const Case cases[] = {
        {"one row per part (varlen)", {{"t", 100, 0}}, many},
        {"large rows of a varlen type", {{"t", 100, 0}}, {Bytes(9000, std::byte{1}), Bytes{}, Bytes(5000, std::byte{2})}},
        {"fixed-size rows in large parts", {{"v", 2, 0}},
         {Bytes(4 * 5000, std::byte{3}), Bytes(4 * 7, std::byte{4}), Bytes(4 * 3000, std::byte{6})}},
        {"fixed-size part ending inside a row", {{"v", 2, 0}}, {odd, Bytes(2, std::byte{9}), Bytes(8, std::byte{7})}},
        {"no rows", {{"v", 2, 0}}, {}},
    };
    // Two take thresholds run against every case, each under this instance's cutting.
    for (const std::size_t min_ready : {std::size_t{1}, std::size_t{4096}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", min_ready " + std::to_string(min_ready));
            Builder body = result_body(1);
            item(body, 0, "", c.cols, c.parts, "00000000000000ab", "res", 12);
            const Bytes frame = Builder::frame(opcode::kResult, 3, body).bytes();
            // The reference is the same frame decoded in one piece, without streaming.
            auto whole = decode_one(frame, Chunking{"whole", 0, 0});
            ASSERT_TRUE(whole);
            const auto expected = rows_in(rows_of(whole->message.results.at(0)));

            Streamed s = stream_one(frame, chunk(), min_ready);
            ASSERT_TRUE(s.message);
            ASSERT_EQ(s.message->message.results.size(), 1u);
            const rows::Rows& rest = rows_of(s.message->message.results[0]);
            EXPECT_EQ(rest.rtype().text(), rows_of(whole->message.results[0]).rtype().text());
            ASSERT_TRUE(rest.metadata());
            EXPECT_EQ(rest.metadata()->text(), "Metadata({\"exec_time\": Uint(12), \"guid\": Str(\"00000000000000ab\")})");

            std::vector<Bytes> got;
            for (const auto& chunk : s.chunks) {
                // take_rows is only called with ready bytes, so no chunk may be empty.
                EXPECT_GT(chunk->num_rows(), 0u);
                EXPECT_EQ(chunk->rtype().columns().size(), c.cols.size());
                for (const auto& b : chunk->buffers()) {
                    // A fixed-size buffer without offsets must hold whole rows only; a remainder
                    // would mean a row split across chunks.
                    if (b.row_size != 0 && !b.row_offs) {
                        EXPECT_EQ(b.row_data.size() % b.row_size, 0u);
                    }
                }
                auto rows = rows_in(*chunk);
                got.insert(got.end(), rows.begin(), rows.end());
            }
            auto rows = rows_in(rest);
            got.insert(got.end(), rows.begin(), rows.end());
            // The chunks followed by the rest must match the reference row for row, in order.
            EXPECT_EQ(got, expected);
        }
    }
}

// Taking rows out keeps what the decoder holds to what arrived since the
// last take, plus one row still arriving.
TEST(FrameDecoderStreaming, HeldBytesStayBoundedByWhatArrivedSinceTheLastTake) {
    Builder body = result_body(1);
    // One part of 1000000 bytes: 250000 rows of 4 bytes, arriving in 4096-byte pieces.
    item(body, 0, "", {{"v", 2, 0}}, {Bytes(4 * 250000, std::byte{1})}, "", "res", 0);
    const Bytes frame = Builder::frame(opcode::kResult, 3, body).bytes();
    Streamed s = stream_one(frame, Chunking{"by4096", 4096, 0}, 1);
    ASSERT_TRUE(s.message);
    // At most one piece plus one 4-byte row may be held at a time: 4096 + 4.
    EXPECT_LE(s.most_held, 4096u + 4u);
    // 1000000 bytes in 4096-byte pieces is about 245 pieces, so most pieces must produce a chunk.
    EXPECT_GT(s.chunks.size(), 200u);
}

// Only the first result item is split; an error item or a later item ends
// in the message as it would without streaming.
TEST(FrameDecoderStreaming, LaterItemsAndErrorItemsAreNotSplit) {
    Builder body = result_body(2);
    item(body, 0, "", {{"v", 2, 0}}, {Bytes(400, std::byte{1})}, "", "a", 0);
    item(body, 0, "", {{"v", 2, 0}}, {Bytes(800, std::byte{2})}, "", "b", 0);
    const Bytes frame = Builder::frame(opcode::kResult, 3, body).bytes();
    Streamed s = stream_one(frame, Chunking{"by5", 5, 0}, 1);
    ASSERT_TRUE(s.message);
    std::size_t streamed = 0;
    for (const auto& chunk : s.chunks) streamed += chunk->num_rows();
    // 400 bytes of 4-byte rows are 100 rows, split between the streamed chunks and the first item.
    EXPECT_EQ(streamed + rows_of(s.message->message.results.at(0)).num_rows(), 100u);
    // The second item's 800 bytes, 200 rows, all stay in the message.
    EXPECT_EQ(rows_of(s.message->message.results.at(1)).num_rows(), 200u);

    Builder failed = result_body(1);
    item(failed, 1000, "no such column", {}, {}, "", "", 0);
    // Fed a byte at a time, a failing item still gives no chunks, only a QueryError in the
    // message.
    Streamed e = stream_one(Builder::frame(opcode::kResult, 3, failed).bytes(), Chunking{"bytewise", 1, 0}, 1);
    ASSERT_TRUE(e.message);
    EXPECT_TRUE(e.chunks.empty());
    EXPECT_EQ(std::get<QueryError>(e.message->message.results.at(0)).text(),
              "Compilation error: Planner error: no such column");
}

}  // namespace
}  // namespace kova::wire
