#pragma once
// TLS for a session: the context built once from the settings, and the
// handshake of one connection with its verification, whose failure is told
// in plain words ("certificate verify failed: ...", "host name mismatch").

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "kova/session/config.hpp"
#include "kova/util/result.hpp"

namespace kova::session {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

// The context for every connection of one session: trust store (the CA file
// or the system's), client certificate and key, TLS 1.2 at least. Fails with
// what could not be loaded.
Result<std::shared_ptr<boost::asio::ssl::context>, ConfigError> make_tls_context(const TlsConfig& tls);

// Sets the server name (SNI, unless `host_name` is an address) and what the
// mode verifies, then runs the client handshake. Fails with the cause's text.
boost::asio::awaitable<Result<void, std::string>> tls_handshake(TlsStream& stream, TlsMode mode,
                                                                const std::string& host_name);

}  // namespace kova::session
