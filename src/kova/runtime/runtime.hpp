#pragma once
// The process-wide runtime: one io_context served by worker threads, created
// on first use and never shut down. Every session task runs on it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace kova::runtime {

class Runtime {
public:
    // Creates the runtime on the first call; concurrent first callers wait for
    // the winner. Throws std::runtime_error when creation failed (now or on an
    // earlier call: a failed creation is not retried).
    static Runtime& get();

    boost::asio::io_context& io() noexcept { return io_; }
    boost::asio::any_io_executor executor() noexcept { return io_.get_executor(); }
    unsigned threads() const noexcept { return threads_; }

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

private:
    Runtime();
    ~Runtime() = delete;  // lives until the process ends

    boost::asio::io_context io_;
    unsigned threads_ = 0;
};

// Number of worker threads: KOVA_DRIVER_THREADS when set to a positive number,
// else one per logical CPU.
unsigned worker_thread_count();

}  // namespace kova::runtime
