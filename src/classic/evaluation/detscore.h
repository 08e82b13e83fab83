// detscore(...): the evaluation of one class, run as five stages.
#pragma once
#include "host/boundary.h"

namespace detscore {

constexpr int kDetscoreHeaderLine = 79;

// Body of detscore; arguments are detpath, annopath, imagesetfile,
// classname, cachedir, ovthresh, use_07_metric. Returns (rec, prec, ap).
host::Ref detscore_body(const host::Ref* arguments, host::Trace& trace);

}  // namespace detscore
