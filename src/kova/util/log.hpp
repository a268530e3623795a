#pragma once
// The log facade: records with a level, a target and a message. Until a logger is
// installed the maximum level is Off and a record costs one relaxed load; the
// message expression is evaluated only for records that pass that check.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kova::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* level_name(Level level) noexcept;  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

namespace detail {
extern std::atomic<std::uint8_t> max_level;
}

inline bool enabled(Level level) noexcept {
    return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Writes one record if the installed filter lets it through.
void write(Level level, std::string_view target, std::string_view message);

// Installs the process-wide logger writing to standard error: every target at
// `level`, except targets that the KOVA_LOG directives name (target=level,
// comma-separated, optionally followed by /regex that every message must
// match). Colour follows KOVA_LOG_STYLE: "always", "never", otherwise only on
// a terminal. Unreadable directives are reported on standard error and
// skipped. Returns false, changing nothing, when a logger is already installed.
bool install(Level level);

// A sink receives every record that passes the filter.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// The same logger (level, KOVA_LOG directives and filter), with every record
// that passes handed to `sink` instead of standard error. Shares the one slot
// with install(level): returns false, changing nothing, when a logger is
// already installed.
bool install(Level level, Sink sink);

// Writes one line to standard error as the standard-error logger does, the
// filter not consulted: for a sink that can no longer take records.
void write_stderr(Level level, std::string_view target, std::string_view message);

// For tests: a plain filter (every target at `level`) with `sink`, replacing
// any earlier logger; reset removes it.
void install_for_tests(Level level, Sink sink);
void reset_for_tests();

}  // namespace kova::log

#define KOVA_LOG(level, target, ...)                                                       \
    do {                                                                                   \
        if (::kova::log::enabled(level)) ::kova::log::write(level, target, (__VA_ARGS__)); \
    } while (0)

#define KOVA_ERROR(target, ...) KOVA_LOG(::kova::log::Level::Error, target, __VA_ARGS__)
#define KOVA_WARN(target, ...) KOVA_LOG(::kova::log::Level::Warn, target, __VA_ARGS__)
#define KOVA_INFO(target, ...) KOVA_LOG(::kova::log::Level::Info, target, __VA_ARGS__)
#define KOVA_DEBUG(target, ...) KOVA_LOG(::kova::log::Level::Debug, target, __VA_ARGS__)
#define KOVA_TRACE(target, ...) KOVA_LOG(::kova::log::Level::Trace, target, __VA_ARGS__)
