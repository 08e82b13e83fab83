#include "host/error.h"

#include "host/dialect.h"  // module_identity, for the message

#include <string>

#include <new>

namespace host {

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
    const std::string message = "unexpected C++ exception in " + module_identity().dotted_name;
    PyErr_SetString(PyExc_SystemError, message.c_str());
  }
}

}  // namespace host
