// Replaces the global allocation functions of the test binary. Kept in a
// translation unit of its own so no caller inlines them.
#include "wire/alloc_probe.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_tracking{false};
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_limit{0};
}  // namespace

void* operator new(std::size_t n) {
    if (g_tracking.load(std::memory_order_relaxed)) {
        std::size_t prev = g_largest.load(std::memory_order_relaxed);
        while (n > prev && !g_largest.compare_exchange_weak(prev, n, std::memory_order_relaxed)) {
        }
    }
    const std::size_t limit = g_limit.load(std::memory_order_relaxed);
    if (limit != 0 && n > limit) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kova::wire::testing {

void start_alloc_tracking() noexcept {
    g_largest.store(0, std::memory_order_relaxed);
    g_tracking.store(true, std::memory_order_relaxed);
}

std::size_t stop_alloc_tracking() noexcept {
    g_tracking.store(false, std::memory_order_relaxed);
    return g_largest.load(std::memory_order_relaxed);
}

void refuse_allocations_over(std::size_t limit) noexcept { g_limit.store(limit, std::memory_order_relaxed); }

}  // namespace kova::wire::testing
