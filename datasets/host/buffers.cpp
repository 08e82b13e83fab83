/*
 * Wraps the host's buffer and number calls so that a failure becomes a C++ exception through
 * fail(), with the host's error left set.
 */
#include "host/buffers.h"

namespace host {

BufferView::BufferView(PyObject* object) {
  // If this throws, the destructor does not run, so a view that was not obtained is not released.
  if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) != 0) fail();
}

BufferView::~BufferView() { PyBuffer_Release(&view_); }

Ref new_bytearray(const void* data, std::size_t size) {
  return Ref::steal(PyByteArray_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
}

long as_long(PyObject* number) {
  const long value = PyLong_AsLong(number);
  // -1 is also a valid result; only a pending error tells the two apart.
  if (value == -1 && PyErr_Occurred()) fail();
  return value;
}

double as_double(PyObject* number) {
  const double value = PyFloat_AsDouble(number);
  if (value == -1.0 && PyErr_Occurred()) fail();
  return value;
}

}  // namespace host
