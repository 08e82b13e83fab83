// parse_rec(filename): one annotation file into a list of object records.
#pragma once
#include "core/readers/annotation_xml.h"
#include "host/boundary.h"

namespace detscore {

constexpr int kParseRecHeaderLine = 10;

// Body of parse_rec; arguments[0] is `filename`. Returns a new list of new
// dicts with the keys name, pose, truncated, difficult and bbox.
host::Ref parse_rec_body(const host::Ref* arguments, host::Trace& trace);

// One record as parse_rec makes it: a new dict of new values, keyed by the
// module's interned keys in parse_rec's order.
host::Ref record_object(const readers::ObjectRecord& object);

// The records of one file read natively: false when the file is outside
// the plain subset (or cannot be read), so that parse_rec's host parser
// must read it. `path` as the host's open() gets it.
bool read_records_natively(const std::string& path, std::vector<readers::ObjectRecord>* objects);

}  // namespace detscore
