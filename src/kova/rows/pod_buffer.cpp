// The default allocation function of PodBuffer (weak, so a test binary can replace it).
#include "kova/rows/pod_buffer.hpp"

namespace kova::rows {

__attribute__((weak)) void* pod_realloc(void* p, std::size_t bytes) noexcept { return std::realloc(p, bytes); }

}  // namespace kova::rows
