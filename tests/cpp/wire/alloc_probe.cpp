// Replaces the global allocation functions of the test binary, and the row
// buffers' one. Kept in a translation unit of its own so no caller inlines them.
#include "wire/alloc_probe.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include "kova/rows/pod_buffer.hpp"

namespace {
std::atomic<bool> g_tracking{false};
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_limit{0};

// Records the allocation; false when it is to be refused.
bool admit(std::size_t n) noexcept {
    if (g_tracking.load(std::memory_order_relaxed)) {
        std::size_t prev = g_largest.load(std::memory_order_relaxed);
        while (n > prev && !g_largest.compare_exchange_weak(prev, n, std::memory_order_relaxed)) {
        }
    }
    const std::size_t limit = g_limit.load(std::memory_order_relaxed);
    return limit == 0 || n <= limit;
}
}  // namespace

void* operator new(std::size_t n) {
    if (!admit(n)) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

// Row buffers allocate through this (growing one counts as an allocation of its new size).
void* kova::rows::pod_realloc(void* p, std::size_t bytes) noexcept {
    if (!admit(bytes)) return nullptr;
    return std::realloc(p, bytes);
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
