#include "kova/util/log.hpp"

#include <memory>
#include <mutex>

namespace kova::log {

namespace detail {
std::atomic<std::uint8_t> max_level{0};
}

namespace {

struct Logger {
    Level level;
    Sink sink;
};

std::mutex logger_mutex;
std::shared_ptr<const Logger> logger;  // guarded by logger_mutex

}  // namespace

const char* level_name(Level level) noexcept {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "OFF";
}

void write(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<const Logger> l;
    {
        std::lock_guard lock(logger_mutex);
        l = logger;
    }
    if (!l || static_cast<std::uint8_t>(level) > static_cast<std::uint8_t>(l->level)) return;
    l->sink(level, target, message);
}

void install_for_tests(Level level, Sink sink) {
    std::lock_guard lock(logger_mutex);
    logger = std::make_shared<const Logger>(Logger{level, std::move(sink)});
    detail::max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

void reset_for_tests() {
    std::lock_guard lock(logger_mutex);
    logger.reset();
    detail::max_level.store(0, std::memory_order_relaxed);
}

}  // namespace kova::log
