/*
 * Writes an annotation table as pickle protocol 0 text in one recursive walk of the object tree.
 * Each value is appended to the caller's string as the walk reaches it; containers and longer
 * texts also get memo numbers, so that meeting the same object again writes a short reference.
 * Details that depend on the host, such as the first memo number, come from host::dump_forms(). A
 * value the walk cannot write makes the whole result false.
 */
#include "classic/evaluation/table_writer.h"

#include <unordered_map>
#include <vector>

#include "core/cache/protocol0_writer.h"
#include "host/dialect.h"
#include "host/text.h"
#include "classic/native_conditions.h"

namespace detscore {

namespace {

using cache::append_number;

class Writer {
 public:
  explicit Writer(std::string* out) : out_(out), forms_(host::dump_forms()) {}

  bool save(host::Borrowed object, int depth) {
    // The table itself is at depth 0, so values down to depth 100 are written and deeper ones give
    // false, which bounds the recursion.
    if (depth > 100) return false;
    PyTypeObject* type = Py_TYPE(object);
    if (type == &PyBool_Type) {
      out_->append(object == Py_True ? "I01\n" : "I00\n");
      return true;
    }
    long value;
    if (host::small_int(object, &value)) return integer(value);
    if (object == Py_None) {
      out_->push_back('N');
      return true;
    }
    const host::TextForm text = host::text_form(object);
    // Texts under the host's length limit are written out at each meeting and take no memo number,
    // so later numbers must not count them.
    if (text != host::TextForm::kOther && text_length(object, text) < forms_.shortest_memoized_text)
      return write_text(object, text);
    auto seen = memo_.find(object);
    if (seen != memo_.end()) {
      append_number(out_, 'g', seen->second);
      return true;
    }
    if (text != host::TextForm::kOther) {
      if (!write_text(object, text)) return false;
      put(object);
      return true;
    }
    if (type == &PyList_Type) {
      out_->append("(l");
      // The list is numbered before its items, so a list that contains itself is met again as a
      // reference instead of being walked without end.
      put(object);
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object.get()); ++i) {
        if (!save(PyList_GET_ITEM(object.get(), i), depth + 1)) return false;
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
        out_->push_back('s');
      }
      return true;
    }
    return false;
  }

 private:
  bool integer(long value) {
    cache::append_int(out_, value, forms_.large_ints_as_long);
    return true;
  }

  std::size_t text_length(host::Borrowed object, host::TextForm text) {
    if (text == host::TextForm::kByteString) {
      const char* data;
      Py_ssize_t size;
      host::byte_string_view(object, &data, &size);
      return static_cast<std::size_t>(size);
    }
    return static_cast<std::size_t>(PyObject_Length(object));  // no failure for an exact str
  }

  bool write_text(host::Borrowed object, host::TextForm text) {
    if (text == host::TextForm::kByteString) {
      const char* data;
      Py_ssize_t size;
      host::byte_string_view(object, &data, &size);
      cache::append_str(out_, data, static_cast<std::size_t>(size));
      return true;
    }
    if (!host::code_points(object, &code_points_)) return false;
    cache::append_unicode(out_, code_points_.data(), code_points_.size(), forms_.escape_controls);
    return true;
  }

  void put(host::Borrowed object) {
    // The size is read before the insertion: with a first index of 1, the first object gets 1 and
    // the second gets 2.
    const long index = static_cast<long>(memo_.size()) + forms_.first_memo_index;
    memo_.emplace(object, index);
    append_number(out_, 'p', index);
  }

  std::string* out_;
  const host::DumpForms& forms_;
  std::unordered_map<PyObject*, long> memo_;
  std::vector<unsigned int> code_points_;
};

}  // namespace

bool protocol0_table_bytes(host::Borrowed table, std::string* out) noexcept {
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

}  // namespace detscore
