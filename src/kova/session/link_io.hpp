#pragma once
// The session task's driver of a link (link.hpp): reads under the idle clock
// and writes through the connection's stream, on the session's strand. The
// two other drivers, a blocked caller's thread and an asyncio loop's reader,
// are LinkHolder's (lease.hpp).

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kova/session/link.hpp"
#include "kova/wire/byte_io.hpp"
#include "kova/wire/error_report.hpp"
#include "kova/wire/timed_reader.hpp"

namespace kova::session {

// One read into the link's room, under the reader's idle watchdog; the bytes
// are decoded and delivered at once. The report when the stream failed.
boost::asio::awaitable<std::optional<wire::ErrorReport>> read_into(Link& link, wire::TimedReader& reader);

// Writes everything the link holds unsent. The report when the stream failed.
boost::asio::awaitable<std::optional<wire::ErrorReport>> write_out(Link& link, wire::ByteSink& sink);

}  // namespace kova::session
