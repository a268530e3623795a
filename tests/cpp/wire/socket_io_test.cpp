// The socket seams over a real loopback connection.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kova/wire/byte_io.hpp"
#include "kova/wire/client_message.hpp"
#include "kova/wire/server_message.hpp"
#include "kova/wire/timed_reader.hpp"
#include "wire/fake_stream.hpp"

namespace kova::wire {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Loopback {
    asio::io_context io;
    tcp::socket client{io};
    tcp::socket server{io};

    Loopback() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
};

TEST(SocketIo, IdleTimeoutAbortsOnlyThePendingRead) {
    Loopback net;
    SocketSource source(net.client);
    SocketSink sink(net.client);
    TimedReader reader(source, 30ms, net.io.get_executor());

    auto d = testing::run(net.io, read_message(reader));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "header read failed - idle timeout");

    // The socket itself is untouched: writing still works.
    auto w = testing::run(net.io, write_message(sink, ClientMessage{5, PingBody{}}));
    ASSERT_TRUE(w) << w.error().text();
    std::array<std::byte, 27> got{};
    asio::read(net.server, asio::buffer(got));
    const auto expected = encode_message(ClientMessage{5, PingBody{}});
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin(), expected.end()));
}

TEST(SocketIo, FramesAndEndOfStream) {
    Loopback net;
    SocketSource source(net.client);
    TimedReader reader(source, 10s, net.io.get_executor());
    testing::Builder body;
    body.u8(1);
    const auto pong = testing::Builder::frame(opcode::kPong, 3, body).bytes();
    asio::write(net.server, asio::buffer(pong));
    net.server.shutdown(tcp::socket::shutdown_send);

    auto first = testing::run(net.io, read_message(reader));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->message.kind, ServerMessage::Kind::Pong);
    auto second = testing::run(net.io, read_message(reader));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "header read failed - early eof");
}

}  // namespace
}  // namespace kova::wire
