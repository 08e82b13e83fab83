// Handing freed memory back to the system between the large steps of a
// call. The worker threads free what they made in their own heaps, which
// the allocator keeps for later: without this, the next step's memory
// comes on top of it, and the peak is the sum of the steps, not the largest.
#pragma once
#include <cstddef>
#include <new>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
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

// An allocator for the large buffers that worker threads make and free
// within one step: from 1 MB up, pages of their own, handed back to the
// system when freed. From the workers' own heaps, a buffer one worker
// frees is kept for that worker alone, so the step's peak becomes the sum
// of every worker's largest, not what is in use at once (measured: the
// COCO pass at ten times VOC2007 test on 15 threads, 50 MB more). Smaller
// ones come from the heap as usual.
template <class T>
struct PagedAllocator {
  using value_type = T;
  static constexpr std::size_t kPagedBytes = std::size_t(1) << 20;

  PagedAllocator() = default;
  template <class U>
  PagedAllocator(const PagedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
#if defined(MAP_ANONYMOUS)
    if (n * sizeof(T) >= kPagedBytes) {
      void* pages = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (pages == MAP_FAILED) throw std::bad_alloc();
      return static_cast<T*>(pages);
    }
#endif
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  void deallocate(T* p, std::size_t n) noexcept {
#if defined(MAP_ANONYMOUS)
    if (n * sizeof(T) >= kPagedBytes) {
      munmap(p, n * sizeof(T));
      return;
    }
#endif
    ::operator delete(p);
  }

  template <class U>
  bool operator==(const PagedAllocator<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const PagedAllocator<U>&) const noexcept { return false; }
};

template <class T>
using PagedVector = std::vector<T, PagedAllocator<T>>;

}  // namespace threads
}  // namespace detscore
