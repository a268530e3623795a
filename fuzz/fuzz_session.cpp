// A whole server byte stream against a session with queries waiting, driven
// through the session's own decision pieces without a network: the stream is
// decoded as the connection reads it, the handshake decides the connect, the
// pending-query table takes the results, and the connection's end gives every
// query left its outcome. Whatever the bytes, every query must get exactly
// one outcome, and a session outcome must say why.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kova/session/handshake.hpp"
#include "kova/session/pending_queries.hpp"
#include "kova/session/session_error.hpp"
#include "stream_input.hpp"

namespace {

using namespace kova;
using session::HandshakeStep;
using session::QueryReply;
using Kind = wire::ServerMessage::Kind;

struct Waiting {
    u128 tag;
    session::ResultOp result;
};

class Harness {
public:
    Harness(bool retry, unsigned queries) : retry_(retry), queries_(queries) {
        // Queries left pending by an earlier connection.
        for (unsigned i = 0; i < queries_; ++i) run();
    }

    bool on_message(wire::TaggedServerMessage& msg) {
        if (!connected_) {
            HandshakeStep step = handshake_.on_message(msg);
            if (step.kind == HandshakeStep::Kind::Send) return true;
            if (step.kind == HandshakeStep::Kind::Failed) {
                ended_ = step.failure->text();
                return false;
            }
            connected_ = true;
            setup();
            return true;
        }
        // As the session's receive and main loops: only results go on.
        if (msg.message.kind != Kind::QueryResult) return true;
        const std::size_t items = msg.message.results.size();
        if (pending_.complete(msg.tag, std::move(msg.message.results))) {
            if (delivered_.count(msg.tag)) __builtin_trap();  // a second answer for one query
            delivered_[msg.tag] = items;
        }
        // A cancel names a query by GUID; its lookup must find only waiting ones.
        const u128 probe = msg.tag % (counter_ + 1);
        if (auto found = pending_.find(wire::Guid{static_cast<std::uint64_t>(probe)}); found && delivered_.count(*found))
            __builtin_trap();
        if (++answers_ % 3 == 0) run();  // more queries arrive while results come in
        return true;
    }

    // The stream ended (with `failure`, or cut short by the frame limit).
    void finish(const std::optional<wire::ErrorReport>& failure) {
        const std::string cause = failure ? wire::ErrorReport(*failure).attach(session::SessionError::RecvFailed()).text()
                                          : session::SessionError::Stop().text();
        if (!ended_.empty()) {
            pending_.fail_all(wire::QueryError::SessionEnded(), ended_);  // the attempt failed: give up
        } else if (connected_ && failure && !retry_) {
            pending_.fail_all(wire::QueryError::RequestAborted(), cause);  // the next connection's setup
        } else {
            pending_.fail_all(wire::QueryError::SessionEnded(), cause);  // stopped, or gave up reconnecting
        }
        if (!pending_.empty()) __builtin_trap();
        check_outcomes();
    }

private:
    void run() {
        const u128 tag = ++counter_;
        auto [tx, rx] = runtime::oneshot<QueryReply>();
        auto query = wire::Query{wire::Guid{static_cast<std::uint64_t>(tag)}, "select " + to_string(tag)};
        // Registered before the frame is written, as the session does.
        std::vector<std::byte> frames;
        wire::append_message(frames, wire::ClientMessage{tag, query});
        pending_.add(tag, std::move(query), std::move(tx));
        waiting_.push_back(Waiting{tag, std::move(rx)});
    }

    void setup() {
        if (!retry_) {
            pending_.fail_all(wire::QueryError::RequestAborted(), "Recv failed - early eof");
        } else {
            std::vector<std::byte> frames;
            pending_.append_resubmission(frames);
            if (frames.empty() != pending_.empty()) __builtin_trap();
        }
        for (unsigned i = 0; i < queries_; ++i) run();
    }

    void check_outcomes() {
        for (auto& w : waiting_) {
            if (!w.result.ready()) __builtin_trap();  // a query left without an outcome
            std::optional<QueryReply> reply;
            if (w.result.try_take(reply) != runtime::Poll::Ready) __builtin_trap();
            std::optional<QueryReply> again;
            if (w.result.try_take(again) != runtime::Poll::Closed) __builtin_trap();  // exactly one
            auto it = delivered_.find(w.tag);
            if (it != delivered_.end()) {
                if (reply->results.size() != it->second || !reply->cause.empty()) __builtin_trap();
                continue;
            }
            // A session outcome: one client error, and the reason with it.
            if (reply->results.size() != 1 || reply->cause.empty()) __builtin_trap();
            const auto* err = std::get_if<wire::QueryError>(&reply->results[0]);
            if (!err || err->category() != wire::QueryError::Category::Client) __builtin_trap();
        }
    }

    bool retry_;
    unsigned queries_;
    session::Handshake handshake_{session::BasicAuth{"org", "user", "pw"}};
    session::PendingQueries pending_;
    std::vector<Waiting> waiting_;
    std::map<u128, std::size_t> delivered_;  // tag -> result items handed over
    u128 counter_ = 0;
    unsigned answers_ = 0;
    bool connected_ = false;
    std::string ended_;  // the failed handshake's report text
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Byte 0: read size (low 5 bits, 0 = whole reads), bit 5 resubmission on,
    // bit 7 the stream ends with an error. Byte 1: queries waiting (low 4 bits).
    const std::uint8_t mode = data[0];
    const bool retry = (mode & 0x20) != 0;
    const unsigned queries = data[1] & 0x0F;
    const auto input = std::as_bytes(std::span(data + 2, size - 2));

    Harness harness(retry, queries);
    auto failure = kova::fuzz::decode_stream(input, mode & 0x1F, (mode & 0x80) != 0, 256,
                                             [&](wire::TaggedServerMessage& msg) { return harness.on_message(msg); });
    harness.finish(failure);
    return 0;
}
