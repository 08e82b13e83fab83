#include "host/buffers.h"

#include <cerrno>

namespace host {

BufferView::BufferView(Borrowed object) {
  if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) != 0) fail();
}

BufferView::~BufferView() { PyBuffer_Release(&view_); }

ShapedBuffer::ShapedBuffer(Borrowed object) noexcept {
  valid_ = PyObject_CheckBuffer(object.get()) &&
           PyObject_GetBuffer(object.get(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0;
  if (!valid_) PyErr_Clear();  // no buffer, or not a contiguous one: another way is taken
}

ShapedBuffer::~ShapedBuffer() {
  if (valid_) PyBuffer_Release(&view_);
}

char ShapedBuffer::code() const {
  const char* format = view_.format != nullptr ? view_.format : "B";
  if (*format == '@' || *format == '=' || (*format == '<' && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)) ++format;
  return format[0] != '\0' && format[1] == '\0' ? format[0] : '\0';
}

Ref new_bytearray(const void* data, std::size_t size) {
  return Ref::steal(PyByteArray_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
}

std::uint8_t* bytearray_bytes(Borrowed bytearray) {
  return reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(bytearray.get()));
}

std::size_t as_size(Borrowed number) {
  Ref as_int = Ref::steal(PyNumber_Long(number));  // 2.7's int becomes a long, as the call needs
  const unsigned long long value = PyLong_AsUnsignedLongLongMask(as_int.get());
  if (PyErr_Occurred()) fail();
  return static_cast<std::size_t>(value);
}

Ref new_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

void unpack(Borrowed tuple, const char* function, std::initializer_list<PyObject**> items) {
  if (!PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple.get()) != static_cast<Py_ssize_t>(items.size())) {
    PyErr_Format(PyExc_TypeError, "%s takes a tuple of %d items", function, static_cast<int>(items.size()));
    fail();
  }
  Py_ssize_t i = 0;
  for (PyObject** item : items) *item = PyTuple_GET_ITEM(tuple.get(), i++);
}

void raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  fail();
}

void raise_os_error(int error_number, const std::string& path) {
  errno = error_number;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  fail();
}

void raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  fail();
}

long as_long(Borrowed number) {
  const long value = PyLong_AsLong(number);
  if (value == -1 && PyErr_Occurred()) fail();
  return value;
}

double as_double(Borrowed number) {
  const double value = PyFloat_AsDouble(number);
  if (value == -1.0 && PyErr_Occurred()) fail();
  return value;
}

}  // namespace host
