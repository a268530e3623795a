// The connection algorithm (session/link.*) driven through its events in
// every chunking: the input chooses how reads and writes are cut, and the
// event that ends the stream (its end, an error, the idle deadline). The same
// stream fed in one piece and cut as chosen must come to the same deliveries
// and the same report; afterwards every query has exactly one outcome.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kova/session/command.hpp"
#include "kova/session/link.hpp"
#include "kova/session/session_core.hpp"

namespace {

using namespace kova;
using session::Link;
using Clock = Link::Clock;

constexpr int kQueries = 3;  // under tags 1..3

struct Outcome {
    std::vector<std::string> replies;  // per query: what arrived, or "waiting"
    std::string failure;
    bool operator==(const Outcome&) const = default;
};

std::string describe(session::ResultOp& rx) {
    std::optional<session::Replies> replies;
    if (rx.try_take(replies) != runtime::Poll::Ready) return "waiting";
    if (replies->size() != 1) __builtin_trap();  // one reply per query
    const session::QueryReply* reply = &replies->front();
    std::string out = std::to_string(reply->results.size()) + " items";
    for (const auto& item : reply->results) {
        if (const auto* e = std::get_if<wire::QueryError>(&item)) out += "; " + e->text();
    }
    return out + "; cause " + reply->cause;
}

// `cuts` empty: one piece each way.
Outcome run(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> cuts, std::uint8_t ending) {
    session::SessionCore core(false);
    const auto t0 = Clock::now();
    Link link(core, std::chrono::seconds(30), t0);
    std::vector<session::ResultOp> receivers;
    for (int i = 0; i < kQueries; ++i) {
        auto [tx, rx] = runtime::oneshot<session::Replies>();
        receivers.push_back(std::move(rx));
        session::Command cmd{
            session::RunCmd{session::one_query(wire::Query::create("select " + std::to_string(i)).value()), std::move(tx)}};
        core.connected_command(cmd, link.outbox());
    }
    Outcome out;
    const std::size_t frames = link.unsent().size();
    std::size_t pos = 0, cut = 0;
    auto next_cut = [&]() -> std::size_t {
        if (cuts.empty()) return SIZE_MAX;
        const std::size_t c = cuts[cut++ % cuts.size()];
        return c == 0 ? 1 : c;
    };
    while (!link.failure()) {
        const Link::Action action = link.next(t0);
        if (action.kind == Link::Action::Kind::Failed) break;
        if (action.kind == Link::Action::Kind::Write) {
            const std::size_t c = next_cut();
            if (c % 7 == 3) {
                link.write_would_block();  // the socket took nothing this time
                continue;
            }
            link.wrote(std::min(c, action.bytes.size()));
            continue;
        }
        if (action.kind == Link::Action::Kind::Wait) {
            link.ready();
            if (pos == stream.size()) break;
            continue;
        }
        if (pos == stream.size()) {
            link.read_would_block();
            if (link.unsent().empty()) break;
            continue;
        }
        const std::size_t n = std::min({next_cut(), action.room.size(), stream.size() - pos});
        std::memcpy(action.room.data(), stream.data() + pos, n);
        pos += n;
        link.received(n, t0);
    }
    if (!link.failure()) {
        // What is still unsent goes out whole, however it was cut.
        link.ready();
        std::size_t left = link.unsent().size();
        while (!link.unsent().empty()) link.wrote(1);
        if (left > frames) std::abort();
        switch (ending % 3) {
            case 0: link.ended(); break;
            case 1: link.read_failed(wire::IoError::other("Connection reset by peer (os error 104)")); break;
            case 2:
                link.ready();
                link.read_would_block();
                (void)link.next(t0 + std::chrono::hours(1));  // past the idle deadline
                break;
        }
    }
    for (auto& rx : receivers) out.replies.push_back(describe(rx));
    auto report = link.take_failure();
    if (!report) std::abort();  // every ending is a failure
    out.failure = report->text();
    // The connection ended this way, and the session after it: every query
    // still waiting is answered now, exactly once.
    core.connection_ended(*report);
    core.end_queries();
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        if (out.replies[i] != "waiting") continue;
        if (describe(receivers[i]) == "waiting") std::abort();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t ending = data[0];
    const std::size_t ncuts = std::min<std::size_t>(data[1] % 32, size - 2);
    const std::span<const std::uint8_t> cuts(data + 2, ncuts);
    const std::span<const std::uint8_t> stream(data + 2 + ncuts, size - 2 - ncuts);
    const Outcome whole = run(stream, {}, ending);
    const Outcome pieces = run(stream, cuts, ending);
    if (!(whole == pieces)) std::abort();
    return 0;
}
