#pragma once
// The seams between the frame layer and a connection: a raw byte source and a
// raw byte sink. Decoders and encoders only see these, so tests can feed them
// scripted chunks, one byte at a time, cut short or with injected errors.

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "kova/wire/error_report.hpp"

namespace kova::wire {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads at least one byte; 0 bytes with no error means end of stream.
    virtual boost::asio::awaitable<std::size_t> read_some(std::span<std::byte> dst, boost::system::error_code& ec) = 0;
    // Makes a pending read_some finish with operation_aborted. Called from the
    // executor the reads run on.
    virtual void cancel() noexcept = 0;
    // Returns once a read_some would not have to wait (bytes, end of stream or
    // an error), without taking anything; cancel() aborts it like a read.
    // A source that may hold bytes of its own returns at once.
    virtual boost::asio::awaitable<void> wait_readable(boost::system::error_code& ec) {
        ec.clear();
        co_return;
    }
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes some prefix of `bufs` (at least one byte unless ec is set).
    virtual boost::asio::awaitable<std::size_t> write_some(std::span<const boost::asio::const_buffer> bufs,
                                                           boost::system::error_code& ec) = 0;
};

// Read side of a TCP socket. cancel() aborts only the pending read, never a
// write on the same socket.
class SocketSource final : public ByteSource {
public:
    explicit SocketSource(boost::asio::ip::tcp::socket& socket) noexcept : socket_(socket) {}
    boost::asio::awaitable<std::size_t> read_some(std::span<std::byte> dst, boost::system::error_code& ec) override;
    void cancel() noexcept override;
    boost::asio::awaitable<void> wait_readable(boost::system::error_code& ec) override;

private:
    boost::asio::ip::tcp::socket& socket_;
    boost::asio::cancellation_signal cancel_read_;
};

class SocketSink final : public ByteSink {
public:
    explicit SocketSink(boost::asio::ip::tcp::socket& socket) noexcept : socket_(socket) {}
    boost::asio::awaitable<std::size_t> write_some(std::span<const boost::asio::const_buffer> bufs,
                                                   boost::system::error_code& ec) override;

private:
    boost::asio::ip::tcp::socket& socket_;
};

// What a look at a socket finds, taking nothing and never waiting.
struct SocketPeek {
    enum class Kind : std::uint8_t { Nothing, Bytes, End, Error } kind = Kind::Nothing;
    int error = 0;  // the errno, for Error
};
SocketPeek peek_socket(int fd) noexcept;

// An I/O error from a stream error code, with the system's text.
IoError io_error_from(const boost::system::error_code& ec);

}  // namespace kova::wire
