#pragma once
// The decoder of one server frame, without I/O: bytes are pushed in as they
// arrive, in pieces of any size, and it tells how many it took and whether
// the frame is done, failed or needs more. Row parts go straight into the
// result's row buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kova/rows/row_type.hpp"
#include "kova/wire/error_report.hpp"
#include "kova/wire/framing.hpp"
#include "kova/wire/server_message.hpp"

namespace kova::rows {
class Rows;
}

namespace kova::wire {

// The report for an allocation that failed while a frame was read.
ErrorReport allocation_failure(const std::bad_alloc&);
ErrorReport allocation_failure(const std::length_error&);

// The frame's length selects CancelResult or QueryResult and decides how
// many trailing bytes are drained; the body itself is read field by field,
// as its fields say, even past the announced length.
class FrameDecoder {
public:
    enum class Status : std::uint8_t { NeedMore, Done, Error };

    struct Progress {
        std::size_t consumed = 0;  // bytes taken from the front of the piece
        Status status = Status::NeedMore;
    };

    FrameDecoder();
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    // Decodes from `bytes`. NeedMore has taken every byte; Done and Error
    // take only the bytes up to the end of the frame or to the failure.
    // Allocation failures become an Error.
    Progress feed(std::span<const std::byte> bytes);

    Status status() const noexcept;

    // While NeedMore inside a large row part: room in the row buffer for the
    // part's next bytes, to read them straight there (empty otherwise); then
    // commit_direct(n) takes the first n as if fed. Bounded by the part's
    // remaining length and by the growth rule of the row buffers.
    std::span<std::byte> direct_room();
    void commit_direct(std::size_t n);

    // Streaming a result: the rows of the frame's first result item that
    // have arrived whole can be taken out while the frame is still arriving,
    // as Rows of the item's row type (named "record", without metadata; the
    // trailer comes with the rest of the item in the message). A part of a
    // varlen row type is one row; a part of a fixed-size one holds whole rows
    // back to back and is split between them, the bytes of a row still
    // arriving kept for the next take. Items after the first are not split.
    //
    // Row bytes held for the first item, a row still arriving included.
    std::size_t held_row_bytes() const noexcept;
    // Row bytes of the whole rows among them (what take_rows would take).
    std::size_t ready_row_bytes() const noexcept;
    // The whole rows held, or null when there are none.
    std::shared_ptr<const rows::Rows> take_rows();

    // After Done: the frame's message. The decoder then starts a new frame.
    TaggedServerMessage take_message();
    // After Error: the report. The stream must not be read further.
    ErrorReport take_error();

    // While NeedMore: the report for the field the stream ended or failed in.
    ErrorReport end_of_stream() const;
    ErrorReport stream_failed(IoError error) const;

private:
    // What the decoder is reading; each step is one field.
    enum class Step : std::uint8_t {
        Header,
        BodyByte,        // the fixed byte of Error, AuthChallenge, AuthSuccess, Pong
        CancelFlag,
        ResultCount,
        ItemCode,
        MessageLength,
        Message,
        ColumnCount,
        ColumnNameLength,
        ColumnName,
        ColumnType,
        ColumnNullable,
        PartCount,
        PartLength,
        PartBytes,
        GuidLength,
        Guid,
        RecordNameLength,
        RecordName,
        ExecTime,
        Drain,
        Done,
        Failed,
    };

    // Where a field's bytes go.
    enum class Sink : std::uint8_t { Scratch, Text, Part, Discard };
    // End of stream inside a run of bytes reads "early eof", inside a
    // fixed-width integer "unexpected end of file".
    enum class Eof : std::uint8_t { Run, Integer };

    struct Field {
        Sink sink = Sink::Scratch;
        Eof eof = Eof::Run;
        std::uint64_t size = 0;
        std::uint64_t remaining = 0;
        FramingError context = FramingError::RawReadFailed();  // put over I/O failures inside it
    };

    void start_frame();
    std::size_t fill(std::span<const std::byte> bytes);
    std::size_t take_whole_parts(std::span<const std::byte> bytes);
    void grow_rows(std::size_t incoming);
    void complete();
    void complete_header();

    void expect(Step step, Sink sink, Eof eof, std::uint64_t size, FramingError context);
    void expect_int(Step step, std::size_t width, FramingError context = FramingError::RawReadFailed());
    void expect_text(Step step, std::uint32_t length);
    bool take_text(std::string& out);  // false: not UTF-8, and the decoder failed

    void next_item();
    void next_column();
    void next_part();
    void finish_body();
    void finish_item();
    void fail(ErrorReport report);

    template <class T>
    T scratch_int() const noexcept;

    // The row bytes of a row still arriving at the end of the held rows, and
    // whether its part is still open (varlen row types).
    struct Tail {
        std::size_t bytes = 0;
        bool open_part = false;
    };
    bool streaming_item() const noexcept;
    Tail tail() const noexcept;

    Step step_ = Step::Header;
    Field field_;
    std::array<std::byte, FrameHeader::kSize> scratch_{};
    FrameHeader header_;
    std::uint64_t body_consumed_ = 0;
    std::optional<ErrorReport> error_;
    TaggedServerMessage out_;

    // BodyByte: the expected byte and the message name.
    std::uint8_t expected_byte_ = 0;
    const char* body_name_ = "";

    // QueryResult: the item being read.
    std::uint32_t item_count_ = 0;
    std::int32_t code_ = 0;
    std::string text_;
    std::string message_;
    std::uint32_t column_count_ = 0;
    std::vector<rows::ColumnSpec> columns_;
    std::string column_name_;
    std::optional<rows::LogicalType> column_type_;
    std::optional<rows::RowType> rtype_;
    std::uint32_t part_count_ = 0;
    std::uint32_t parts_read_ = 0;
    std::shared_ptr<rows::Rows> rows_;
    std::string guid_;
    std::string record_name_;
};

}  // namespace kova::wire
