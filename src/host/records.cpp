/*
 * Builds a host struct-sequence type from a static list of field names and makes records of it.
 * The constructor describes the type to the host once; after that each record is filled by
 * position, with a reference of its own to each value.
 */
#include "host/records.h"

#include <string>

#include "host/buffers.h"
#include "host/dialect.h"
#include "host/ops.h"

namespace host {

RecordType::RecordType(const RecordFields& fields) : fields_(fields), type_(nullptr) {
  // The host keeps pointers into these: they live as long as the process.
  PyStructSequence_Field* described = new PyStructSequence_Field[fields.count + 1];
  for (std::size_t i = 0; i < fields.count; ++i) described[i] = {const_cast<char*>(fields.names[i]), nullptr};
  // A null name ends the array, hence the extra slot: 3 fields take 4 entries.
  described[fields.count] = {nullptr, nullptr};
  // A doc string, never NULL: 3.8's type maker reads its length.
  PyStructSequence_Desc* description = new PyStructSequence_Desc{
      const_cast<char*>(fields.type_name), const_cast<char*>(""), described, static_cast<int>(fields.count)};
  type_ = new_record_type(description);
}

Ref RecordType::make(std::initializer_list<Borrowed> values) const {
  // Checked before the record is made: too many values would write past its slots, and too few
  // would leave slots without a value.
  if (values.size() != fields_.count) raise_value_error(std::string(fields_.type_name) + ": wrong number of fields");
  Ref record = Ref::steal(PyStructSequence_New(reinterpret_cast<PyTypeObject*>(type_)));
  Py_ssize_t index = 0;
  for (Borrowed value : values) PyStructSequence_SET_ITEM(record.get(), index++, Ref::borrow(value).release());
  return record;
}

Ref RecordType::field_names() const {
  Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(fields_.count)));
  for (std::size_t i = 0; i < fields_.count; ++i)
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), new_str(fields_.names[i]).release());
  return names;
}

}  // namespace host
