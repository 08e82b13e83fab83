/*
 * Moves text, small integers and error numbers between host objects and C++ buffers, with one set
 * of functions written twice, for 3.x and for 2.7. The read functions report failure by returning
 * false and clear the host exception, while those that make objects throw HostError. Views point
 * into the host object, so the caller must keep that object alive while using them. The functions
 * after the version switch build on the ones inside it.
 */
#include "host/text.h"

#include <cstring>

#if PY_MAJOR_VERSION < 3
// 2.7 names the struct of its OSError after EnvironmentError.
typedef PyEnvironmentErrorObject PyOSErrorObject;
#endif

namespace host {

#if PY_MAJOR_VERSION >= 3

bool is_str(Borrowed object) noexcept { return PyUnicode_CheckExact(object); }

bool str_view(Borrowed str, const char** data, Py_ssize_t* size) noexcept {
  *data = PyUnicode_AsUTF8AndSize(str, size);
  // A str with a lone surrogate has no UTF-8 form and ends here. On success the bytes are cached
  // in the str itself, so nothing is to be freed.
  if (*data == nullptr) {
    PyErr_Clear();
    return false;
  }
  return true;
}

Ref new_str(const char* data, std::size_t size) {
  return Ref::steal(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict"));
}

Ref new_ascii_str(const char* data, std::size_t size) {
  // A maximum character of 127 gives storage of one byte per character, which is why a plain copy
  // fills it. The caller must pass bytes below 128, as nothing here checks them.
  Ref text = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
  std::memcpy(PyUnicode_DATA(text.get()), data, size);
  return text;
}

bool small_int(Borrowed object, long* value) noexcept {
  // The exact test also keeps out True and False, whose type is a subclass of int.
  if (!PyLong_CheckExact(object)) return false;
  int overflow = 0;
  *value = PyLong_AsLongAndOverflow(object, &overflow);
  if (overflow != 0) return false;
  // -1 is both a valid value and the error mark, so only a pending exception tells them apart.
  if (*value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

TextForm text_form(Borrowed object) noexcept {
  return PyUnicode_CheckExact(object) ? TextForm::kCodePoints : TextForm::kOther;
}

void byte_string_view(Borrowed, const char** data, Py_ssize_t* size) noexcept {
  *data = nullptr;  // 3.x's tables hold no byte strings
  *size = 0;
}

bool code_points(Borrowed text, std::vector<unsigned int>* points) noexcept {
  if (PyUnicode_READY(text.get()) < 0) {
    PyErr_Clear();
    return false;
  }
  const int kind = PyUnicode_KIND(text.get());
  const void* data = PyUnicode_DATA(text.get());
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
  try {
    points->resize(static_cast<std::size_t>(length));
  } catch (...) {
    return false;
  }
  // The storage width varies with the widest character in the text, so each one is read through
  // its kind and widened.
  for (Py_ssize_t i = 0; i < length; ++i) (*points)[i] = PyUnicode_READ(kind, data, i);
  return true;
}

#else

bool is_str(Borrowed object) noexcept { return PyString_CheckExact(object); }

bool str_view(Borrowed str, const char** data, Py_ssize_t* size) noexcept {
  *data = PyString_AS_STRING(str.get());
  *size = PyString_GET_SIZE(str.get());
  return true;
}

Ref new_str(const char* data, std::size_t size) {
  return Ref::steal(PyString_FromStringAndSize(data, static_cast<Py_ssize_t>(size)));
}

Ref new_ascii_str(const char* data, std::size_t size) { return new_str(data, size); }

bool small_int(Borrowed object, long* value) noexcept {
  if (!PyInt_CheckExact(object)) return false;
  *value = PyInt_AS_LONG(object.get());
  return true;
}

TextForm text_form(Borrowed object) noexcept {
  if (PyString_CheckExact(object)) return TextForm::kByteString;
  // A narrow build writes surrogate pairs its own way.
  if (PyUnicode_CheckExact(object) && sizeof(Py_UNICODE) == 4) return TextForm::kCodePoints;
  return TextForm::kOther;
}

void byte_string_view(Borrowed byte_string, const char** data, Py_ssize_t* size) noexcept {
  *data = PyString_AS_STRING(byte_string.get());
  *size = PyString_GET_SIZE(byte_string.get());
}

bool code_points(Borrowed text, std::vector<unsigned int>* points) noexcept {
  const Py_UNICODE* units = PyUnicode_AS_UNICODE(text.get());
  try {
    points->assign(units, units + PyUnicode_GET_SIZE(text.get()));
  } catch (...) {
    return false;
  }
  return true;
}

#endif

Ref element_text(const char* utf8, std::size_t size, bool ascii) {
#if PY_MAJOR_VERSION < 3
  // On 2.7 the flag picks the result type: a byte string for ASCII, a unicode object otherwise. On
  // 3.x both cases decode to str.
  if (ascii) return new_str(utf8, size);
#else
  (void)ascii;
#endif
  return Ref::steal(PyUnicode_DecodeUTF8(utf8, static_cast<Py_ssize_t>(size), "strict"));
}

Ref new_bytes(const char* data, std::size_t size) {
#if PY_MAJOR_VERSION >= 3
  return Ref::steal(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size)));
#else
  return Ref::steal(PyString_FromStringAndSize(data, static_cast<Py_ssize_t>(size)));
#endif
}

long os_error_number(Borrowed error) noexcept {
  // Accepts subclasses too, and must come before the cast below, which reads the error's struct
  // directly.
  if (error == nullptr || !PyObject_TypeCheck(error, reinterpret_cast<PyTypeObject*>(PyExc_EnvironmentError)))
    return 0;
  PyObject* number = reinterpret_cast<PyOSErrorObject*>(error.get())->myerrno;
  long value;
  // An error made without a number, or with something other than a plain int there, gives 0, the
  // same as no error.
  return number != nullptr && small_int(number, &value) ? value : 0;
}

bool str_bytes(Borrowed str, std::string* bytes) noexcept {
  const char* data;
  Py_ssize_t size;
  if (!str_view(str, &data, &size)) return false;
  try {
    bytes->assign(data, static_cast<std::size_t>(size));
  } catch (...) {
    return false;
  }
  return true;
}

// The type test must come first: on 2.7 the view reads the object through macros that check
// nothing.
bool str_text(Borrowed object, std::string* bytes) noexcept { return is_str(object) && str_bytes(object, bytes); }

Ref new_ascii_str_list(const std::vector<std::string>& texts) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  // The list slot takes over the released reference. If making a string throws, the slots still
  // empty are null, and the list is freed with its Ref.
  for (std::size_t i = 0; i < texts.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_ascii_str(texts[i].data(), texts[i].size()).release());
  return list;
}

}  // namespace host
