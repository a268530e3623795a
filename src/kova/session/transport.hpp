#pragma once
// One connection's byte stream: a TCP socket, with TLS over it when the
// session asks for it. The frame layer reads and writes through source() and
// sink() the same way either way; only the connect step knows the difference.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "kova/session/config.hpp"
#include "kova/session/tls.hpp"
#include "kova/util/result.hpp"
#include "kova/wire/byte_io.hpp"

namespace kova::session {

class Transport {
public:
    explicit Transport(const boost::asio::any_io_executor& ex);
    ~Transport();  // closes the socket (no TLS close message: the peer sees the connection end)
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

    // Over the connected socket: the TLS handshake and its verification, after
    // which source() and sink() go through TLS. Fails with the cause's text.
    boost::asio::awaitable<Result<void, std::string>> start_tls(boost::asio::ssl::context& ctx, TlsMode mode,
                                                                const std::string& host_name);

    wire::ByteSource& source() noexcept { return *source_; }
    wire::ByteSink& sink() noexcept { return *sink_; }

private:
    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<TlsStream> tls_;  // refers to socket_, so goes first
    std::unique_ptr<wire::ByteSource> source_;
    std::unique_ptr<wire::ByteSink> sink_;
};

}  // namespace kova::session
