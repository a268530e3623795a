#pragma once
// Log records on their way from the threads that write them to one reader that
// forwards them elsewhere. Writers never wait for the reader: the queue has no
// bound, so a reader that lags costs memory, never a record or a writer's time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kova/util/log.hpp"

namespace kova::log {

struct QueuedRecord {
    Level level;
    std::string target;
    std::string message;
    std::chrono::system_clock::time_point time;  // when it was written
};

class RecordQueue {
public:
    // Appends a record stamped with the current time; false once the queue is
    // closed (the record was not taken).
    bool push(Level level, std::string_view target, std::string_view message);

    // Every queued record, oldest first. With `wait`, blocks until there is one
    // or the queue is closed. An empty result from a closed queue means that
    // nothing will ever come again.
    std::vector<QueuedRecord> take(bool wait);

    // Refuses later records and wakes the reader; the records already queued
    // can still be taken.
    void close();

    bool closed() const;
    // Records queued right now, and the most that ever were at once.
    std::size_t size() const;
    std::size_t peak() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<QueuedRecord> records_;
    std::size_t peak_ = 0;
    bool closed_ = false;
};

}  // namespace kova::log
