// The stages of one class evaluation and the values they hand on. Every
// value is a host object (owned by its Ref); the stages run in the order
// declared here, each on the results of the ones before.
#pragma once
#include "evaluation/core/ground_truth_table.h"
#include "evaluation/detscore.h"
#include "host/ref.h"

#include <memory>

namespace detscore {

// Lines of the evaluation's statements, for traceback entries.
enum DetscoreLine {
  kLineCacheDirCheck = kDetscoreHeaderLine + 21,
  kLineMkdir,
  kLineCacheFile,
  kLineImageSetOpen = kLineCacheFile + 2,
  kLineImageSetRead,
  kLineImageNames,
  kLineCacheChoice = kLineImageNames + 2,
  kLineRecsNew = kLineCacheChoice + 2,
  kLineBuildLoop,
  kLineBuildRead,
  kLineBuildProgressTest,
  kLineBuildProgress,
  kLineSavingLine = kLineBuildProgress + 3,
  kLineCacheWriteOpen,
  kLineCacheDump,
  kLineCacheRename,
  kLineCacheLoadOpen = kLineCacheRename + 3,
  kLineCacheLoad,
  kLineClassRecsNew = kLineCacheLoad + 4,
  kLineNposNew,
  kLineClassLoop,
  kLineSelect,
  kLineBbox,
  kLineDifficult,
  kLineDet,
  kLineNpos,
  kLineEntry,
  kLineDetfile = kLineEntry + 5,
  kLineDetOpen,
  kLineDetRead,
  kLineSplit = kLineDetRead + 2,
  kLineImageIds,
  kLineConfidence,
  kLineBoxes,
  kLineSort = kLineBoxes + 3,
  kLineReorderBoxes = kLineSort + 2,
  kLineReorderIds,
  kLineCount = kLineReorderIds + 3,
  kLineTp,
  kLineFp,
  kLineDetectionLoop,
  kLineR,
  kLineBb,
  kLineOvmax,
  kLineBbgt,
  kLineHasGroundTruth = kLineBbgt + 2,
  kLineIxmin,
  kLineIymin,
  kLineIxmax,
  kLineIymax,
  kLineIw,
  kLineIh,
  kLineInters,
  kLineUni,
  kLineOverlaps = kLineUni + 3,
  kLineOvmaxSet,
  kLineJmax,
  kLineThreshold = kLineJmax + 2,
  kLineDifficultTest,
  kLineClaimedTest,
  kLineTruePositive,
  kLineClaim,
  kLineDuplicate = kLineClaim + 2,
  kLineFalsePositive = kLineDuplicate + 2,
  kLineCumsumFp = kLineFalsePositive + 3,
  kLineCumsumTp,
  kLineRec,
  kLinePrec = kLineRec + 3,
  kLineAp,
  kLineReturn = kLineAp + 2,
};

// The call's arguments, borrowed from the binding.
struct Arguments {
  PyObject* detpath;
  PyObject* annopath;
  PyObject* imagesetfile;
  PyObject* classname;
  PyObject* cachedir;
  PyObject* ovthresh;
  PyObject* use_07_metric;
};

struct AnnotationTable {
  host::Ref cachefile;   // os.path.join(cachedir, "annots.pkl")
  host::Ref imagenames;  // list of stripped lines of the image-set file
  host::Ref recs;        // dict: image name -> list of object records; empty
                         // while only the native table holds the cache
  // The cache as the native reader read it (shared with the reader's memo),
  // or the host table in native form; empty while neither exists.
  std::shared_ptr<const evaluation::GroundTruthTable> native;
};

struct ClassGroundTruth {
  host::Ref class_recs;  // dict: image name -> {bbox, difficult, det}
  host::Ref npos;        // count of non-difficult objects of the class
};

struct RankedDetections {
  host::Ref image_ids;  // list of image names, most confident first
  host::Ref boxes;      // BB: float64 array, one row per detection
  host::Ref count;      // nd: host int
};

struct Marks {
  host::Ref tp;  // float64 array of length nd
  host::Ref fp;
};

// np.<name>, looking np up at this use.
host::Ref numpy_attribute(PyObject* name);

// `with open(path, "r") as f: lines = f.readlines()`, the kept open.
host::Ref read_lines(PyObject* path, host::Trace& trace, int open_line, int read_line);

// Stage 1. With `try_native`, a cache file that the native reader takes
// fills only `native`; load_host_table then gives the host's table for it.
AnnotationTable read_image_list_and_annotations(const Arguments& args, host::Trace& trace,
                                                bool try_native);
void load_host_table(const Arguments& args, AnnotationTable* table, host::Trace& trace);

// Stages 2 to 5 natively; an empty Ref when the reference path must run them
// (nothing observable has happened then).
host::Ref native_class_evaluation(const Arguments& args, AnnotationTable* table, host::Trace& trace);
ClassGroundTruth gather_class_ground_truth(const AnnotationTable& table, PyObject* classname,
                                           host::Trace& trace);
RankedDetections read_and_rank_detections(PyObject* detpath, PyObject* classname,
                                          host::Trace& trace);
Marks match_detections(const ClassGroundTruth& truth, const RankedDetections& ranked,
                       PyObject* ovthresh, host::Trace& trace);
host::Ref precision_recall_result(Marks marks, PyObject* npos, PyObject* use_07_metric,
                                  host::Trace& trace);

}  // namespace detscore
