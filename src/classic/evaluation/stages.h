// The stages of one class evaluation and the values they hand on. Every
// value is a host object (owned by its Ref); the stages run in the order
// declared here, each on the results of the ones before.
#pragma once
#include "core/cache/built_table.h"
#include "core/cache/ground_truth_table.h"
#include "core/engine/listed_images.h"
#include "classic/evaluation/source_lines.h"
#include "host/boundary.h"
#include "host/ref.h"

#include <memory>
#include <string>
#include <variant>
#include <vector>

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
  // Where stage 1's progress goes: nullptr, the module's print; else a
  // callable (the scoring API's), called with (done, total, None) for each
  // line and (None, None, cachefile) for the saving line. Borrowed.
  PyObject* progress = nullptr;
};

// The annotation table of stage 1, in one of two forms: the host's dict
// (built, completed or loaded by the host's unpickler), or the native table
// that the native reader made from annots.pkl. Each form is made from the
// other when first asked for. The image list likewise: the host's list of
// stripped lines, or the same names read natively.
class AnnotationTable {
 public:
  using Native = std::shared_ptr<const cache::GroundTruthTable>;

  AnnotationTable(host::Ref cachefile, host::Ref imagenames)
      : cachefile_(std::move(cachefile)), imagenames_(std::move(imagenames)) {}
  // Names read natively from the list file's `list_bytes`.
  AnnotationTable(host::Ref cachefile, std::vector<std::string> names, std::string list_bytes)
      : cachefile_(std::move(cachefile)), names_(std::move(names)), names_known_(true),
        list_bytes_(std::move(list_bytes)), has_list_bytes_(true) {}

  PyObject* cachefile() const { return cachefile_.get(); }  // os.path.join(cachedir, "annots.pkl")
  // The stripped lines of the image list, as the host's list of str (made
  // now when they were read natively).
  PyObject* imagenames();
  // Their texts, as host::str_text gives them; null when a name has none.
  const std::vector<std::string>* name_texts();

  void hold(host::Ref recs) {
    form_ = std::move(recs);
    listed_.reset();
    built_.reset();
  }
  void hold(Native native) {
    form_ = std::move(native);
    listed_.reset();
    built_.reset();
  }
  // A table built from native records: its native form, and the records,
  // from which the host's dict is made if it is asked for.
  void hold(Native native, std::shared_ptr<const cache::BuiltTable> built) {
    hold(std::move(native));
    built_ = std::move(built);
  }
  bool holds_host_table() const { return std::holds_alternative<host::Ref>(form_); }
  const Native* native_form() const { return std::get_if<Native>(&form_); }

  // The host's dict: image name -> list of object records. A built table
  // makes it from its records; a table read natively from annots.pkl is
  // loaded now by the reference path's own calls (the file the native
  // reader found complete). The table then takes host form.
  PyObject* recs(const Arguments& args, host::Trace& trace);

  // The listed images against the table in native form (made from the
  // host's dict when first asked); null when a name, key or record there
  // is not plain. A native table's is kept for later calls on the same
  // table and list.
  engine::ListedImages* listed();
  // The same, shared with what keeps it between calls.
  std::shared_ptr<const engine::ListedImages> shared_listed() {
    listed();
    return listed_;
  }

 private:
  host::Ref cachefile_;
  host::Ref imagenames_;
  std::vector<std::string> names_;
  bool names_known_ = false;  // names_ holds the texts
  std::string list_bytes_;
  bool has_list_bytes_ = false;
  std::variant<host::Ref, Native> form_;
  std::shared_ptr<engine::ListedImages> listed_;
  std::shared_ptr<const cache::BuiltTable> built_;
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

// The named values of one detection that the overlap arithmetic produces.
struct Overlap {
  host::Ref ovmax;
  host::Ref jmax;  // stays as it was when the image has no ground truth
};

struct Marks {
  host::Ref tp;  // float64 array of length nd
  host::Ref fp;
};

// np.<name>, looking np up at this use.
host::Ref numpy_attribute(host::Borrowed name);

// `with open(path, "r") as f: lines = f.readlines()`, the kept open.
host::Ref read_lines(host::Borrowed path, host::Trace& trace, int open_line, int read_line);

// Stage 1: the cache folder, the image list and the annotation table.
AnnotationTable read_image_list_and_annotations(const Arguments& args, host::Trace& trace);
// The part of stage 1 after the image list: the table of `table`'s names,
// loaded, completed, refreshed or built, and saved, as the rules say.
void bring_table_up_to_date(const Arguments& args, AnnotationTable* table, host::Trace& trace);

// The host's dict of a built table: the listed names (the objects of
// `imagenames`, first listings) in list order, each with new records.
host::Ref host_table_of(const cache::BuiltTable& built, host::Borrowed imagenames);

// The listed images of a host table in native form; null when a key or a
// record is not plain (such objects could run code when compared).
AnnotationTable::Native native_from_host(host::Borrowed recs, host::Borrowed imagenames);

// Stages 2 to 5 natively; an empty Ref when the reference path must run them
// (nothing observable has happened then).
host::Ref native_class_evaluation(const Arguments& args, AnnotationTable* table, host::Trace& trace);
ClassGroundTruth gather_class_ground_truth(host::Borrowed recs, host::Borrowed imagenames, host::Borrowed classname,
                                           host::Trace& trace);
RankedDetections read_and_rank_detections(host::Borrowed detpath, host::Borrowed classname,
                                          host::Trace& trace);
// Steps 5.1 to 5.11 of stage 4 for one detection: ovmax and jmax of `bb`
// against the image's boxes BBGT (both float64 arrays).
void overlap_with_ground_truth(host::Borrowed BBGT, host::Borrowed bb, Overlap& result, host::Trace& trace);
Marks match_detections(const ClassGroundTruth& truth, const RankedDetections& ranked,
                       host::Borrowed ovthresh, host::Trace& trace);
host::Ref precision_recall_result(Marks marks, host::Borrowed npos, host::Borrowed use_07_metric,
                                  host::Trace& trace);

// Stage 1 alone, for the scoring API: annots.pkl in `cachedir` brought up to
// date for `imagenames` (a list of str, the stripped ids), under every rule
// of the classic call (cache folder, safe load, freshness, atomic save),
// with no image list file and no detections. `progress`: None prints the
// classic lines; else it is called with (done, total, None) for each and
// (None, None, cachefile) for the saving line.
void bring_annotations_up_to_date(host::Borrowed annopath, host::Borrowed imagenames, host::Borrowed cachedir,
                                  host::Borrowed progress, host::Trace& trace);

}  // namespace detscore
