/*
 * Turns a path object into raw bytes for native code, or answers false. Exact string types alone
 * are taken, so an instance of a subclass or another kind of path object is refused, and host
 * exceptions raised on the way are cleared here.
 */
#include "host/paths.h"

#include "host/ref.h"

namespace host {

namespace {

bool assign(Borrowed bytes_object, std::string* bytes) {
  char* data;
  Py_ssize_t size;
#if PY_MAJOR_VERSION >= 3
  if (PyBytes_AsStringAndSize(bytes_object, &data, &size) < 0) return false;
#else
  if (PyString_AsStringAndSize(bytes_object, &data, &size) < 0) return false;
#endif
  // Given a size pointer, the calls above accept embedded zero bytes; copying by size keeps them
  // for the test at the end of path_bytes.
  bytes->assign(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

bool path_bytes(Borrowed path, std::string* bytes) noexcept {
  try {
#if PY_MAJOR_VERSION >= 3
    if (PyBytes_CheckExact(path)) {
      if (!assign(path, bytes)) throw HostError();
    } else if (PyUnicode_CheckExact(path)) {
      Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(path));
      if (!assign(encoded, bytes)) throw HostError();
    } else {
      return false;
    }
#else
    if (PyString_CheckExact(path)) {
      if (!assign(path, bytes)) throw HostError();
    } else if (PyUnicode_CheckExact(path) && Py_FileSystemDefaultEncoding != nullptr) {
      Ref encoded = Ref::steal(PyUnicode_AsEncodedString(path, Py_FileSystemDefaultEncoding, "strict"));
      if (!assign(encoded, bytes)) throw HostError();
    } else {
      return false;
    }
#endif
  } catch (const HostError&) {
    PyErr_Clear();
    return false;
  } catch (...) {
    return false;
  }
  // When this gives false, the caller's string has already been overwritten.
  return bytes->find('\0') == std::string::npos;
}

}  // namespace host
