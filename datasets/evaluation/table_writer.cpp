/*
 * Serialises a Python 2 table of plain values as a protocol 0 pickle, walking the objects
 * recursively and appending opcodes to the caller's string. protocol0_table_bytes makes one Writer
 * per table, has save() write the root and what lies under it, and closes with the '.' opcode. The
 * memo shared by save() and put() turns a repeated object into a back reference, and a refused
 * object sends false up through the whole recursion.
 */
#include "evaluation/table_writer.h"

#include <unordered_map>
#include <vector>

#include "evaluation/core/protocol0_writer.h"
#include "native_conditions.h"

namespace detscore {

// The writer knows 2.7's dump (cPickle's memo of shared objects, its S
// strings). 3.x's pickle writes V strings and memoizes every object: until
// the writer knows that form, 3.x tables are written by the host's dump.
#if PY_MAJOR_VERSION < 3

namespace {

using evaluation::append_number;

// The memo's keys are borrowed pointers, so the table must stay alive and unchanged while a Writer
// works on it.
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  // Types are compared exactly, so an instance of a dict or str subclass falls through to the
  // final false. The depth limit bounds the C++ stack.
  bool save(PyObject* object, int depth) {
    if (depth > 100) return false;
    PyTypeObject* type = Py_TYPE(object);
    if (type == &PyBool_Type) {
      out_->append(object == Py_True ? "I01\n" : "I00\n");
      return true;
    }
    if (type == &PyInt_Type) {
      append_number(out_, 'I', PyInt_AS_LONG(object));
      return true;
    }
    if (object == Py_None) {
      out_->push_back('N');
      return true;
    }
    // Strings shorter than two are never memoised, nor looked up.
    if (type == &PyString_Type && PyString_GET_SIZE(object) < 2) {
      evaluation::append_str(out_, PyString_AS_STRING(object), PyString_GET_SIZE(object));
      return true;
    }
    if (type == &PyUnicode_Type && PyUnicode_GET_SIZE(object) < 2) return unicode(object);
    // Lookup is by identity: in a list holding one string object "ab" twice, the list gets index
    // 1, the string 2, and the second item becomes g with 2. Equal but separate strings are both
    // written out.
    auto seen = memo_.find(object);
    if (seen != memo_.end()) {
      append_number(out_, 'g', seen->second);
      return true;
    }
    if (type == &PyString_Type) {
      evaluation::append_str(out_, PyString_AS_STRING(object), PyString_GET_SIZE(object));
      put(object);
      return true;
    }
    if (type == &PyUnicode_Type) {
      if (!unicode(object)) return false;
      put(object);
      return true;
    }
    if (type == &PyList_Type) {
      out_->append("(l");
      // Memoised before its items, so a list that contains itself ends in a back reference instead
      // of endless recursion.
      put(object);
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
        if (!save(PyList_GET_ITEM(object, i), depth + 1)) return false;
        out_->push_back('a');
      }
      return true;
    }
    if (type == &PyDict_Type) {
      out_->append("(d");
      put(object);
      Py_ssize_t position = 0;
      PyObject *key, *value;
      while (PyDict_Next(object, &position, &key, &value)) {
        if (!save(key, depth + 1) || !save(value, depth + 1)) return false;
        // 's' takes the key and value just written off the unpickler's stack.
        out_->push_back('s');
      }
      return true;
    }
    return false;
  }

 private:
  void put(PyObject* object) {
    const long index = static_cast<long>(memo_.size()) + 1;  // cPickle's memo counts from 1
    memo_.emplace(object, index);
    append_number(out_, 'p', index);
  }

  bool unicode(PyObject* object) {
    if (sizeof(Py_UNICODE) != 4) return false;  // a narrow build writes surrogates its own way
    const Py_ssize_t size = PyUnicode_GET_SIZE(object);
    const Py_UNICODE* units = PyUnicode_AS_UNICODE(object);
    code_points_.assign(units, units + size);
    evaluation::append_unicode(out_, code_points_.data(), code_points_.size());
    return true;
  }

  std::string* out_;
  std::unordered_map<PyObject*, long> memo_;
  std::vector<unsigned int> code_points_;
};

}  // namespace

bool protocol0_table_bytes(PyObject* table, std::string* out) noexcept {
  try {
    out->clear();
    Writer writer(out);
    if (!writer.save(table, 0)) return false;
    out->push_back('.');
    return true;
  } catch (...) {
    return false;
  }
}

#else

bool protocol0_table_bytes(PyObject*, std::string*) noexcept { return false; }

#endif

}  // namespace detscore
