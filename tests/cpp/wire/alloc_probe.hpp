#pragma once
// Records the largest single heap allocation of the test binary while
// tracking is on, to show that decoding never allocates what the server only
// announced.

#include <cstddef>

namespace kova::wire::testing {

void start_alloc_tracking() noexcept;
// Stops tracking; returns the largest allocation seen since start.
std::size_t stop_alloc_tracking() noexcept;

}  // namespace kova::wire::testing
