/*
 * Prints one value to the host's current sys.stdout, stopping with the host's error at the first
 * write that fails.
 */
#include "print_line.h"

namespace detscore {

void print_line(PyObject* value) {
  PyObject* stream = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
  if (stream == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
    host::fail();
  }
  // Writing can run Python code that replaces sys.stdout, so the stream needs a reference of its
  // own until the end.
  host::Ref held = host::Ref::borrow(stream);
  if (PyFile_SoftSpace(held, 0)) {
    if (PyFile_WriteString(" ", held) < 0) host::fail();
  }
  if (PyFile_WriteObject(value, held, Py_PRINT_RAW) < 0) host::fail();
  if (PyFile_WriteString("\n", held) < 0) host::fail();
}

}  // namespace detscore
