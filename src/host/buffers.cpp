#include "host/buffers.h"

#include "host/dialect.h"
#include "host/text.h"

#include <string>

#include <cerrno>

namespace host {

BufferView::BufferView(Borrowed object) {
  if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) != 0) fail();
}

BufferView::~BufferView() { PyBuffer_Release(&view_); }

namespace {

// An interned name, made once and kept for the process's life; null (no
// error left set) where it could not be made.
PyObject* kept_name(PyObject** name, const char* text) noexcept {
  if (*name == nullptr) {
    try {
      *name = intern(text).release();
    } catch (...) {
      PyErr_Clear();
    }
  }
  return *name;
}

// Clears the error of a failed call into the caller's object where it is
// an Exception; one that is not (a KeyboardInterrupt) stays set.
void clear_if_exception() noexcept {
  if (PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
}

// Whether an array-like object is on the CPU: it has no `device`, or its
// str begins with "cpu". False where reading it fails: the caller's other
// way names why.
bool on_cpu(Borrowed object) noexcept {
  static PyObject* name = nullptr;
  if (kept_name(&name, "device") == nullptr) return false;
  PyObject* device = PyObject_GetAttr(object.get(), name);
  if (device == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      clear_if_exception();
      return false;
    }
    PyErr_Clear();
    return true;
  }
  const Ref held = Ref::steal(device);
  if (device == Py_None) return true;
  PyObject* text = PyObject_Str(device);
  if (text == nullptr) {
    clear_if_exception();
    return false;
  }
  const Ref text_held = Ref::steal(text);
  std::string bytes;
  if (!str_text(text_held, &bytes)) {
    PyErr_Clear();
    return false;
  }
  return bytes.compare(0, 3, "cpu") == 0;
}

}  // namespace

ShapedBuffer::ShapedBuffer(Borrowed object, Source source) noexcept : valid_(false) {
  if (take(object) || source != Source::kArrayLike || PyObject_CheckBuffer(object.get())) return;
  static PyObject* method = nullptr;
  if (kept_name(&method, "__array__") == nullptr || !on_cpu(object)) return;
  PyObject* array = PyObject_CallMethodObjArgs(object.get(), method, nullptr);
  if (array == nullptr) {
    // No such method, or it refused (a tensor that records gradients, of a
    // type numpy has not): the caller's other way reads it or names why.
    clear_if_exception();
    return;
  }
  array_ = Ref::steal(array);
  take(array_);
}

bool ShapedBuffer::take(Borrowed object) noexcept {
  valid_ = PyObject_CheckBuffer(object.get()) &&
           PyObject_GetBuffer(object.get(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0;
  if (!valid_) PyErr_Clear();  // no buffer, or not a contiguous one: another way is taken
  return valid_;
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
