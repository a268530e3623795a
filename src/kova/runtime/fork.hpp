#pragma once
// The fork generation: 0 in the process that loaded the driver, one more in
// each child made by fork(). A child has none of its parent's threads, so
// whatever was made in an older generation waits on threads that are gone:
// it must be answered or dropped without waiting, and never locked (a thread
// of the parent may have held its lock at the moment of the fork).

#include <atomic>

namespace kova::runtime {

namespace detail {
extern std::atomic<unsigned> fork_count;
}

inline unsigned fork_generation() noexcept { return detail::fork_count.load(std::memory_order_relaxed); }

}  // namespace kova::runtime
