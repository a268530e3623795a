#include "kova/runtime/runtime.hpp"

#include <pthread.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "kova/runtime/fork.hpp"
#include "kova/runtime/park.hpp"
#include "kova/util/log.hpp"
#include "kova/util/log_targets.hpp"

namespace kova::runtime {

unsigned worker_thread_count() {
    if (const char* env = std::getenv("KOVA_DRIVER_THREADS")) {
        char* end = nullptr;
        long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n > 0 && n <= 1024) return static_cast<unsigned>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

namespace {

thread_local bool work_expected = false;

// Runs handlers until the context stops. When a handler said more work is
// coming soon, the worker keeps polling (epoll without sleeping) for a while
// before it sleeps: finding the worker awake spares the next command the
// wake-up of a sleeping thread (tens of microseconds on a small virtual
// machine). How long is learnt (AdaptiveSpin). While it waits for the server,
// the worker sleeps at once: the waiting caller is the one that spins then.
void run_worker(boost::asio::io_context& io) {
    using Clock = std::chrono::steady_clock;
    AdaptiveSpin spin;
    for (;;) {
        if (io.run_one() == 0) return;  // stopped
        while (std::exchange(work_expected, false)) {
            const auto limit = spin.limit();
            if (limit.count() == 0) break;
            const auto start = Clock::now();
            bool found = false;
            while (!found) {
                found = io.poll() != 0;
                if (found || io.stopped()) break;
                spin_pause();
                if (Clock::now() - start >= limit) break;
            }
            if (io.stopped()) return;
            if (!found) {
                spin.missed();
                break;
            }
            spin.found(Clock::now() - start);
        }
    }
}

}  // namespace

Runtime::Runtime() {
    const unsigned n = worker_thread_count();
    for (unsigned i = 0; i < n; ++i) contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    // Workers start with every signal blocked: signals belong to the Python
    // main thread, and a worker must never be interrupted in session code.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        for (auto& ctx : contexts_) {
            boost::asio::io_context* io = ctx.get();
            std::thread([io] {
                auto guard = boost::asio::make_work_guard(*io);
                for (;;) {
                    try {
                        run_worker(*io);
                        return;
                    } catch (const std::exception& e) {
                        KOVA_ERROR(kova::log::target::kRuntime, std::string("uncaught exception on a worker: ") + e.what());
                    } catch (...) {
                        KOVA_ERROR(kova::log::target::kRuntime, "uncaught exception on a worker");
                    }
                }
            }).detach();
        }
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void expect_work_soon() noexcept { work_expected = true; }

boost::asio::io_context& Runtime::next_context() noexcept {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

namespace {

// The runtime of this fork generation. A child gets one of its own on first
// use; the parent's (whose threads the child does not have) is left as it is.
struct Current {
    std::mutex mutex;
    bool tried = false;
    unsigned generation = 0;
    Runtime* instance = nullptr;
    std::string failure;
};

Current& current() {
    static Current* c = [] {
        auto* made = new Current();
        // Held across fork(), so a child never finds it locked by a thread it lacks.
        pthread_atfork([] { current().mutex.lock(); }, [] { current().mutex.unlock(); },
                       [] { current().mutex.unlock(); });
        return made;
    }();
    return *c;
}

}  // namespace

Runtime& Runtime::get() {
    Current& c = current();
    std::lock_guard lock(c.mutex);
    const unsigned generation = fork_generation();
    if (!c.tried || c.generation != generation) {
        c.tried = true;
        c.generation = generation;
        c.instance = nullptr;
        c.failure.clear();
        try {
            c.instance = new Runtime();
        } catch (const std::exception& e) {
            c.failure = std::string("runtime creation failed: ") + e.what();
        } catch (...) {
            c.failure = "runtime creation failed";
        }
    }
    if (!c.instance) throw std::runtime_error(c.failure);
    return *c.instance;
}

}  // namespace kova::runtime
