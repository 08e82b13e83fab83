// Handing freed memory back to the system between the large steps of a
// call. The worker threads free what they made in their own heaps, which
// the allocator keeps for later: without this, the next step's memory
// comes on top of it, and the peak is the sum of the steps, not the largest.
#pragma once
#include <cstddef>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace detscore {
namespace threads {

// Only after steps over large inputs: for small ones the pages handed back
// would be faulted in again at once, which costs more than keeping them.
constexpr std::size_t kLargeInput = std::size_t(32) << 20;

inline void return_free_memory(std::size_t input_bytes) {
#if defined(__GLIBC__)
  if (input_bytes >= kLargeInput) malloc_trim(0);
#else
  (void)input_bytes;
#endif
}

}  // namespace threads
}  // namespace detscore
