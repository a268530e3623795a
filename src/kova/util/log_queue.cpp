// The record queue between log writers and their forwarding reader.

#include "kova/util/log_queue.hpp"

#include <algorithm>
#include <iterator>

namespace kova::log {

bool RecordQueue::push(Level level, std::string_view target, std::string_view message) {
    QueuedRecord record{level, std::string(target), std::string(message), std::chrono::system_clock::now()};
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        records_.push_back(std::move(record));
        peak_ = std::max(peak_, records_.size());
    }
    ready_.notify_one();
    return true;
}

std::vector<QueuedRecord> RecordQueue::take(bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) ready_.wait(lock, [&] { return closed_ || !records_.empty(); });
    std::vector<QueuedRecord> out(std::make_move_iterator(records_.begin()), std::make_move_iterator(records_.end()));
    records_.clear();
    return out;
}

void RecordQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

bool RecordQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t RecordQueue::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

std::size_t RecordQueue::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

}  // namespace kova::log
