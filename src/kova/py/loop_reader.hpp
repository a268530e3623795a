#pragma once
// A socket watched by the running asyncio loop while an awaiting query holds
// a lent connection: loop.add_reader with a callback into C++, removed again
// when the query lets go. The callback runs on the loop thread, lock held.

#include <functional>
#include <memory>

#include "kova/py/ref.hpp"

namespace kova::py {

class LoopReader {
public:
    LoopReader() = default;
    LoopReader(const LoopReader&) = delete;
    LoopReader& operator=(const LoopReader&) = delete;
    ~LoopReader();  // stop(); lock held

    // Registers `fd` with the running loop; `ready` runs whenever it is
    // readable, until stop(). False, with no error set, when the loop takes
    // no readers (then nothing is registered).
    bool start(int fd, std::function<void()> ready);
    // Removes the reader; a callback already queued does nothing.
    void stop() noexcept;
    bool active() const noexcept { return static_cast<bool>(slot_); }

private:
    struct Slot {
        std::function<void()> ready;
    };
    Ref loop_;
    int fd_ = -1;
    std::shared_ptr<Slot> slot_;
};

}  // namespace kova::py
