#include "host/boundary.h"

#include <new>

namespace host {

const char* const kTracebackFile = "datasets\\detscore";

void fail() { throw HostError(); }

void set_host_error_from_current() noexcept {
  try {
    throw;
  } catch (const HostError&) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in datasets.detscore");
  }
}

void add_traceback(const char* function, int line, PyObject* globals) noexcept {
  // The frame and code objects are made with the exception fetched, so that
  // their creation cannot disturb it; PyTraceBack_Here needs it restored.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyCodeObject* code = PyCode_NewEmpty(kTracebackFile, function, line);
  PyFrameObject* frame = nullptr;
  if (code != nullptr && globals != nullptr) {
    frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
  }
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  if (frame != nullptr) {
    frame->f_lineno = line;
    PyTraceBack_Here(frame);
  }
  drop_reference_maybe(reinterpret_cast<PyObject*>(frame));
  drop_reference_maybe(reinterpret_cast<PyObject*>(code));
}

}  // namespace host
