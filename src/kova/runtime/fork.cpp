// Counts fork generations: the child handler runs in the new process before
// fork() returns there.

#include "kova/runtime/fork.hpp"

#include <pthread.h>

namespace kova::runtime {

namespace detail {
std::atomic<unsigned> fork_count{0};
}

namespace {

[[maybe_unused]] const int kRegistered = pthread_atfork(nullptr, nullptr, [] {
    detail::fork_count.fetch_add(1, std::memory_order_relaxed);
});

}  // namespace

}  // namespace kova::runtime
