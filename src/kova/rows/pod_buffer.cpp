// The default allocation function of PodBuffer (weak, so a test binary can replace it),
// and the page population hint its owners use ahead of large writes.
#include "kova/rows/pod_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace kova::rows {

__attribute__((weak)) void* pod_realloc(void* p, std::size_t bytes) noexcept { return std::realloc(p, bytes); }

void populate_for_write(void* p, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
    // EINVAL: a kernel without the advice (before Linux 5.14); ENOSYS, EPERM:
    // a sandbox that forbids it. Any other failure (memory short, a signal)
    // is left to the writes themselves.
    static std::atomic<bool> refused{false};
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    if (bytes == 0 || refused.load(std::memory_order_relaxed)) return;
    // Rounded down at both ends: the first page is the allocation's own, and
    // a page only partly covered is taken by the next call's range.
    const auto start = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    const auto stop = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
    if (stop <= start) return;
    const int saved = errno;
    if (madvise(reinterpret_cast<void*>(start), stop - start, MADV_POPULATE_WRITE) != 0 &&
        (errno == EINVAL || errno == ENOSYS || errno == EPERM))
        refused.store(true, std::memory_order_relaxed);
    errno = saved;
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace kova::rows
