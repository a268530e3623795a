#include "kova/util/log.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <vector>

namespace kova::log {

namespace detail {
std::atomic<std::uint8_t> max_level{0};
}

namespace {

struct Directive {
    std::string target;  // empty: every target
    Level level;
};

struct Logger {
    std::vector<Directive> directives;  // the default one included
    std::optional<std::regex> filter;
    bool colour = false;
    Sink sink;  // when empty, lines go to standard error

    Level level_for(std::string_view target) const {
        const Directive* best = nullptr;
        for (const auto& d : directives) {
            if (target.substr(0, d.target.size()) != d.target) continue;
            if (!best || d.target.size() >= best->target.size()) best = &d;
        }
        return best ? best->level : Level::Off;
    }
};

std::mutex logger_mutex;
// Worker threads go on logging while the process exits: the logger is never
// destroyed, so no static destructor can free it under a writer.
std::shared_ptr<const Logger>& logger = *new std::shared_ptr<const Logger>();  // guarded by logger_mutex
bool installed = false;                // guarded by logger_mutex

// Held across fork(), so a child never finds it locked by a thread it lacks.
[[maybe_unused]] const int kForkSafe = pthread_atfork([] { logger_mutex.lock(); }, [] { logger_mutex.unlock(); },
                                                      [] { logger_mutex.unlock(); });

std::optional<Level> parse_level(std::string_view s) {
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "off") return Level::Off;
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

void warn_line(const std::string& problem) {
    std::string line = "warning: " + problem + ", ignoring it\n";
    [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

// "target=level,level,target/regex"
void parse_spec(std::string_view spec, Logger& out) {
    std::string_view dirs = spec;
    std::optional<std::string_view> filter;
    if (auto slash = spec.find('/'); slash != std::string_view::npos) {
        dirs = spec.substr(0, slash);
        filter = spec.substr(slash + 1);
    }
    while (!dirs.empty()) {
        auto comma = dirs.find(',');
        std::string_view item = dirs.substr(0, comma);
        dirs = comma == std::string_view::npos ? std::string_view{} : dirs.substr(comma + 1);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(item))
                out.directives.push_back({"", *level});
            else
                out.directives.push_back({std::string(item), Level::Trace});
            continue;
        }
        std::string_view target = item.substr(0, eq);
        std::string_view level_text = item.substr(eq + 1);
        if (item.find('=', eq + 1) != std::string_view::npos) {
            warn_line("invalid logging spec '" + std::string(item) + "'");
            continue;
        }
        auto level = parse_level(level_text);
        if (!level) {
            warn_line("invalid logging spec '" + std::string(level_text) + "'");
            continue;
        }
        if (target.empty())
            out.directives.push_back({"", *level});
        else
            out.directives.push_back({std::string(target), *level});
    }
    if (filter && !filter->empty()) {
        try {
            out.filter.emplace(std::string(*filter));
        } catch (const std::regex_error& e) {
            warn_line("invalid regex filter - " + std::string(e.what()));
        }
    }
}

std::string timestamp() {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::system_clock::to_time_t(now);
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
    return buf;
}

const char* level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        default: return "\x1b[36m";
    }
}

void write_stderr(const Logger& l, Level level, std::string_view target, std::string_view message) {
    std::string line = timestamp();
    line += ' ';
    if (l.colour) line += level_colour(level);
    std::string name = level_name(level);
    name.resize(5, ' ');
    line += name;
    if (l.colour) line += "\x1b[0m";
    line += ' ';
    line += target;
    line += ": ";
    line += message;
    line += '\n';
    // One write per record, so concurrent records never interleave within a line.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left) {
        ssize_t n = ::write(2, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::uint8_t most_verbose(const Logger& l) {
    std::uint8_t m = 0;
    for (const auto& d : l.directives) m = std::max(m, static_cast<std::uint8_t>(d.level));
    return m;
}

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
    if (!l || static_cast<std::uint8_t>(level) > static_cast<std::uint8_t>(l->level_for(target))) return;
    if (l->filter && !std::regex_search(message.begin(), message.end(), *l->filter)) return;
    if (l->sink)
        l->sink(level, target, message);
    else
        write_stderr(*l, level, target, message);
}

bool install(Level level) { return install(level, nullptr); }

bool install(Level level, Sink sink) {
    auto l = std::make_shared<Logger>();
    l->sink = std::move(sink);
    if (const char* spec = std::getenv("KOVA_LOG")) parse_spec(spec, *l);
    const char* style = std::getenv("KOVA_LOG_STYLE");
    std::string_view s = style ? style : "";
    l->colour = s == "always" ? true : s == "never" ? false : ::isatty(2) == 1;
    // The caller's level replaces a default from the environment; named targets keep theirs.
    l->directives.erase(std::remove_if(l->directives.begin(), l->directives.end(),
                                       [](const Directive& d) { return d.target.empty(); }),
                        l->directives.end());
    l->directives.push_back({"", level});

    std::lock_guard lock(logger_mutex);
    if (installed) return false;
    installed = true;
    detail::max_level.store(most_verbose(*l), std::memory_order_relaxed);
    logger = std::move(l);
    return true;
}

void write_stderr(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<const Logger> l;
    {
        std::lock_guard lock(logger_mutex);
        l = logger;
    }
    Logger plain;
    write_stderr(l ? *l : plain, level, target, message);
}

void install_for_tests(Level level, Sink sink) {
    auto l = std::make_shared<Logger>();
    l->directives.push_back({"", level});
    l->sink = std::move(sink);
    std::lock_guard lock(logger_mutex);
    logger = std::move(l);
    detail::max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

void reset_for_tests() {
    std::lock_guard lock(logger_mutex);
    logger.reset();
    installed = false;
    detail::max_level.store(0, std::memory_order_relaxed);
}

}  // namespace kova::log
