// Thin, throwing wrappers of the host operations that the module performs.
//
// Each wrapper makes exactly one host call (or the one documented sequence)
// and returns a new Ref; a host failure throws HostError. Arguments are
// borrowed. Evaluation order is the caller's: name every intermediate value
// whose order matters instead of nesting calls in one expression.
#pragma once
#include <initializer_list>
#include "host/ref.h"

namespace host {

Ref attr(Borrowed object, Borrowed name);
void set_attr(Borrowed object, Borrowed name, Borrowed value);

// object(*args) with positional arguments only.
Ref call(Borrowed callable, std::initializer_list<Borrowed> args = {});

Ref item(Borrowed object, Borrowed key);
// dict[key] for an exact dict, held by the caller for as long as it is used
// (a later lookup may run a key's __eq__, which can replace the dict's
// items); an empty Ref where the key is absent or its comparison failed (the
// failure is cleared: absent).
Ref dict_get(Borrowed dict, Borrowed key) noexcept;
void set_item(Borrowed object, Borrowed key, Borrowed value);

bool truth(Borrowed object);
Ref compare(Borrowed left, Borrowed right, int op);  // Py_EQ, Py_GT, ...

Ref add(Borrowed left, Borrowed right);
Ref subtract(Borrowed left, Borrowed right);
Ref multiply(Borrowed left, Borrowed right);
Ref divide(Borrowed left, Borrowed right);  // the host's classic `/`
Ref negative(Borrowed operand);
Ref invert(Borrowed operand);

Ref to_int(Borrowed object);    // the host's int()
Ref to_float(Borrowed object);  // the host's float()
Py_ssize_t length(Borrowed object);  // the host's len()

// Runs the host's pending signal handlers: a Ctrl-C becomes the host's
// KeyboardInterrupt (thrown as HostError). Long loops call it now and then,
// since no host bytecode runs there to do it.
void check_interrupts();

// The one integer factory: the host's int (on 2.7 a long only beyond a C long).
Ref new_int(long long value);
Ref new_float(double value);
Ref new_str(const char* text);
Ref new_list(Py_ssize_t size = 0);
Ref new_dict();
Ref new_tuple(std::initializer_list<Borrowed> items);
void append(Borrowed list, Borrowed item);

// The host exception that is set, taken: its str() (the exception cleared).
Ref take_exception_text();

// A capsule of a pointer that outlives it (nothing is freed with it), and
// the pointer of a capsule of that name (TypeError for anything else).
Ref new_capsule(const void* pointer, const char* name);
const void* capsule_pointer(Borrowed capsule, const char* name);

// Walks `iterable` as a for-loop of the host does: a list or tuple by index
// (re-reading the size each step), anything else through its iterator.
template <class Visit>
void for_each(Borrowed iterable_arg, Visit&& visit) {
  PyObject* iterable = iterable_arg.get();
  if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
    const bool is_list = PyList_CheckExact(iterable);
    for (Py_ssize_t i = 0;; ++i) {
      Py_ssize_t size = is_list ? PyList_GET_SIZE(iterable) : PyTuple_GET_SIZE(iterable);
      if (i >= size) break;
      PyObject* element = is_list ? PyList_GET_ITEM(iterable, i) : PyTuple_GET_ITEM(iterable, i);
      Ref held = Ref::borrow(element);
      visit(held);
    }
    return;
  }
  Ref iterator = Ref::steal(PyObject_GetIter(iterable));
  for (;;) {
    Ref element = Ref::steal_maybe(PyIter_Next(iterator.get()));
    if (!element) {
      if (PyErr_Occurred()) fail();
      return;
    }
    visit(element);
  }
}

// Keeps a pending host exception aside while cleanup code calls the host,
// and puts it back afterwards; errors of the cleanup itself are dropped.
class PendingError {
 public:
  PendingError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~PendingError() {
    PyErr_Clear();
    PyErr_Restore(type_, value_, traceback_);
  }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;

 private:
  PyObject* type_;
  PyObject* value_;
  PyObject* traceback_;
};

// `with manager as f: body(f)`: __exit__ is fetched before __enter__ is
// called, in 2.7's order (3.x fetches __enter__ first: only a manager of
// the caller's own, through a rebound open(), could tell);
// an exception of the body is passed to __exit__ with its type, value and
// traceback, and propagates unless __exit__ returns a true value.
template <class Body>
void with_block(Borrowed manager, Body&& body);

// The interned names "__enter__" and "__exit__" (borrowed, immortal).
PyObject* enter_name();
PyObject* exit_name();

}  // namespace host

#include "host/with_block.h"
