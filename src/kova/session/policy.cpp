#include "kova/session/policy.hpp"

#include <cmath>
#include <numeric>
#include <utility>

namespace kova::session {

std::vector<std::size_t> host_order(std::size_t n, std::uint32_t seed, bool randomize) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (randomize && n >= 2) {
        for (std::size_t i = n - 1; i >= 1; --i) std::swap(order[i], order[seed % (i + 1)]);
    }
    return order;
}

Duration saturating_duration(double secs) {
    constexpr Duration kLargest{UINT64_MAX, 999'999'999};
    if (!(secs > 0)) return Duration{};
    if (secs >= 18446744073709551616.0) return kLargest;
    const double whole = std::floor(secs);
    auto s = static_cast<std::uint64_t>(whole);
    auto n = static_cast<std::uint64_t>(std::llround((secs - whole) * 1e9));
    if (n >= 1'000'000'000) {
        if (s == UINT64_MAX) return kLargest;
        n -= 1'000'000'000;
        ++s;
    }
    return Duration{s, static_cast<std::uint32_t>(n)};
}

Duration backoff_sleep(const Duration& backoff, std::uint32_t seed) {
    const double jitter = ((static_cast<double>(seed) / 1e9) - 0.5) * 0.25 + 1.0;
    return saturating_duration(jitter * backoff.as_secs_f64());
}

Duration next_backoff(const Duration& backoff, double factor, const Duration& maximum) {
    const Duration grown = saturating_duration(factor * backoff.as_secs_f64());
    const bool over = grown.secs != maximum.secs ? grown.secs > maximum.secs : grown.nanos > maximum.nanos;
    return over ? maximum : grown;
}

}  // namespace kova::session
