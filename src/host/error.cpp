/*
 * Carries failures between C++ and the host: fail() throws for an error already set there, and
 * set_host_error_from_current() turns a caught exception into one.
 */
#include "host/error.h"

#include "host/python.h"

#include <exception>
#include <new>
#include <string>

namespace host {

void fail() { throw HostError(); }

// Call only inside a catch handler: `throw;` with no current exception ends the process.
void set_host_error_from_current() noexcept {
  try {
    throw;
  } catch (const HostError&) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    // Which module and function: the boundary's traceback entry says.
    const std::string message = std::string("unexpected C++ exception: ") + error.what();
    PyErr_SetString(PyExc_SystemError, message.c_str());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
  }
}

}  // namespace host
