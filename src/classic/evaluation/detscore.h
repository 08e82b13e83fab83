// detscore(...): the evaluation of one class, run as five stages.
#pragma once
#include "host/boundary.h"

namespace detscore {

constexpr int kDetscoreHeaderLine = 79;

// Body of detscore; arguments are detpath, annopath, imagesetfile,
// classname, cachedir, ovthresh, use_07_metric. Returns (rec, prec, ap).
host::Ref detscore_body(const host::Ref* arguments, host::Trace& trace);

// Stage 1 alone, for the scoring API: annots.pkl in `cachedir` brought up to
// date for `imagenames` (a list of str, the stripped ids), under every rule
// of the classic call (cache folder, safe load, freshness, atomic save),
// with no image list file and no detections. `progress`: None prints the
// classic lines; else it is called with (done, total, None) for each and
// (None, None, cachefile) for the saving line.
void bring_annotations_up_to_date(host::Borrowed annopath, host::Borrowed imagenames, host::Borrowed cachedir,
                                  host::Borrowed progress, host::Trace& trace);

}  // namespace detscore
