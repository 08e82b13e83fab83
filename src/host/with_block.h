// Implementation of host::with_block (included by host/ops.h).
#pragma once

namespace host {

template <class Body>
void with_block(Borrowed manager, Body&& body) {
  // Both methods are looked up before enter is called, so a manager that lacks either one fails
  // while nothing has been entered yet.
  Ref exit = attr(manager, exit_name());
  Ref enter = attr(manager, enter_name());
  Ref target = call(enter);
  try {
    body(target);
  } catch (...) {
    set_host_error_from_current();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // Refs own the three parts before exit runs, so they are released if exit throws or suppresses
    // the error; PyErr_Restore takes them back otherwise.
    Ref type_ref = Ref::steal_maybe(type);
    Ref value_ref = Ref::steal_maybe(value);
    Ref traceback_ref = Ref::steal_maybe(traceback);
    PyObject* traceback_arg = traceback ? traceback : Py_None;
    PyObject* value_arg = value ? value : Py_None;
    Ref suppress = call(exit, {type, value_arg, traceback_arg});
    if (truth(suppress)) return;
    PyErr_Restore(type_ref.release(), value_ref.release(), traceback_ref.release());
    fail();
  }
  call(exit, {Py_None, Py_None, Py_None});
}

}  // namespace host
