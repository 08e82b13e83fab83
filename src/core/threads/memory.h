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

// Whether the large buffers made on this thread now are to be pages of
// their own (see PagedAllocator): set by a step's items while a team runs
// them. On one thread the heap's reuse of what the last item freed costs
// nothing in memory and saves the faults of fresh pages.
inline bool& paging_wanted() noexcept {
  thread_local bool wanted = false;
  return wanted;
}

class PagingScope {
 public:
  explicit PagingScope(bool wanted) noexcept : before_(paging_wanted()) { paging_wanted() = wanted; }
  ~PagingScope() { paging_wanted() = before_; }
  PagingScope(const PagingScope&) = delete;
  PagingScope& operator=(const PagingScope&) = delete;

 private:
  bool before_;
};

// An allocator for the large buffers that worker threads make and free
// within one step. From a worker's own heap, a buffer it frees is kept for
// that worker alone, so the step's peak becomes the sum of every worker's
// largest, not what is in use at once (measured: the COCO pass at ten
// times VOC2007 test on 15 threads, about 25 MB more). So from 1 MB up,
// made where paging_wanted(), a buffer is pages of its own, handed back to
// the system when freed; a header before it says how it was made, so any
// thread may free it. Smaller ones come from the heap as usual.
template <class T>
struct PagedAllocator {
  using value_type = T;
  static constexpr std::size_t kPagedBytes = std::size_t(1) << 20;
  static constexpr std::size_t kHeaderBytes = 64;  // keeps the alignment of both kinds

  PagedAllocator() = default;
  template <class U>
  PagedAllocator(const PagedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > (static_cast<std::size_t>(-1) - kHeaderBytes) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kPagedBytes) return static_cast<T*>(::operator new(bytes));
    void* block = nullptr;
    bool paged = false;
#if defined(MAP_ANONYMOUS)
    if (paging_wanted()) {
      block = mmap(nullptr, bytes + kHeaderBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) throw std::bad_alloc();
      paged = true;
    }
#endif
    if (!paged) block = ::operator new(bytes + kHeaderBytes);
    new (block) bool(paged);
    return reinterpret_cast<T*>(static_cast<char*>(block) + kHeaderBytes);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kPagedBytes) {
      ::operator delete(p);
      return;
    }
    void* block = reinterpret_cast<char*>(p) - kHeaderBytes;
#if defined(MAP_ANONYMOUS)
    if (*static_cast<bool*>(block)) {
      munmap(block, bytes + kHeaderBytes);
      return;
    }
#endif
    ::operator delete(block);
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
