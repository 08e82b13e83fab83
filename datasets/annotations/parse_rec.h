// parse_rec(filename): one annotation file into a list of object records.
#pragma once
#include "host/boundary.h"

namespace detscore {

constexpr int kParseRecHeaderLine = 10;

// Body of parse_rec; arguments[0] is `filename`. Returns a new list of new
// dicts with the keys name, pose, truncated, difficult and bbox.
host::Ref parse_rec_body(const host::Ref* arguments, host::Trace& trace);

}  // namespace detscore
