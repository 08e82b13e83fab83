/*
 * Checks a native call's arguments against a list of names and keeps the values for lookup by
 * name. The constructor sets a TypeError and throws HostError at the first mismatch, so an object
 * that exists holds one owned value per listed name. The lookup and the record reader report
 * failure through the same exception.
 */
#include "host/keywords.h"

#include <cstring>

#include "host/error.h"

namespace host {

Keywords::Keywords(Borrowed args, Borrowed kwargs, const char* function, const char* const* names,
                   std::size_t count)
    : function_(function) {
  if (args.get() != nullptr && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) != 0) {
    PyErr_Format(PyExc_TypeError, "%s takes keyword arguments only", function);
    fail();
  }
  if (kwargs.get() == nullptr || !PyDict_Check(kwargs.get())) {
    PyErr_Format(PyExc_TypeError, "%s: the keyword arguments %s, ... are missing", function, names[0]);
    fail();
  }
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* value = PyDict_GetItemString(kwargs, names[i]);  // borrowed: held at once
    if (value == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s: the keyword argument %s is missing", function, names[i]);
      fail();
    }
    values_.emplace_back(names[i], Ref::borrow(value));
  }
  // The loop above found each listed name, so with distinct names a different size means extra
  // keys: a dict of 3 against 2 names fails here.
  if (static_cast<std::size_t>(PyDict_Size(kwargs)) != count) {
    PyErr_Format(PyExc_TypeError, "%s: a keyword argument it does not take (it takes %d)", function,
                 static_cast<int>(count));
    fail();
  }
}

PyObject* Keywords::operator[](const char* name) const {
  for (const auto& entry : values_)
    if (entry.first == name) return entry.second.get();
  PyErr_Format(PyExc_TypeError, "%s: no argument %s in its schema", function_, name);
  fail();
}

Ref field(Borrowed record, const char* name) { return Ref::steal(PyObject_GetAttrString(record, name)); }

}  // namespace host
