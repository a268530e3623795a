#pragma once
// The process-wide runtime: worker threads, created on first use and never
// shut down. Every session task runs on it. A child made by fork() has none
// of them: it creates a runtime of its own on first use.
//
// Each worker runs an io_context of its own, and each session is placed on
// one of them in turn. A session is a strand anyway (one thing at a time), and
// keeping it on one thread spares every command and every answer the hop to
// whichever thread a shared io_context would wake: on a small machine that
// hop doubled the latency of a round trip.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "kova/runtime/park.hpp"  // expect_work_soon

namespace kova::runtime {

class Runtime {
public:
    // Creates the runtime on the first call (in this process: a forked child
    // starts over); concurrent first callers wait for the winner. Throws
    // std::runtime_error when creation failed (now or on an earlier call: a
    // failed creation is not retried).
    static Runtime& get();

    // The io_context of the next worker, in turn.
    boost::asio::io_context& next_context() noexcept;

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

private:
    Runtime();
    ~Runtime() = delete;  // lives until the process ends

    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::atomic<unsigned> next_{0};
};

// Number of worker threads: KOVA_DRIVER_THREADS when set to a positive number,
// else one per logical CPU.
unsigned worker_thread_count();

}  // namespace kova::runtime
