#include "kova/wire/byte_io.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kova::wire {

namespace asio = boost::asio;

asio::awaitable<std::size_t> SocketSource::read_some(std::span<std::byte> dst, boost::system::error_code& ec) {
    // A slot of our own, so the watchdog can abort this read without touching
    // a write that is in flight on the same socket. The awaiting coroutine's
    // own cancellation (e.g. a lost race) must still reach the read: forward it.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.slot().is_connected())
        cs.slot().assign([this](asio::cancellation_type type) { cancel_read_.emit(type); });
    auto [e, n] = co_await socket_.async_read_some(
        asio::buffer(dst.data(), dst.size()),
        asio::bind_cancellation_slot(cancel_read_.slot(), asio::as_tuple(asio::use_awaitable)));
    if (cs.slot().is_connected()) cs.slot().clear();
    if (e == asio::error::eof) {
        ec.clear();  // end of stream is a read of 0 bytes, not an error
        co_return 0;
    }
    ec = e;
    co_return n;
}

asio::awaitable<void> SocketSource::wait_readable(boost::system::error_code& ec) {
    ec.clear();
    // A wait on the reactor only ends at the socket's next readiness event:
    // bytes that are already there must be seen first.
    if (peek_socket(socket_.native_handle()).kind != SocketPeek::Kind::Nothing) co_return;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.slot().is_connected())
        cs.slot().assign([this](asio::cancellation_type type) { cancel_read_.emit(type); });
    auto [e] = co_await socket_.async_wait(asio::socket_base::wait_read,
                                           asio::bind_cancellation_slot(cancel_read_.slot(), asio::as_tuple(asio::use_awaitable)));
    if (cs.slot().is_connected()) cs.slot().clear();
    ec = e;
}

SocketPeek peek_socket(int fd) noexcept {
    std::byte probe{};
    const auto peeked = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) return {SocketPeek::Kind::Bytes};
    if (peeked == 0) return {SocketPeek::Kind::End};
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return {SocketPeek::Kind::Nothing};
    return {SocketPeek::Kind::Error, err};
}

void SocketSource::cancel() noexcept { cancel_read_.emit(asio::cancellation_type::terminal); }

asio::awaitable<std::size_t> SocketSink::write_some(std::span<const asio::const_buffer> bufs,
                                                    boost::system::error_code& ec) {
    auto [e, n] = co_await socket_.async_write_some(bufs, asio::as_tuple(asio::use_awaitable));
    ec = e;
    co_return n;
}

IoError io_error_from(const boost::system::error_code& ec) {
    IoErrorKind kind = IoErrorKind::Other;
    if (ec == asio::error::timed_out) kind = IoErrorKind::TimedOut;
    else if (ec == asio::error::eof) kind = IoErrorKind::UnexpectedEof;
    return IoError{kind, ec.message(), {}};
}

}  // namespace kova::wire
