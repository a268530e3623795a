#include "kova/session/link_io.hpp"

#include <array>
#include <chrono>
#include <utility>

#include <boost/asio/buffer.hpp>

namespace kova::session {

namespace asio = boost::asio;

asio::awaitable<std::optional<wire::ErrorReport>> read_into(Link& link, wire::TimedReader& reader) {
    auto got = co_await reader.read_direct(link.read_room());
    if (!got) {
        link.read_failed(std::move(got).error());
    } else if (got.value() == 0) {
        link.ended();
    } else {
        link.received(got.value(), std::chrono::steady_clock::now());
    }
    co_return link.take_failure();
}

asio::awaitable<std::optional<wire::ErrorReport>> write_out(Link& link, wire::ByteSink& sink) {
    while (!link.unsent().empty()) {
        const auto unsent = link.unsent();
        std::array<asio::const_buffer, 1> slices{asio::const_buffer(unsent.data(), unsent.size())};
        boost::system::error_code ec;
        const std::size_t n = co_await sink.write_some(slices, ec);
        if (ec) {
            link.write_failed(wire::io_error_from(ec));
        } else if (n == 0) {
            link.write_failed(wire::IoError::other("failed to write whole buffer"));
        } else {
            link.wrote(n);
        }
        if (auto failed = link.take_failure()) co_return failed;
    }
    co_return std::nullopt;
}

}  // namespace kova::session
