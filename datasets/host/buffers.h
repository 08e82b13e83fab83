// Contiguous memory shared with the host: a borrowed view of an object's
// bytes (bytes, bytearray, a C-contiguous array), and new byte arrays that
// the host owns. The same calls on both hosts.
#pragma once
#include <cstddef>
#include "host/ref.h"

namespace host {

// A read-only view of `object`'s bytes, held for the life of the view.
// Throws HostError when the object has no contiguous buffer.
class BufferView {
 public:
  explicit BufferView(PyObject* object);
  ~BufferView();
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  const char* data() const { return static_cast<const char*>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_;
};

// A new bytearray holding a copy of [data, data + size).
Ref new_bytearray(const void* data, std::size_t size);

// The host's int or float as a C value; throws HostError on failure.
long as_long(PyObject* number);
double as_double(PyObject* number);

// Releases the host's lock for the life of the object: only native work
// that touches no host object may run meanwhile.
class WithoutLock {
 public:
  WithoutLock() : saved_(PyEval_SaveThread()) {}
  ~WithoutLock() { PyEval_RestoreThread(saved_); }
  WithoutLock(const WithoutLock&) = delete;
  WithoutLock& operator=(const WithoutLock&) = delete;

 private:
  PyThreadState* saved_;
};

}  // namespace host
