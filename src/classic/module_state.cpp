/*
 * Holds the single process-wide state object and resolves module-level names against it, so
 * create_state() has to run before state() or global().
 */
#include "classic/module_state.h"

#include "host/text.h"

namespace detscore {

namespace {
State* the_state = nullptr;
}

State& state() { return *the_state; }

State& create_state() {
  // Deliberately never deleted: see the header.
  if (the_state == nullptr) the_state = new State();
  return *the_state;
}

void raise_name_error(host::Borrowed name) {
  std::string text;
  host::str_bytes(name, &text);
  PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", text.c_str());
  host::fail();
}

host::Ref global(host::Borrowed name) {
  State& s = state();
  // PyDict_GetItem lends its reference, hence the borrow; PyObject_GetAttr below returns a new
  // one, hence the steal.
  PyObject* found = PyDict_GetItem(s.globals.get(), name);
  if (found != nullptr) return host::Ref::borrow(found);
  host::Ref from_builtin = host::Ref::steal_maybe(PyObject_GetAttr(s.builtin.get(), name));
  if (!from_builtin) raise_name_error(name);
  return from_builtin;
}

}  // namespace detscore
