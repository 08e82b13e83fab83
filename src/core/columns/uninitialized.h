// Columns whose memory is left uninitialised when made, for worker threads
// to fill in place: each page is then first touched by the thread that
// writes it, in parallel, instead of being zeroed by the caller first.
// Only for trivial element types. Move-only. No host types.
#pragma once
#include <cstddef>
#include <memory>
#include <type_traits>

namespace detscore {
namespace columns {

template <class T>
class UninitializedColumn {
  static_assert(std::is_trivial<T>::value, "elements left as they are");

 public:
  using value_type = T;
  UninitializedColumn() = default;
  explicit UninitializedColumn(std::size_t size) : data_(size > 0 ? new T[size] : nullptr), size_(size) {}
  UninitializedColumn(UninitializedColumn&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
    other.size_ = 0;
  }
  UninitializedColumn& operator=(UninitializedColumn&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
    return *this;
  }

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0;
};

}  // namespace columns
}  // namespace detscore
