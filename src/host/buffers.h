// Plain values exchanged with the host by the scoring module: contiguous
// memory (a borrowed view of an object's bytes; new byte arrays that the
// host owns), numbers, argument tuples and errors. The same calls on both
// hosts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include "host/ref.h"

namespace host {

// A read-only view of `object`'s bytes, held for the life of the view.
// Throws HostError when the object has no contiguous buffer.
class BufferView {
 public:
  explicit BufferView(Borrowed object);
  ~BufferView();
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  const char* data() const { return static_cast<const char*>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_;
};

// A C-contiguous view of an object's buffer with its element format and
// shape (the buffer protocol's, as numpy arrays and memoryviews give it).
// With kArrayLike, an object without a buffer of its own (an array
// library's tensor) is read through the array its __array__() gives, held
// with the view: zero-copy where the library can. `valid()` is false where
// there is no such buffer: the caller then takes another way. No host
// error is left set then, except one that is not an Exception (a
// KeyboardInterrupt raised in __array__), which the caller must pass on.
enum class Source { kBuffer, kArrayLike };

class ShapedBuffer {
 public:
  explicit ShapedBuffer(Borrowed object, Source source = Source::kBuffer) noexcept;
  ~ShapedBuffer();
  ShapedBuffer(const ShapedBuffer&) = delete;
  ShapedBuffer& operator=(const ShapedBuffer&) = delete;
  bool valid() const { return valid_; }
  const void* data() const { return view_.buf; }
  int ndim() const { return valid_ ? view_.ndim : -1; }  // -1 without a buffer
  std::size_t extent(int axis) const { return static_cast<std::size_t>(view_.shape[axis]); }
  std::size_t itemsize() const { return static_cast<std::size_t>(view_.itemsize); }
  // The struct-module code of one element ('d', 'f', 'q', 'l', 'i', 'B', '?', ...),
  // without a native byte-order prefix; '\0' for a format of another byte order or several fields.
  char code() const;

 private:
  bool take(Borrowed object) noexcept;
  Ref array_;  // what __array__() gave, where the view is of it
  Py_buffer view_;
  bool valid_;
};

// A new bytearray holding a copy of [data, data + size); with data null,
// `size` bytes to be written through bytearray_bytes.
Ref new_bytearray(const void* data, std::size_t size);
std::uint8_t* bytearray_bytes(Borrowed bytearray);

// The host's int or float as a C value; throws HostError on failure.
long as_long(Borrowed number);
double as_double(Borrowed number);
std::size_t as_size(Borrowed number);  // any int, taken modulo 2**64
Ref new_bool(bool value);

// The items of an argument tuple of exactly items.size() elements,
// borrowed; otherwise a TypeError naming `function`.
void unpack(Borrowed tuple, const char* function, std::initializer_list<PyObject**> items);

// Sets the host's ValueError or TypeError and throws HostError.
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);
// Sets the host's OSError of `error_number` for `path` (as its os
// functions set it) and throws HostError.
[[noreturn]] void raise_os_error(int error_number, const std::string& path);

// Releases the host's lock for the life of the object: only native work
// that touches no host object may run meanwhile.
class WithoutLock {
 public:
  WithoutLock() : saved_(PyEval_SaveThread()) {}
  ~WithoutLock() { PyEval_RestoreThread(saved_); }

  // Takes the lock back for a moment to run the host's signal handlers
  // (in the main thread; elsewhere they wait for it): true where one
  // raised, Ctrl-C's KeyboardInterrupt say, whose error is then set. The
  // caller stops its work and, once the lock is back, fails.
  bool signal_raised() {
    PyEval_RestoreThread(saved_);
    const bool raised = PyErr_CheckSignals() != 0;
    saved_ = PyEval_SaveThread();
    return raised;
  }
  WithoutLock(const WithoutLock&) = delete;
  WithoutLock& operator=(const WithoutLock&) = delete;

 private:
  PyThreadState* saved_;
};

}  // namespace host
