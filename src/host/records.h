// Named records of the host (struct sequences): what a native function
// hands back is read by field name, as a record whose fields are written
// once, in the schema of the module that defines it.
#pragma once
#include <cstddef>
#include <initializer_list>

#include "host/ref.h"

namespace host {

// A record's field names, in order.
struct RecordFields {
  const char* type_name;  // dotted: "detscore._scoring.DetectionFile"
  const char* const* names;
  std::size_t count;
};

class RecordType {
 public:
  // Makes the host type once (at the module's load). The fields live as
  // long as the process (static arrays).
  explicit RecordType(const RecordFields& fields);
  RecordType(const RecordType&) = delete;
  RecordType& operator=(const RecordType&) = delete;

  // A new record of `values`, one per field, in field order (borrowed).
  Ref make(std::initializer_list<Borrowed> values) const;
  // The host type, for the module to export.
  Borrowed type() const { return type_; }
  // The field names as a host tuple of str.
  Ref field_names() const;

 private:
  RecordFields fields_;
  PyObject* type_;  // lives as long as the process
};

}  // namespace host
