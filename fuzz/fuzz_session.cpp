// A whole server byte stream against a session with queries waiting, driven
// through the session's own decision pieces without a network: the stream is
// decoded as the connection reads it, the handshake decides the connect, and
// SessionCore takes the results, the commands sent meanwhile, the end of the
// connection, the next connection's setup and the idle phase. Whatever the
// bytes, every query gets exactly one outcome, a result reaches only the
// query of its tag, and an outcome of the session's own says why.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kova/session/handshake.hpp"
#include "kova/session/session_core.hpp"
#include "kova/session/session_error.hpp"
#include "stream_input.hpp"

namespace {

using namespace kova;
using session::Command;
using session::HandshakeStep;
using session::QueryReply;
using session::SessionCore;
using Kind = wire::ServerMessage::Kind;

struct Waiting {
    u128 tag;
    session::ResultOp result;
};

class Harness {
public:
    Harness(bool retry, unsigned earlier, std::uint8_t pattern) : core_(retry), retry_(retry), pattern_(pattern) {
        // Queries sent on an earlier connection, which then broke.
        for (unsigned i = 0; i < earlier; ++i) run();
        lost(wire::ErrorReport::from_io(wire::IoError::early_eof()).attach(session::SessionError::RecvFailed()));
    }

    bool on_message(wire::TaggedServerMessage& msg) {
        if (!connected_) return authenticate(msg);
        // As the receive loop: only query results go on to the main loop.
        if (msg.message.kind == Kind::QueryResult) {
            const bool waiting = open_.erase(msg.tag) != 0;
            if (waiting) delivered_[msg.tag] = msg.message.results.size();
            core_.deliver(msg);
        }
        command(++turn_);
        if (core_.pending().size() != open_.size()) __builtin_trap();
        return true;
    }

    // The stream ended: with `failure`, or cut short (the frame limit, or the
    // handshake ended it).
    void finish(const std::optional<wire::ErrorReport>& failure) {
        if (connected_) {
            if (failure) {
                lost(wire::ErrorReport(*failure).attach(session::SessionError::RecvFailed()));
                connect();
            }
            if (!core_.connection_ended(wire::ErrorReport::create(session::SessionError::Stop()))) __builtin_trap();
        } else if (!refused_) {
            // Every host failed: the session gives up after its last pass.
            std::string why = attempt_failure_;
            if (why.empty())
                why = failure ? wire::ErrorReport(*failure).attach(session::SessionError::RecvFailed()).text()
                              : "Connection attempt timed out for host h";
            core_.give_up(session::SessionStatus::NoHosts,
                          session::SessionError::SessionFailure(session::SessionStatus::NoHosts).text() + " - " + why);
        }
        core_.end_queries();
        open_.clear();
        if (!core_.pending().empty()) __builtin_trap();

        // Idle: a late query is answered at once; the status is the one that ended it all.
        run_idle();
        check_status();
        check_outcomes();
    }

private:
    bool authenticate(wire::TaggedServerMessage& msg) {
        HandshakeStep step = handshake_.on_message(msg);
        if (step.kind == HandshakeStep::Kind::Send) return true;
        if (step.kind == HandshakeStep::Kind::Failed) {
            const auto& e = step.failure->current_as<session::SessionError>();
            if (e.kind == session::SessionError::Kind::SessionFailure) {
                core_.give_up(e.status, step.failure->text());
                refused_ = true;
            } else {
                attempt_failure_ = step.failure->text();
            }
            return false;
        }
        connect();
        return true;
    }

    void connect() {
        connected_ = true;
        std::vector<std::byte> frames;
        const std::size_t before = core_.pending().size();
        core_.setup(frames);
        if (retry_) {
            if (core_.pending().size() != before || frames.empty() != (before == 0)) __builtin_trap();
        } else {
            if (!frames.empty() || !core_.pending().empty()) __builtin_trap();
            open_.clear();
        }
    }

    void lost(const wire::ErrorReport& report) {
        if (core_.connection_ended(report)) __builtin_trap();  // only a Stop stops
        if (core_.cause() != report.text()) __builtin_trap();
    }

    // Commands arriving between results, in a mix the input picks.
    void command(unsigned turn) {
        switch ((pattern_ >> (2 * (turn % 4))) & 3) {
            case 0: run(); break;
            case 1: {
                Command cancel = session::CancelCmd{session::Guids{wire::Guid{turn}}};
                std::vector<std::byte> frames;
                if (core_.connected_command(cancel, frames) != SessionCore::Reaction::Write || frames.empty())
                    __builtin_trap();
                break;
            }
            case 2: {
                auto [tx, rx] = runtime::oneshot<Result<session::SessionStatus, session::Invariant>>();
                Command status = session::StatusCmd{std::move(tx)};
                std::vector<std::byte> frames;
                if (core_.connected_command(status, frames) != SessionCore::Reaction::None) __builtin_trap();
                std::optional<Result<session::SessionStatus, session::Invariant>> r;
                if (rx.try_take(r) != runtime::Poll::Ready || r->value() != session::SessionStatus::Connected)
                    __builtin_trap();
                break;
            }
            default: (void)core_.ping(); break;
        }
    }

    void run() {
        const std::uint64_t guid = ++guids_;
        auto [tx, rx] = runtime::oneshot<session::Replies>();
        Command cmd = session::RunCmd{session::one_query(wire::Query{wire::Guid{guid}, "select " + std::to_string(guid)}),
                                      std::move(tx)};
        std::vector<std::byte> frames;
        if (core_.connected_command(cmd, frames) != SessionCore::Reaction::Write || frames.empty()) __builtin_trap();
        const auto tag = core_.pending().find(wire::Guid{guid});
        if (!tag || open_.count(*tag)) __builtin_trap();  // registered under a fresh tag
        open_.insert(*tag);
        waiting_.push_back(Waiting{*tag, std::move(rx)});
    }

    void run_idle() {
        auto [tx, rx] = runtime::oneshot<session::Replies>();
        Command cmd = session::RunCmd{session::one_query(wire::Query{wire::Guid{0}, "late"}), std::move(tx)};
        if (core_.idle_command(cmd)) __builtin_trap();
        waiting_.push_back(Waiting{0, std::move(rx)});
    }

    void check_status() {
        auto [tx, rx] = runtime::oneshot<Result<session::SessionStatus, session::Invariant>>();
        Command status = session::StatusCmd{std::move(tx)};
        if (core_.idle_command(status)) __builtin_trap();
        std::optional<Result<session::SessionStatus, session::Invariant>> r;
        if (rx.try_take(r) != runtime::Poll::Ready || r->value() == session::SessionStatus::Connected) __builtin_trap();
    }

    void check_outcomes() {
        for (auto& w : waiting_) {
            std::optional<session::Replies> replies;
            if (w.result.try_take(replies) != runtime::Poll::Ready) __builtin_trap();  // no outcome
            if (replies->size() != 1) __builtin_trap();
            const QueryReply* reply = &replies->front();
            std::optional<session::Replies> again;
            if (w.result.try_take(again) != runtime::Poll::Closed) __builtin_trap();  // more than one
            if (auto it = delivered_.find(w.tag); w.tag != 0 && it != delivered_.end()) {
                if (reply->results.size() != it->second || !reply->cause.empty()) __builtin_trap();
                continue;
            }
            // An outcome of the session's own: one client error, and why.
            if (reply->results.size() != 1 || reply->cause.empty()) __builtin_trap();
            const auto* err = std::get_if<wire::QueryError>(&reply->results[0]);
            if (!err || err->category() != wire::QueryError::Category::Client) __builtin_trap();
        }
    }

    SessionCore core_;
    bool retry_;
    std::uint8_t pattern_;
    session::Handshake handshake_{session::BasicAuth{"org", "user", "pw"}};
    std::vector<Waiting> waiting_;
    std::set<u128> open_;                    // tags of the queries waiting, as the harness counts them
    std::map<u128, std::size_t> delivered_;  // tag -> result items handed over
    std::uint64_t guids_ = 0;
    unsigned turn_ = 0;
    bool connected_ = false;
    bool refused_ = false;
    std::string attempt_failure_;  // a handshake that failed without refusing
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // Byte 0: read size (low 5 bits, 0 = whole reads), bit 5 resubmission on,
    // bit 7 the stream ends with an error. Byte 1: queries left by an earlier
    // connection (low 4 bits). Byte 2: the mix of commands between results.
    const std::uint8_t mode = data[0];
    const bool retry = (mode & 0x20) != 0;
    const auto input = std::as_bytes(std::span(data + 3, size - 3));

    Harness harness(retry, data[1] & 0x0F, data[2]);
    auto failure = kova::fuzz::decode_stream(input, mode & 0x1F, (mode & 0x80) != 0, 256,
                                             [&](wire::TaggedServerMessage& msg) { return harness.on_message(msg); });
    harness.finish(failure);
    return 0;
}
