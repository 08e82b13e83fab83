#include "classic/evaluation/detscore.h"

#include "classic/evaluation/stages.h"
#include "classic/module_state.h"
#include "classic/native_conditions.h"

namespace detscore {

host::Ref detscore_body(const host::Ref* arguments, host::Trace& trace) {
  const Arguments args{arguments[0].get(), arguments[1].get(), arguments[2].get(), arguments[3].get(),
                       arguments[4].get(), arguments[5].get(), arguments[6].get()};
  AnnotationTable table = read_image_list_and_annotations(args, trace);
  // Stage 1 may have run caller code (a rebound parse_rec, say): the native
  // stages check their gate where they start.
  if (host::Ref result = native_class_evaluation(args, &table, trace)) return result;
  PyObject* recs = table.recs(args, trace);
  ClassGroundTruth truth = gather_class_ground_truth(recs, table.imagenames(), args.classname, trace);
  RankedDetections ranked = read_and_rank_detections(args.detpath, args.classname, trace);
  Marks marks = match_detections(truth, ranked, args.ovthresh, trace);
  return precision_recall_result(std::move(marks), truth.npos, args.use_07_metric, trace);
}

}  // namespace detscore
