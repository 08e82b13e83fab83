// Where exceptions leave the module: the boundary of an exported function.
#pragma once
#include <utility>
#include "host/python.h"
#include "host/dialect.h"
#include "host/ref.h"

namespace host {

// The traceback position of a running function: its entry name and the line
// of the statement now running. Bodies update `line` as they go.
struct Trace {
  const char* function;
  int line;
};

// Adds one traceback entry to the pending exception, with a frame whose
// globals are `globals`. Keeps the exception itself unchanged.
void add_traceback(const char* function, int line, Borrowed globals) noexcept;

// Runs `body` (returning a Ref); a failure becomes NULL with the pending
// host exception and one traceback entry at trace.line.
template <class Body>
PyObject* boundary(Trace& trace, Body&& body) noexcept {
  try {
    Ref result = std::forward<Body>(body)();
    return result.release();
  } catch (...) {
    set_host_error_from_current();
  }
  add_traceback(trace.function, trace.line, module_identity().globals);
  return nullptr;
}

}  // namespace host
