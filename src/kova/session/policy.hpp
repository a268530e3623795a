#pragma once
// The connect policy's arithmetic, kept out of the session task so that it can
// be checked without sockets or real time.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kova/session/config.hpp"

namespace kova::session {

// The order in which one pass tries the hosts: 0..n-1, shuffled when asked
// (n >= 2) by swapping position i with seed mod (i + 1), i from n-1 down to 1.
std::vector<std::size_t> host_order(std::size_t n, std::uint32_t seed, bool randomize);

// The sleep after a failed pass: backoff scaled by a jitter of
// ((seed / 1e9) - 0.5) * 0.25 + 1, i.e. between 0.875 and 1.125.
Duration backoff_sleep(const Duration& backoff, std::uint32_t seed);

// The backoff of the next pass: min(maximum, factor * backoff).
Duration next_backoff(const Duration& backoff, double factor, const Duration& maximum);

// Seconds to a duration, rounded to the nanosecond; NaN and negative values
// become zero, values too large for a duration become the largest one.
Duration saturating_duration(double secs);

}  // namespace kova::session
