/*
 * Turns a host path, exactly a str or a unicode object, into the bytes to open it by; other types
 * give false.
 */
#include "host/paths.h"

#include "host/ref.h"

namespace host {

bool path_bytes(PyObject* path, std::string* bytes) noexcept {
  try {
    if (PyString_CheckExact(path)) {
      bytes->assign(PyString_AS_STRING(path), PyString_GET_SIZE(path));
    } else if (PyUnicode_CheckExact(path) && Py_FileSystemDefaultEncoding != nullptr) {
      Ref encoded = Ref::steal_maybe(PyUnicode_AsEncodedString(path, Py_FileSystemDefaultEncoding, "strict"));
      if (!encoded) {
        // The caller learns of the failure from false alone, so no host error may stay pending.
        PyErr_Clear();
        return false;
      }
      bytes->assign(PyString_AS_STRING(encoded.get()), PyString_GET_SIZE(encoded.get()));
    } else {
      return false;
    }
  } catch (...) {
    return false;
  }
  // A C path ends at its first zero byte: "a\0b" would open "a".
  return bytes->find('\0') == std::string::npos;
}

}  // namespace host
