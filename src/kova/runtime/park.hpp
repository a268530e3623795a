#pragma once
// Parking a thread on a 32-bit atomic word, with a timeout (a futex on Linux),
// and the short busy-wait that comes before it: a wake-up from sleep costs
// tens of microseconds on a small virtual machine, far more than the spin.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kova::runtime {

// Sleeps while `word` holds `expected`, at most `timeout`. Returns early on a
// wake, a signal or a spurious wake-up: the caller looks at the word again.
void park(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout) noexcept;

// Wakes every thread parked on `word`.
void unpark_all(std::atomic<std::uint32_t>& word) noexcept;

// One step of a busy-wait. It yields the CPU to any other thread that is
// ready to run on it (often the very thread being waited for, on a busy
// machine), so spinning only uses time nobody else wants.
void spin_pause() noexcept;

// The longest spin, before parking or before a worker sleeps in epoll:
// KOVA_DRIVER_SPIN_US microseconds when set (0 turns spinning off), else a
// default about one loopback round trip long.
std::chrono::nanoseconds spin_budget() noexcept;

// How long to spin, learnt from how earlier spins of the same thread ended.
// A spin that found what it waited for keeps the limit (at least twice what
// it took); a spin that ran out halves it, down to none, so a thread whose
// waits are long, or whose peer is not getting a CPU (a busy machine), soon
// stops burning its core. With no spin left, one wait in 64 probes again.
class AdaptiveSpin {
public:
    AdaptiveSpin() noexcept;
    std::chrono::nanoseconds limit() noexcept;
    void found(std::chrono::nanoseconds after) noexcept;
    void missed() noexcept;

private:
    std::int64_t max_ns_;
    std::int64_t limit_ns_;
    unsigned idle_waits_ = 0;
};

// The calling thread's spin, for blocking waits.
AdaptiveSpin& this_thread_spin() noexcept;

// Called by a handler on a worker: more work is likely within microseconds
// (an answer was just handed to a waiting thread, which will soon send its
// next command). The worker then polls for a while before it sleeps, instead
// of sleeping at once. A no-op elsewhere. Defined with the workers (runtime.cpp).
void expect_work_soon() noexcept;

}  // namespace kova::runtime
