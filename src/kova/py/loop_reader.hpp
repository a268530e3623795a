#pragma once
// A socket watched by the running asyncio loop while an awaiting query holds
// a lent connection: loop.add_reader with a callback into C++. The loop
// watches a duplicate of the socket, closed only once the loop no longer
// watches it, so a registration never outlives its socket whatever the
// session does with its own descriptor meanwhile.
//
// A registration outlives the query that made it, kept on its loop: the
// next query on the same loop and the same lending of the same connection
// takes the kept registration over, so a run of sequential awaits registers
// once. What stays kept is removed within kKeptFor, and at once when the
// socket turns readable with nobody to read it. The callback runs on the loop thread, lock
// held.

#include <functional>
#include <memory>

#include "kova/py/ref.hpp"
#include "kova/session/lease.hpp"

namespace kova::py {

class LoopReader {
public:
    static constexpr double kKeptFor = 0.05;  // seconds

    LoopReader() = default;
    LoopReader(const LoopReader&) = delete;
    LoopReader& operator=(const LoopReader&) = delete;
    ~LoopReader();  // stop(); lock held

    // Has the running loop watch the connection's socket; `ready` runs
    // whenever it is readable, until stop(). False, with no error set, when
    // the loop takes no readers (then nothing is registered).
    bool start(const session::LinkHolder::Lending& lending, std::function<void()> ready);
    // Stops calling back, and keeps the registration on its loop.
    void stop() noexcept;
    bool active() const noexcept { return static_cast<bool>(reg_); }

    struct Registration;

private:
    std::shared_ptr<Registration> reg_;
};

}  // namespace kova::py
