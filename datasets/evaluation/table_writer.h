// The annotation table in the bytes that cPickle.dump(recs, f) writes in
// protocol 0, made natively for tables of plain values.
#pragma once
#include <string>

#include "host/ref.h"

namespace detscore {

// Appends the pickle of `table` to *out. False (with *out unspecified)
// when the table holds anything but dicts, lists, str, unicode, int, bool
// and None: then cPickle.dump must write it. The caller checks the write
// path's gate. Never raises.
bool protocol0_table_bytes(PyObject* table, std::string* out) noexcept;

}  // namespace detscore
