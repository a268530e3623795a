#include "kova/wire/client_message.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "kova/util/siphash.hpp"
#include "kova/util/text.hpp"
#include "kova/wire/framing.hpp"

namespace kova::wire {

namespace asio = boost::asio;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void put_le32(std::byte* out, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::byte>(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::array<char, 16> guid_digits(Guid g) noexcept {
    std::array<char, 16> out{};
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kHexDigits[g.value & 0xF];
        g.value >>= 4;
    }
    return out;
}

// One frame, ready to write: the header, the length prefixes and the small
// fixed fields live here; string bytes stay in the message. Built in place
// and never moved, as the slices point into it.
struct FrameSlices {
    std::array<std::byte, FrameHeader::kSize> header{};
    std::array<std::byte, 4 * 4> prefixes{};  // up to four strings
    std::array<char, 16> guid{};
    std::byte probe{1};
    std::array<asio::const_buffer, 9> slices{};
    std::size_t count = 0;

    FrameSlices() = default;
    FrameSlices(const FrameSlices&) = delete;
    FrameSlices& operator=(const FrameSlices&) = delete;

    std::span<asio::const_buffer> span() noexcept { return {slices.data(), count}; }
};

// Fills `f` for `m`; SizeTooBig before anything is laid out.
kova::Result<void, ErrorReport> build_slices(const ClientMessage& m, FrameSlices& f) {
    std::array<std::string_view, 4> strings{};
    std::size_t nstrings = 0;
    std::size_t fixed = 0;  // body bytes that are not string bytes or prefixes

    if (const auto* a = std::get_if<AuthBody>(&m.body)) {
        strings = {kAuthMethod, a->org, a->user, a->pwd};
        nstrings = 4;
    } else if (const auto* q = std::get_if<Query>(&m.body)) {
        f.guid = guid_digits(q->guid);
        strings[0] = q->sql;
        strings[1] = std::string_view(f.guid.data(), f.guid.size());
        nstrings = 2;
    } else if (const auto* c = std::get_if<CancelBody>(&m.body)) {
        f.guid = guid_digits(c->guid);
        strings[0] = std::string_view(f.guid.data(), f.guid.size());
        nstrings = 1;
    } else {
        fixed = 1;  // the probe byte
    }

    std::array<std::size_t, 4> lengths{};
    for (std::size_t i = 0; i < nstrings; ++i) lengths[i] = strings[i].size();
    auto body = checked_body_size(std::span<const std::size_t>(lengths.data(), nstrings), fixed);
    if (!body) return kova::fail(std::move(body).error());

    FrameHeader{kProtocolVersion, m.opcode(), m.tag, body.value()}.encode_into(f.header);
    f.count = 0;
    f.slices[f.count++] = asio::buffer(f.header);
    for (std::size_t i = 0; i < nstrings; ++i) {
        std::byte* prefix = f.prefixes.data() + 4 * i;
        put_le32(prefix, static_cast<std::uint32_t>(strings[i].size()));
        f.slices[f.count++] = asio::const_buffer(prefix, 4);
        f.slices[f.count++] = asio::const_buffer(strings[i].data(), strings[i].size());
    }
    if (fixed) f.slices[f.count++] = asio::const_buffer(&f.probe, 1);
    return {};
}

}  // namespace

std::string Guid::hex() const {
    const auto d = guid_digits(*this);
    return std::string(d.data(), d.size());
}

std::string Guid::text() const { return "Guid(" + std::to_string(value) + ")"; }

Guid make_guid(std::string_view sql, kova::u128 unix_nanos) noexcept {
    std::array<std::byte, 17> tail{};
    tail[0] = std::byte{0xFF};
    for (int i = 0; i < 16; ++i)
        tail[static_cast<std::size_t>(1 + i)] = static_cast<std::byte>(static_cast<std::uint8_t>(unix_nanos >> (8 * i)));
    SipHasher13 h;
    h.update(std::as_bytes(std::span<const char>(sql.data(), sql.size())));
    h.update(tail);
    return Guid{h.finish()};
}

std::string ProtoError::text() const {
    switch (kind) {
        case Kind::QueryTooLong: return "SQL query too long: " + std::to_string(value);
        case Kind::UnknownTypeId: return "unknown type id: " + std::to_string(value);
    }
    return "protocol error";
}

std::string ProtoError::debug() const {
    switch (kind) {
        case Kind::QueryTooLong: return "QueryTooLong(" + std::to_string(value) + ")";
        case Kind::UnknownTypeId: return "UnknownTypeId(" + std::to_string(value) + ")";
    }
    return "ProtoError";
}

kova::Result<Query, ProtoError> Query::create(std::string sql) {
    if (sql.size() > kMaxQueryBytes) return kova::fail(ProtoError::QueryTooLong(sql.size()));
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 counts as the epoch itself; the text still varies the GUID.
    const auto nanos = since_epoch.count() > 0 ? static_cast<kova::u128>(since_epoch.count()) : kova::u128{0};
    Guid guid = make_guid(sql, nanos);
    return Query{guid, std::move(sql)};
}

std::string Query::text() const {
    return "Query { guid: " + guid.text() + ", sql: " + kova::quote_debug(sql) + " }";
}

std::uint32_t ClientMessage::opcode() const noexcept {
    return std::visit(Overloaded{
                          [](const AuthBody&) { return opcode::kAuth; },
                          [](const Query&) { return opcode::kQuery; },
                          [](const CancelBody&) { return opcode::kCancel; },
                          [](const PingBody&) { return opcode::kPing; },
                      },
                      body);
}

const char* ClientMessage::name() const noexcept {
    return std::visit(Overloaded{
                          [](const AuthBody&) { return "auth"; },
                          [](const Query&) { return "query"; },
                          [](const CancelBody&) { return "cancel"; },
                          [](const PingBody&) { return "ping"; },
                      },
                      body);
}

kova::Result<std::uint32_t, ErrorReport> checked_body_size(std::span<const std::size_t> string_lengths,
                                                           std::size_t fixed) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t total = fixed;
    for (const std::size_t len : string_lengths) {
        if (len > kMax) return kova::fail(ErrorReport::create(FramingError::SizeTooBig(len)));
        total += 4 + static_cast<std::uint64_t>(len);  // cannot wrap: at most four strings under 2^32
    }
    if (total > kMax) return kova::fail(ErrorReport::create(FramingError::SizeTooBig(total)));
    return static_cast<std::uint32_t>(total);
}

void append_message(std::vector<std::byte>& out, const ClientMessage& message) {
    FrameSlices f;
    auto built = build_slices(message, f);
    if (!built) throw std::length_error(built.error().text());
    // Grown geometrically: a batch appends thousands of frames to one buffer.
    const std::size_t need = out.size() + asio::buffer_size(f.span());
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
    for (const auto& s : f.span()) {
        const auto* p = static_cast<const std::byte*>(s.data());
        out.insert(out.end(), p, p + s.size());
    }
}

std::vector<std::byte> encode_message(const ClientMessage& message) {
    std::vector<std::byte> out;
    append_message(out, message);
    return out;
}

asio::awaitable<kova::Result<void, ErrorReport>> write_all_slices(ByteSink& sink, std::span<asio::const_buffer> slices) {
    while (true) {
        // Empty slices would make a write of nothing look like a stalled peer.
        while (!slices.empty() && slices.front().size() == 0) slices = slices.subspan(1);
        if (slices.empty()) co_return kova::Result<void, ErrorReport>{};

        boost::system::error_code ec;
        std::size_t n = co_await sink.write_some(slices, ec);
        if (ec) co_return kova::fail(ErrorReport::from_io(io_error_from(ec)).attach(FramingError::RawWriteFailed()));
        if (n == 0)
            co_return kova::fail(
                ErrorReport::from_io(IoError::other("failed to write whole buffer")).attach(FramingError::RawWriteFailed()));

        while (n > 0 && !slices.empty()) {
            if (n >= slices.front().size()) {
                n -= slices.front().size();
                slices = slices.subspan(1);
            } else {
                slices.front() += n;
                n = 0;
            }
        }
    }
}

asio::awaitable<kova::Result<void, ErrorReport>> write_message(ByteSink& sink, const ClientMessage& message) {
    FrameSlices f;
    if (auto built = build_slices(message, f); !built) co_return kova::fail(std::move(built).error());
    co_return co_await write_all_slices(sink, f.span());
}

}  // namespace kova::wire
