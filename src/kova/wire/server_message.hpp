#pragma once
// Messages the server sends, and the read of one frame from the connection.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/util/result.hpp"
#include "kova/util/u128.hpp"
#include "kova/wire/error_report.hpp"
#include "kova/wire/query_error.hpp"
#include "kova/wire/timed_reader.hpp"

namespace kova::rows {
class Rows;
}

namespace kova::wire {

using ResultItem = std::variant<std::shared_ptr<const rows::Rows>, QueryError>;
using MultiResult = std::vector<ResultItem>;

struct ServerMessage {
    enum class Kind : std::uint8_t { Error, AuthChallenge, AuthSuccess, QueryResult, CancelResult, Pong };

    Kind kind = Kind::Error;
    MultiResult results;       // QueryResult
    bool cancel_flag = false;  // CancelResult

    // "error", "auth_challenge", "auth_success", "result" (both results), "pong"
    const char* name() const noexcept;
};

// A result payload that is well framed but cannot be taken as it stands
// (an error item with row parts, an allocation that failed). Used as an
// ErrorReport context under InvalidBody("result").
struct PayloadError {
    std::string message;
    std::string text() const { return message; }
};

struct TaggedServerMessage {
    kova::u128 tag = 0;
    ServerMessage message;
};

// Reads one frame and decodes it (with FrameDecoder). After a failure the
// stream is positioned somewhere inside the frame and must not be read further.
boost::asio::awaitable<kova::Result<TaggedServerMessage, ErrorReport>> read_message(TimedReader& reader);

class FrameDecoder;
// The same, going on with a frame another reader of the stream began with
// `started` (null: a fresh frame).
boost::asio::awaitable<kova::Result<TaggedServerMessage, ErrorReport>> read_message(
    TimedReader& reader, std::unique_ptr<FrameDecoder> started);

}  // namespace kova::wire
