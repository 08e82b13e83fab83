// Memory for large blocks that worker threads use and then free, handed
// back to the system when freed. The usual allocator keeps a freed block
// for reuse in the heap of the thread that made it, and gives little of it
// back: blocks made on many workers then stay in the process after the
// call. Mapping costs a fault per page, so a caller reuses each block
// itself (as the reader of a large file's pieces does) rather than mapping
// one afresh for each use. Blocks under kReturnedBytes come from the usual
// allocator. No host types.
#pragma once
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define DETSCORE_MAPPED_BLOCKS 1
#endif

namespace detscore {
namespace columns {

// Smaller blocks are few enough, or short-lived enough, to leave to the
// usual allocator.
constexpr std::size_t kReturnedBytes = std::size_t(64) << 10;

// `bytes` of memory, aligned for any type; throws std::bad_alloc.
inline void* allocate_returned(std::size_t bytes) {
#if defined(DETSCORE_MAPPED_BLOCKS)
  if (bytes >= kReturnedBytes) {
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return block;
  }
#endif
  void* block = std::malloc(bytes > 0 ? bytes : 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// Frees what allocate_returned(bytes) gave, with the same `bytes`.
inline void free_returned(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
#if defined(DETSCORE_MAPPED_BLOCKS)
  if (bytes >= kReturnedBytes) {
    munmap(block, bytes);
    return;
  }
#endif
  std::free(block);
}

}  // namespace columns
}  // namespace detscore
