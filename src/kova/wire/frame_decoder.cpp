#include "kova/wire/frame_decoder.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#include "kova/rows/rows.hpp"
#include "kova/util/log.hpp"
#include "kova/util/log_targets.hpp"
#include "kova/util/utf8.hpp"
#include "kova/wire/client_message.hpp"

namespace kova::wire {

namespace {

constexpr const char* kLogTarget = kova::log::target::kProto;
// Announced counts and lengths are trusted only this far before the elements arrive.
constexpr std::size_t kMaxReserve = 1024;
constexpr std::size_t kMaxTextReserve = 8192;
// Row buffers grow to what the frame announces, but at most to twice what has
// arrived plus this much, so a false length costs memory only as bytes come.
constexpr std::size_t kRowsGrowth = 64 * 1024;
// Rows up to this size are copied with a fixed-size copy.
constexpr std::size_t kSmallPart = 64;
// A part with at least this much still to come is read straight into its buffer.
constexpr std::size_t kMinDirectRead = 64 * 1024;
// Row buffer pages are faulted in this far ahead of the bytes written to them.
constexpr std::size_t kPrefaultAhead = 256 * 1024;

std::uint32_t load_u32(const std::byte* p) noexcept {
    std::uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

ErrorReport invalid_result(ErrorReport inner, SourceLocation loc = SourceLocation::current()) {
    return std::move(inner).attach(FramingError::InvalidBody("result"), loc);
}

}  // namespace

ErrorReport allocation_failure(const std::bad_alloc&) {
    return ErrorReport::create(PayloadError{"out of memory while reading a frame"}).attach(FramingError::RawReadFailed());
}

ErrorReport allocation_failure(const std::length_error&) {
    return ErrorReport::create(PayloadError{"frame too large for memory"}).attach(FramingError::RawReadFailed());
}

FrameDecoder::FrameDecoder() { start_frame(); }

void FrameDecoder::start_frame() {
    body_consumed_ = 0;
    out_ = TaggedServerMessage{};
    expect(Step::Header, Sink::Scratch, Eof::Run, FrameHeader::kSize, FramingError::HeaderReadFailed());
}

FrameDecoder::Status FrameDecoder::status() const noexcept {
    switch (step_) {
        case Step::Done: return Status::Done;
        case Step::Failed: return Status::Error;
        default: return Status::NeedMore;
    }
}

FrameDecoder::Progress FrameDecoder::feed(std::span<const std::byte> bytes) {
    std::size_t used = 0;
    try {
        while (step_ != Step::Done && step_ != Step::Failed) {
            if (step_ == Step::PartLength && field_.remaining == field_.size) used += take_whole_parts(bytes.subspan(used));
            used += fill(bytes.subspan(used));
            if (field_.remaining != 0) break;  // every byte taken, the field still open
            complete();
        }
    } catch (const std::bad_alloc& e) {
        fail(allocation_failure(e));
    } catch (const std::length_error& e) {
        fail(allocation_failure(e));
    }
    return {used, status()};
}

// Moves the current field's share of `bytes` to where the field goes.
std::size_t FrameDecoder::fill(std::span<const std::byte> bytes) {
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), field_.remaining));
    if (k == 0) return 0;
    switch (field_.sink) {
        case Sink::Scratch:
            std::memcpy(scratch_.data() + (field_.size - field_.remaining), bytes.data(), k);
            break;
        case Sink::Text: text_.append(reinterpret_cast<const char*>(bytes.data()), k); break;
        case Sink::Part:
            grow_rows(k);
            rows_->prefault(kPrefaultAhead);
            std::memcpy(rows_->part_room(k).data(), bytes.data(), k);
            rows_->commit_part(k);
            break;
        case Sink::Discard: break;
    }
    field_.remaining -= k;
    if (step_ != Step::Header) body_consumed_ += k;
    return k;
}

// The common case of many small rows: parts that are here whole, length and
// bytes, go in without a trip through the field machinery, in runs written
// straight into the row buffer's free capacity.
std::size_t FrameDecoder::take_whole_parts(std::span<const std::byte> bytes) {
    if (bytes.size() < 4) return 0;
    grow_rows(bytes.size());
    rows_->prefault(kPrefaultAhead);
    const std::byte* p = bytes.data();
    const std::byte* const end = p + bytes.size();
    const std::size_t limit = rows_->max_part_size();
    while (parts_read_ < part_count_ && end - p >= 4) {
        // A run of parts that fit the current buffer as it is.
        const rows::Rows::PartsRoom room = rows_->parts_room();
        std::byte* dst = room.data;
        std::byte* const dst_end = dst + room.data_left;
        std::uint32_t* off = room.offs;
        std::uint32_t* const off_end = off + room.offs_left;
        std::size_t used = room.used;
        const std::uint32_t left = part_count_ - parts_read_;
        std::uint32_t taken = 0;
        std::uint32_t length = 0;
        bool whole = false;
        while (taken < left && end - p >= 4) {
            length = load_u32(p);
            const std::byte* src = p + 4;
            whole = static_cast<std::size_t>(end - src) >= length;
            if (!whole || static_cast<std::size_t>(dst_end - dst) < length || used + length > limit) break;
            if (off != nullptr) {
                if (off == off_end) break;
                *off++ = static_cast<std::uint32_t>(used);  // used <= limit < 2^32
            }
            if (length <= kSmallPart && end - src >= std::ptrdiff_t{kSmallPart} && dst_end - dst >= std::ptrdiff_t{kSmallPart}) {
                // Copied as a fixed kSmallPart bytes (both sides have them), of
                // which `length` are kept: a few vector moves instead of a call.
                std::memcpy(dst, src, kSmallPart);
            } else if (length != 0) {
                std::memcpy(dst, src, length);
            }
            dst += length;
            used += length;
            p = src + length;
            ++taken;
        }
        rows_->commit_parts(static_cast<std::size_t>(dst - room.data), taken);
        parts_read_ += taken;
        if (taken == left || end - p < 4 || !whole) break;
        // The next part is here whole but needs a larger or a new buffer.
        rows_->begin_part(length);
        if (length != 0) std::memcpy(rows_->part_room(length).data(), p + 4, length);
        rows_->commit_part(length);
        p += 4 + std::size_t{length};
        ++parts_read_;
    }
    const auto used = static_cast<std::size_t>(p - bytes.data());
    body_consumed_ += used;
    if (parts_read_ == part_count_) next_part();
    return used;
}

// Makes room in the current row buffer before `incoming` bytes (row bytes and
// part lengths) are taken: up to the row bytes the frame still announces, at
// most twice the bytes held plus kRowsGrowth, and never less than `incoming`
// (or than the row bytes the frame has left, when fewer). A large buffer grows
// by remapping, without a copy, so this only sets how often it moves; a
// buffer still in the allocator's heap is copied. The row offsets grow the
// same way.
void FrameDecoder::grow_rows(std::size_t incoming) {
    const rows::RowsBuffer& b = rows_->buffers().back();
    const std::size_t size = b.row_data.size();
    if (incoming <= b.row_data.capacity() - size) return;
    const std::uint64_t left = header_.length > body_consumed_ ? header_.length - body_consumed_ : 0;
    // Parts not begun yet still bring their lengths, which are not row bytes.
    const std::uint64_t parts_left = part_count_ - parts_read_ - (step_ == Step::PartBytes ? 1 : 0);
    const std::uint64_t row_bytes_left = left - std::min(left, 4 * parts_left);
    // A piece of whole parts also holds their lengths and, at the end of the
    // frame, its trailer: it brings no more row bytes than the frame has left
    // (unless the frame runs past its length), so the last piece does not
    // double the buffer.
    if (row_bytes_left != 0) {
        incoming = static_cast<std::size_t>(std::min<std::uint64_t>(incoming, row_bytes_left));
        if (incoming <= b.row_data.capacity() - size) return;
    }
    const std::uint64_t need = std::uint64_t{size} + incoming;
    const std::uint64_t received_bound = 2 * std::uint64_t{size} + kRowsGrowth;
    std::uint64_t target = size + row_bytes_left;
    if (target < need) target = received_bound;  // the frame runs past its length: grow as bytes come
    target = std::max(need, std::min({target, received_bound, std::uint64_t{rows_->max_part_size()}}));
    const auto bytes = static_cast<std::size_t>(target);
    std::size_t rows = 0;
    if (b.row_offs) {
        const std::size_t n = b.row_offs->size();
        rows = static_cast<std::size_t>(std::min<std::uint64_t>(
            n + parts_left + 1, 2 * std::uint64_t{n} + kRowsGrowth / sizeof(std::uint32_t)));
    }
    rows_->reserve(bytes, rows);
}

std::span<std::byte> FrameDecoder::direct_room() {
    if (step_ != Step::PartBytes || field_.remaining < kMinDirectRead) return {};
    const rows::RowsBuffer& b = rows_->buffers().back();
    // The part's length is not trusted: ask for no more than is already held.
    grow_rows(static_cast<std::size_t>(
        std::min<std::uint64_t>(field_.remaining, std::max(b.row_data.size(), kRowsGrowth))));
    const auto room = static_cast<std::size_t>(
        std::min<std::uint64_t>(field_.remaining, b.row_data.capacity() - b.row_data.size()));
    if (room < kMinDirectRead) return {};
    rows_->prefault(kPrefaultAhead);
    return rows_->part_room(room);
}

void FrameDecoder::commit_direct(std::size_t n) {
    rows_->commit_part(n);
    field_.remaining -= n;
    body_consumed_ += n;
}

void FrameDecoder::expect(Step step, Sink sink, Eof eof, std::uint64_t size, FramingError context) {
    step_ = step;
    field_ = Field{sink, eof, size, size, context};
}

void FrameDecoder::expect_int(Step step, std::size_t width, FramingError context) {
    expect(step, Sink::Scratch, Eof::Integer, width, context);
}

void FrameDecoder::expect_text(Step step, std::uint32_t length) {
    // Memory grows with the bytes that arrive, not with the announced length.
    text_.clear();
    text_.reserve(std::min<std::size_t>(length, kMaxTextReserve));
    expect(step, Sink::Text, Eof::Run, length, FramingError::RawReadFailed());
}

bool FrameDecoder::take_text(std::string& out) {
    if (auto err = kova::validate_utf8(text_)) {
        fail(ErrorReport::create(*err).attach(FramingError::InvalidUtf8()));
        return false;
    }
    out = std::move(text_);
    text_.clear();
    return true;
}

template <class T>
T FrameDecoder::scratch_int() const noexcept {
    T v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | static_cast<std::uint8_t>(scratch_[i]));
    return v;
}

void FrameDecoder::fail(ErrorReport report) {
    error_.emplace(std::move(report));
    step_ = Step::Failed;
}

// The field just filled decides what comes next.
void FrameDecoder::complete() {
    switch (step_) {
        case Step::Header: return complete_header();
        case Step::BodyByte:
            if (scratch_int<std::uint8_t>() != expected_byte_)
                return fail(ErrorReport::create(FramingError::InvalidBody(body_name_)));
            return finish_body();
        case Step::CancelFlag:
            out_.message.cancel_flag = scratch_int<std::uint8_t>() != 0;
            return finish_body();
        case Step::ResultCount:
            item_count_ = scratch_int<std::uint32_t>();
            out_.message.results.reserve(std::min<std::size_t>(item_count_, kMaxReserve));
            return next_item();
        case Step::ItemCode:
            code_ = static_cast<std::int32_t>(scratch_int<std::uint32_t>());
            return expect_int(Step::MessageLength, 4);
        case Step::MessageLength: return expect_text(Step::Message, scratch_int<std::uint32_t>());
        case Step::Message:
            if (!take_text(message_)) return;
            return expect_int(Step::ColumnCount, 4);
        case Step::ColumnCount:
            column_count_ = scratch_int<std::uint32_t>();
            if (column_count_ > rows::kMaxNumCols)
                return fail(invalid_result(ErrorReport::create(rows::RowTypeError{
                    rows::RowTypeError::Kind::TooManyColumns, column_count_, rows::kMaxNumCols})));
            columns_.clear();
            columns_.reserve(column_count_);
            return next_column();
        case Step::ColumnNameLength: return expect_text(Step::ColumnName, scratch_int<std::uint32_t>());
        case Step::ColumnName:
            if (!take_text(column_name_)) return;
            return expect_int(Step::ColumnType, 4);
        case Step::ColumnType: {
            const auto type_id = scratch_int<std::uint32_t>();
            column_type_ = rows::type_from_id(type_id);
            if (!column_type_) return fail(invalid_result(ErrorReport::create(ProtoError::UnknownTypeId(type_id))));
            return expect_int(Step::ColumnNullable, 1);
        }
        case Step::ColumnNullable:
            columns_.push_back(
                rows::ColumnSpec{std::move(column_name_), std::move(*column_type_), scratch_int<std::uint8_t>() != 0});
            column_type_.reset();
            return next_column();
        case Step::PartCount:
            part_count_ = scratch_int<std::uint32_t>();
            parts_read_ = 0;
            if (code_ == 0) {
                rows_ = std::make_shared<rows::Rows>(rows::Rows::make(std::move(*rtype_)));
                return next_part();
            }
            if (part_count_ != 0)
                return fail(invalid_result(ErrorReport::create(
                    PayloadError{"error result " + std::to_string(code_) + " announces " + std::to_string(part_count_) +
                                 " row parts"})));
            return expect_int(Step::GuidLength, 4);
        case Step::PartLength: {
            const auto length = scratch_int<std::uint32_t>();
            rows_->begin_part(length);
            return expect(Step::PartBytes, Sink::Part, Eof::Run, length, FramingError::RawReadFailed());
        }
        case Step::PartBytes:
            ++parts_read_;
            return next_part();
        case Step::GuidLength: return expect_text(Step::Guid, scratch_int<std::uint32_t>());
        case Step::Guid:
            if (!take_text(guid_)) return;
            return expect_int(Step::RecordNameLength, 4);
        case Step::RecordNameLength: return expect_text(Step::RecordName, scratch_int<std::uint32_t>());
        case Step::RecordName:
            if (!take_text(record_name_)) return;
            return expect_int(Step::ExecTime, 8);
        case Step::ExecTime: return finish_item();
        case Step::Drain: step_ = Step::Done; return;
        case Step::Done:
        case Step::Failed: return;
    }
}

void FrameDecoder::complete_header() {
    header_ = FrameHeader::decode(scratch_);
    out_.tag = header_.tag;
    ServerMessage& msg = out_.message;
    auto body_byte = [&](ServerMessage::Kind kind, std::uint8_t expected, const char* name) {
        msg.kind = kind;
        expected_byte_ = expected;
        body_name_ = name;
        expect_int(Step::BodyByte, 1, FramingError::InvalidBody(name));
    };
    switch (header_.opcode) {
        case opcode::kError: return body_byte(ServerMessage::Kind::Error, 0, "error");
        case opcode::kAuthChallenge: return body_byte(ServerMessage::Kind::AuthChallenge, 1, "auth_challenge");
        case opcode::kAuthSuccess: return body_byte(ServerMessage::Kind::AuthSuccess, 1, "auth_success");
        case opcode::kPong: return body_byte(ServerMessage::Kind::Pong, 1, "pong");
        case opcode::kResult:
            if (header_.length < kMinResultPayload) {
                msg.kind = ServerMessage::Kind::CancelResult;
                return expect_int(Step::CancelFlag, 1, FramingError::InvalidBody("result"));
            }
            msg.kind = ServerMessage::Kind::QueryResult;
            return expect_int(Step::ResultCount, 4, FramingError::InvalidBody("result"));
        default: return fail(ErrorReport::create(FramingError::InvalidOpcode(header_.opcode)));
    }
}

void FrameDecoder::next_item() {
    if (out_.message.results.size() == item_count_) return finish_body();
    rows_.reset();
    rtype_.reset();
    expect_int(Step::ItemCode, 4);
}

void FrameDecoder::next_column() {
    if (columns_.size() < column_count_) return expect_int(Step::ColumnNameLength, 4);
    auto rtype = rows::RowType::build("record", std::move(columns_));
    columns_.clear();
    if (!rtype) return fail(invalid_result(ErrorReport::create(std::move(rtype).error())));
    rtype_.emplace(std::move(rtype).value());
    expect_int(Step::PartCount, 4);
}

void FrameDecoder::next_part() {
    if (parts_read_ < part_count_) return expect_int(Step::PartLength, 4);
    rows_->shrink_to_fit();
    expect_int(Step::GuidLength, 4);
}

void FrameDecoder::finish_item() {
    const auto exec_time = scratch_int<std::uint64_t>();
    if (!rows_) {
        out_.message.results.emplace_back(query_error_from_code(code_, std::move(message_)));
    } else {
        rows_->with_name(std::move(record_name_));
        rows::Metadata meta;
        meta.set("guid", rows::MetadataValue::Str(std::move(guid_)));
        meta.set("exec_time", rows::MetadataValue::Uint(exec_time));
        rows_->with_metadata(std::move(meta));
        out_.message.results.emplace_back(std::shared_ptr<const rows::Rows>(std::move(rows_)));
    }
    message_.clear();
    guid_.clear();
    record_name_.clear();
    next_item();
}

// Discards what the header announced beyond what the body took.
void FrameDecoder::finish_body() {
    if (header_.length <= body_consumed_) {
        step_ = Step::Done;
        return;
    }
    const std::uint64_t rest = header_.length - body_consumed_;
    KOVA_WARN(kLogTarget, "Draining unknown trailing message bytes: " + std::to_string(rest));
    expect(Step::Drain, Sink::Discard, Eof::Run, rest, FramingError::RawReadFailed());
}

bool FrameDecoder::streaming_item() const noexcept {
    // rows_ is set from the part count to the end of its item.
    return rows_ && out_.message.results.empty() && step_ != Step::Failed;
}

FrameDecoder::Tail FrameDecoder::tail() const noexcept {
    const rows::RowsBuffer& last = rows_->buffers().back();
    const std::size_t size = last.row_data.size();
    if (last.row_offs) {
        // One part is one row: the open part is the one still arriving.
        if (step_ != Step::PartBytes || last.row_offs->empty()) return {};
        return {size - (*last.row_offs)[last.row_offs->size() - 1], true};
    }
    if (last.row_size == 0) return {size, false};
    return {size % last.row_size, false};
}

std::size_t FrameDecoder::held_row_bytes() const noexcept {
    if (!streaming_item()) return 0;
    std::size_t n = 0;
    for (const rows::RowsBuffer& b : rows_->buffers()) n += b.row_data.size();
    return n;
}

std::size_t FrameDecoder::ready_row_bytes() const noexcept {
    const std::size_t held = held_row_bytes();
    return held == 0 ? 0 : held - tail().bytes;
}

std::shared_ptr<const rows::Rows> FrameDecoder::take_rows() {
    if (ready_row_bytes() == 0) return nullptr;
    const Tail t = tail();
    return std::make_shared<const rows::Rows>(rows_->split_off(t.bytes, t.open_part));
}

TaggedServerMessage FrameDecoder::take_message() {
    TaggedServerMessage out = std::move(out_);
    start_frame();
    return out;
}

ErrorReport FrameDecoder::take_error() { return std::move(*error_); }

ErrorReport FrameDecoder::end_of_stream() const {
    // The stream ending inside the trailing bytes is reported without an I/O cause.
    if (step_ == Step::Drain) return ErrorReport::create(FramingError::RawReadFailed());
    return ErrorReport::from_io(field_.eof == Eof::Run ? IoError::early_eof() : IoError::unexpected_eof())
        .attach(field_.context);
}

ErrorReport FrameDecoder::stream_failed(IoError error) const {
    return ErrorReport::from_io(std::move(error)).attach(field_.context);
}

}  // namespace kova::wire
