// The annotation table in the bytes that the host's dump writes in protocol
// 0 (cPickle.dump(recs, f) on 2.7, pickle.dump(recs, f, 0) on 3.x), made
// natively for tables of plain values.
#pragma once
#include <string>

#include "host/ref.h"

namespace detscore {

// Appends the pickle of `table` to *out. False (with *out unspecified)
// when the table holds anything but dicts, lists, the host's texts, ints
// that fit a C long, bools and None: then the host's dump must write it. The caller checks the write
// path's gate. Never raises.
bool protocol0_table_bytes(host::Borrowed table, std::string* out) noexcept;

}  // namespace detscore
