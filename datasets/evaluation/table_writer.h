// The annotation table in the bytes that cPickle.dump(recs, f) writes in
// protocol 0, made natively for tables of plain values.
#pragma once
#include <string>

#include "host/ref.h"

namespace detscore {

// Appends the pickle of `table` to *out. False (with *out unspecified)
// when the table holds anything but dicts, lists, str, unicode, int, bool
// and None, or when cPickle is not the module bound at load: then
// cPickle.dump must write it. Never raises.
bool protocol0_table_bytes(PyObject* table, std::string* out) noexcept;

}  // namespace detscore
