// voc_ap(rec, prec, use_07_metric): average precision of a recall and
// precision curve, by the 11-point method or as the area under the
// precision envelope.
#pragma once
#include "host/boundary.h"

namespace detscore {

constexpr int kVocApHeaderLine = 37;

// Body of voc_ap; arguments are rec, prec, use_07_metric. Returns the host
// float 0.0 or a numpy scalar (11-point), or a numpy scalar (area).
host::Ref voc_ap_body(const host::Ref* arguments, host::Trace& trace);

}  // namespace detscore
