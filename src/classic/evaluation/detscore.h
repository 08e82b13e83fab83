// detscore(...): the evaluation of one class, run as five stages.
#pragma once
#include "classic/evaluation/source_lines.h"
#include "host/boundary.h"

namespace detscore {

// Body of detscore; arguments are detpath, annopath, imagesetfile,
// classname, cachedir, ovthresh, use_07_metric. Returns (rec, prec, ap).
host::Ref detscore_body(const host::Ref* arguments, host::Trace& trace);

}  // namespace detscore
