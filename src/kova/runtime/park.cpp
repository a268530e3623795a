// Futex parking (Linux, with a polling fallback elsewhere) and the adaptive spin.

#include "kova/runtime/park.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace kova::runtime {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a futex word is 32 bits");

void park(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout) noexcept {
    if (timeout <= std::chrono::nanoseconds::zero()) return;
#if defined(__linux__)
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>((timeout - secs).count());
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
#else
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (word.load(std::memory_order_acquire) == expected && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
#endif
}

void unpark_all(std::atomic<std::uint32_t>& word) noexcept {
#if defined(__linux__)
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
#else
    (void)word;
#endif
}

void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
    sched_yield();
}

namespace {

std::chrono::nanoseconds read_spin_budget() noexcept {
    constexpr long kDefaultMicros = 100;
    long us = kDefaultMicros;
    if (const char* env = std::getenv("KOVA_DRIVER_SPIN_US")) {
        char* end = nullptr;
        long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n >= 0 && n <= 100'000) us = n;
    }
    return std::chrono::microseconds(us);
}

constexpr std::int64_t kShortestSpinNs = 1'000;  // below this a spin is not worth starting
constexpr unsigned kProbeEvery = 64;

}  // namespace

std::chrono::nanoseconds spin_budget() noexcept {
    static const std::chrono::nanoseconds budget = read_spin_budget();
    return budget;
}

AdaptiveSpin::AdaptiveSpin() noexcept : max_ns_(spin_budget().count()), limit_ns_(max_ns_) {}

std::chrono::nanoseconds AdaptiveSpin::limit() noexcept {
    if (limit_ns_ > 0) return std::chrono::nanoseconds(limit_ns_);
    if (max_ns_ == 0 || ++idle_waits_ % kProbeEvery != 0) return std::chrono::nanoseconds::zero();
    return std::chrono::nanoseconds(max_ns_ / 4);
}

void AdaptiveSpin::found(std::chrono::nanoseconds after) noexcept {
    limit_ns_ = std::min(max_ns_, std::max(limit_ns_, 2 * static_cast<std::int64_t>(after.count())));
}

void AdaptiveSpin::missed() noexcept {
    limit_ns_ /= 2;
    if (limit_ns_ < kShortestSpinNs) limit_ns_ = 0;
}

AdaptiveSpin& this_thread_spin() noexcept {
    thread_local AdaptiveSpin spin;
    return spin;
}

}  // namespace kova::runtime
