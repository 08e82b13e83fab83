// Handing freed memory back to the system between the large steps of a
// call. The worker threads free what they made in their own heaps, which
// the allocator keeps for later: without this, the next step's memory
// comes on top of it, and the peak is the sum of the steps, not the largest.
#pragma once
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace detscore {
namespace scoring {

inline void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace scoring
}  // namespace detscore
