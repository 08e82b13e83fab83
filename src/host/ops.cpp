/*
 * Turns results of the host's C calls into C++ ones: a new reference becomes a Ref, and a null
 * object or a negative status becomes HostError. Callers can therefore chain operations without
 * testing each result, and the Refs they hold drop their references as the exception unwinds. The
 * version switch in the middle puts the number and string calls of 2.7 and 3.x behind one set of
 * names. The dict lookup stands apart: it reports a missing key as an empty Ref and does not
 * throw.
 */
#include "host/ops.h"

#include <climits>

namespace host {

namespace {
// Interned on first use and kept for the life of the process.
PyObject* intern_forever(const char* text) {
#if PY_MAJOR_VERSION >= 3
  PyObject* s = PyUnicode_InternFromString(text);
#else
  PyObject* s = PyString_InternFromString(text);
#endif
  // Ends the process here, so the statics that keep this result never hold a null pointer.
  if (s == nullptr) Py_FatalError("cannot intern a name");
  return s;
}
}  // namespace

PyObject* enter_name() {
  static PyObject* const name = intern_forever("__enter__");
  return name;
}

PyObject* exit_name() {
  static PyObject* const name = intern_forever("__exit__");
  return name;
}

Ref attr(Borrowed object, Borrowed name) { return Ref::steal(PyObject_GetAttr(object, name)); }

void set_attr(Borrowed object, Borrowed name, Borrowed value) {
  if (PyObject_SetAttr(object, name, value) < 0) fail();
}

Ref call(Borrowed callable, std::initializer_list<Borrowed> args) {
  Ref arguments = new_tuple(args);
  return Ref::steal(PyObject_Call(callable, arguments.get(), nullptr));
}

Ref item(Borrowed object, Borrowed key) { return Ref::steal(PyObject_GetItem(object, key)); }

Ref dict_get(Borrowed dict, Borrowed key) noexcept {
  return Ref::borrow_maybe(PyDict_GetItem(dict, key));  // PyDict_GetItem clears a comparison's error
}

void set_item(Borrowed object, Borrowed key, Borrowed value) {
  if (PyObject_SetItem(object, key, value) < 0) fail();
}

bool truth(Borrowed object) {
  int result = PyObject_IsTrue(object);
  if (result < 0) fail();
  return result != 0;
}

Ref compare(Borrowed left, Borrowed right, int op) {
  return Ref::steal(PyObject_RichCompare(left, right, op));
}

Ref add(Borrowed left, Borrowed right) { return Ref::steal(PyNumber_Add(left, right)); }
Ref subtract(Borrowed left, Borrowed right) { return Ref::steal(PyNumber_Subtract(left, right)); }
Ref multiply(Borrowed left, Borrowed right) { return Ref::steal(PyNumber_Multiply(left, right)); }
#if PY_MAJOR_VERSION >= 3
// The stages divide floats and arrays only: 3.x's `/` is what 2.7's was.
Ref divide(Borrowed left, Borrowed right) { return Ref::steal(PyNumber_TrueDivide(left, right)); }
Ref new_int(long long value) { return Ref::steal(PyLong_FromLongLong(value)); }
Ref new_str(const char* text) { return Ref::steal(PyUnicode_FromString(text)); }
Ref to_int(Borrowed object) { return Ref::steal(PyNumber_Long(object)); }
#else
Ref divide(Borrowed left, Borrowed right) { return Ref::steal(PyNumber_Divide(left, right)); }
// 2.7's int holds a C long; only a larger value is a long.
Ref new_int(long long value) {
  // Where a C long has 32 bits, 2147483647 gives an int and 2147483648 goes on to the long below.
  if (value >= LONG_MIN && value <= LONG_MAX) return Ref::steal(PyInt_FromLong(static_cast<long>(value)));
  return Ref::steal(PyLong_FromLongLong(value));
}
Ref new_str(const char* text) { return Ref::steal(PyString_FromString(text)); }
Ref to_int(Borrowed object) { return Ref::steal(PyNumber_Int(object)); }
#endif
Ref negative(Borrowed operand) { return Ref::steal(PyNumber_Negative(operand)); }
Ref invert(Borrowed operand) { return Ref::steal(PyNumber_Invert(operand)); }

Ref to_float(Borrowed object) {
  // An exact float is handed back as itself with one more reference; an int or an instance of a
  // float subclass goes through the conversion.
  if (PyFloat_CheckExact(object)) return Ref::borrow(object);
  return Ref::steal(PyNumber_Float(object));
}

Py_ssize_t length(Borrowed object) {
  Py_ssize_t size = PyObject_Size(object);
  if (size < 0) fail();
  return size;
}

Ref new_float(double value) { return Ref::steal(PyFloat_FromDouble(value)); }
Ref new_list(Py_ssize_t size) { return Ref::steal(PyList_New(size)); }
Ref new_dict() { return Ref::steal(PyDict_New()); }

Ref take_exception_text() {
  PyObject *type, *value, *traceback;
  // Fetching clears the pending exception, so the str() below runs with none set; if that raises,
  // its own exception leaves as HostError.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  const Ref held_type = Ref::steal_maybe(type), held_value = Ref::steal_maybe(value),
            held_traceback = Ref::steal_maybe(traceback);
  // With no exception pending the value is null, and the text is that of None.
  return Ref::steal(PyObject_Str(held_value ? held_value.get() : Py_None));
}

Ref new_capsule(const void* pointer, const char* name) {
  return Ref::steal(PyCapsule_New(const_cast<void*>(pointer), name, nullptr));
}

const void* capsule_pointer(Borrowed capsule, const char* name) {
  // Tests the type, the name and the pointer without raising, so the TypeError is set here and the
  // fetch after it cannot fail.
  if (!PyCapsule_IsValid(capsule.get(), name)) {
    PyErr_Format(PyExc_TypeError, "expected a capsule named %s", name);
    fail();
  }
  return PyCapsule_GetPointer(capsule.get(), name);
}

Ref new_tuple(std::initializer_list<Borrowed> items) {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t index = 0;
  // The tuple slot takes over a reference, so each borrowed element first gets one of its own. A
  // null element throws, and the partly filled tuple is freed with its Ref.
  for (Borrowed element : items) PyTuple_SET_ITEM(tuple.get(), index++, Ref::borrow(element).release());
  return tuple;
}

void append(Borrowed list, Borrowed element) {
  if (PyList_Append(list, element) < 0) fail();
}

void check_interrupts() {
  if (PyErr_CheckSignals() < 0) fail();
}

}  // namespace host
