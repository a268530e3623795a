#pragma once
// Records the largest single heap allocation of the test binary while
// tracking is on, to show that decoding never allocates what the server only
// announced; can also refuse large allocations, as a full memory would.

#include <cstddef>

namespace kova::wire::testing {

void start_alloc_tracking() noexcept;
// Stops tracking; returns the largest allocation seen since start.
std::size_t stop_alloc_tracking() noexcept;

// While set, allocations over `limit` bytes throw std::bad_alloc; 0 lifts the limit.
void refuse_allocations_over(std::size_t limit) noexcept;

}  // namespace kova::wire::testing
