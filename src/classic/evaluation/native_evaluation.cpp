// Stages 2 to 5 of a class evaluation in native loops, for the common case:
// the load's numpy at its default settings, str paths and class name, a
// plain number as threshold, plain records, and a detection file of plain
// lines. Wherever that does not hold it answers "no" before anything
// observable has happened, and the reference path runs instead. A single
// detection that needs the library's care (a zero union, a value that is
// not finite, a short row) is handed to the reference statements alone,
// so its warnings come from the library itself, in their order.
#include "classic/evaluation/stages.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "core/engine/matching.h"
#include "core/readers/detection_lines.h"
#include "core/io/regular_files.h"
#include "host/numpy_api.h"
#include "host/paths.h"
#include "host/text.h"
#include "classic/module_state.h"
#include "classic/native_conditions.h"

namespace detscore {

namespace {

using readers::DetectionList;

// Field 0 of each detection line, as the slot of its listed image.
class ImageSlots : public readers::ImageNameSink {
 public:
  explicit ImageSlots(const engine::ListedImages& listed) : listed_(listed) {}
  void take(const char* name, std::size_t size) override {
    std::size_t slot = 0;
    if (!listed_.slot_of(std::string_view(name, size), &slot)) unknown_ = true;
    slots.push_back(slot);
  }
  bool all_listed() const { return !unknown_; }
  std::vector<std::size_t> slots;

 private:
  const engine::ListedImages& listed_;
  bool unknown_ = false;
};

// The bytes of the detection file, in one allocation reused by every call.
std::string* reused_detection_bytes = new std::string();  // lives as long as the process

// The host's float() for the fields that are not plain decimals.
bool resolve_deferred(DetectionList* list) {
  for (const DetectionList::Deferred& field : list->deferred) {
    host::check_interrupts();
    host::Ref text = host::new_str(field.text.data(), field.text.size());
    host::Ref number = host::Ref::steal_maybe(PyNumber_Float(text.get()));
    if (!number) {
      PyErr_Clear();
      return false;
    }
    const double value = PyFloat_AS_DOUBLE(number.get());
    if (field.field == 1)
      list->confidence[field.line] = value;
    else
      list->boxes[field.line * list->columns + field.field - 2] = value;
  }
  return true;
}

// np.argsort(-confidence), with the load's argsort: ties fall in its order.
bool rank(const DetectionList& list, std::vector<std::size_t>* order) {
  const std::size_t count = list.confidence.size();
  if (count == 0) return true;
  double* negated;
  host::Ref array = host::new_float64_array(static_cast<Py_ssize_t>(count), &negated);
  for (std::size_t d = 0; d < count; ++d) negated[d] = -list.confidence[d];
  PyObject* argsort = baseline_numpy_function("argsort");
  if (argsort == nullptr) return false;
  host::Ref sorted = host::call(argsort, {array});
  const long* indices;
  Py_ssize_t size;
  if (!host::int64_vector_view(sorted, &indices, &size) || static_cast<std::size_t>(size) != count)
    return false;
  order->assign(indices, indices + size);
  return true;
}

host::Ref as_array(const std::vector<double>& values) {
  double* data;
  host::Ref array = host::new_float64_array(static_cast<Py_ssize_t>(values.size()), &data);
  if (!values.empty()) std::memcpy(data, values.data(), values.size() * sizeof(double));
  return array;
}

void poll_interrupts() { host::check_interrupts(); }

// What the reference statements decided for one handed-over detection.
struct ReferenceDecision {
  bool above;           // its best overlap is above the threshold
  std::int32_t object;  // its best object, an index of the class truth (read when above)
};

// A handed-over detection: the reference path's own statements on float64
// arrays of the same values (the image's boxes, the detection's row), and
// its own `ovmax > ovthresh`.
class ReferenceOverlap {
 public:
  ReferenceOverlap(host::Borrowed ovthresh, host::Trace& trace) : ovthresh_(ovthresh), trace_(trace) {}

  // True once every later detection must be handed over as well, and the
  // curve made by the reference statements: a warning ran caller code
  // that changed what the native steps assume.
  bool always() const { return always_; }

  ReferenceDecision decide(const engine::ClassTruth& truth, std::size_t image, const double* bb,
                           std::size_t columns) {
    trace_.line = kLineOvmax;
    host::Ref inf = numpy_attribute(state().names.inf);
    Overlap overlap;
    overlap.ovmax = host::negative(inf);
    const std::int32_t group = truth.group_of_image[image];
    const std::size_t first = group < 0 ? 0 : truth.first[group];
    const std::size_t k = group < 0 ? 0 : truth.count[group];
    if (k > 0) overlap_here(&truth.boxes[4 * first], k, bb, columns, &overlap);
    trace_.line = kLineThreshold;
    host::Ref above = host::compare(overlap.ovmax, ovthresh_, Py_GT);
    const bool is_above = host::truth(above);
    if (!class_evaluation_may_run_natively()) always_ = true;
    // Without objects the best overlap is -inf, which a plain-number
    // threshold is never below: such a detection is never above.
    ReferenceDecision decision{is_above && k > 0, -1};
    if (decision.above) {
      const Py_ssize_t jmax = PyNumber_AsSsize_t(overlap.jmax.get(), nullptr);
      if (jmax == -1 && PyErr_Occurred()) host::fail();
      decision.object = static_cast<std::int32_t>(first + static_cast<std::size_t>(jmax));
    }
    return decision;
  }

 private:
  void overlap_here(const double* boxes, std::size_t k, const double* bb, std::size_t columns, Overlap* overlap) {
    double* truth_data;
    host::Ref BBGT = host::new_float64_matrix(static_cast<Py_ssize_t>(k), 4, &truth_data);
    std::memcpy(truth_data, boxes, 4 * k * sizeof(double));
    double* box_data;
    host::Ref box = host::new_float64_array(static_cast<Py_ssize_t>(columns), &box_data);
    if (columns > 0) std::memcpy(box_data, bb, columns * sizeof(double));
    overlap_with_ground_truth(BBGT, box, *overlap, trace_);
  }

  PyObject* ovthresh_;
  host::Trace& trace_;
  bool always_ = false;
};

// The outcome of each ranked detection at the call's threshold: the
// engine's matching, with each detection that needs the library's care
// (a short row, a value that is not finite on the way) handed to the
// reference statements, in rank order, so that its warnings come as they
// would.
std::vector<std::uint8_t> mark_detections(const engine::ClassTruth& truth, const std::vector<std::size_t>& ranked_images,
                                          const double* ranked_boxes, std::size_t columns, double threshold,
                                          ReferenceOverlap* reference) {
  constexpr std::size_t kPollEvery = 4096;
  std::vector<std::uint8_t> outcomes(ranked_images.size());
  engine::ClaimReplay claims(truth);
  for (std::size_t d = 0; d < ranked_images.size(); ++d) {
    if (d % kPollEvery == kPollEvery - 1) host::check_interrupts();
    const std::size_t image = ranked_images[d];
    const double* bb = ranked_boxes + d * columns;
    const bool has_objects = truth.group_of_image[image] >= 0;
    engine::BestMatch best{-std::numeric_limits<double>::infinity(), -1};
    bool above;
    if (reference->always() ||
        (has_objects && (columns < 4 || !engine::finite_best_match(truth, image, bb, &best)))) {
      const ReferenceDecision decision = reference->decide(truth, image, bb, columns);
      above = decision.above;
      best.object = decision.object;
    } else {
      above = best.ovmax > threshold;  // without objects: -inf, above no threshold
    }
    outcomes[d] = claims.next(above, best.object);
  }
  return outcomes;
}

// The outcomes as the tp and fp marks, float64 arrays, that stage 4 would
// hand on.
Marks host_marks(const std::vector<std::uint8_t>& outcomes) {
  const std::size_t n = outcomes.size();
  double* tp;
  double* fp;
  Marks marks;
  marks.tp = host::new_float64_array(static_cast<Py_ssize_t>(n), &tp);
  marks.fp = host::new_float64_array(static_cast<Py_ssize_t>(n), &fp);
  for (std::size_t d = 0; d < n; ++d) {
    tp[d] = outcomes[d] == engine::kTruePositive ? 1.0 : 0.0;
    fp[d] = outcomes[d] == engine::kFalsePositive ? 1.0 : 0.0;
  }
  return marks;
}

}  // namespace

host::Ref native_class_evaluation(const Arguments& args, AnnotationTable* table, host::Trace& trace) {
  double threshold;
  std::string classname;
  if (!class_evaluation_may_run_natively() || !host::is_str(args.detpath) ||
      !host::str_text(args.classname, &classname) || !plain_number(args.ovthresh, &threshold))
    return host::Ref();
  engine::ListedImages* listed = table->listed();
  if (listed == nullptr || !listed->all_plain()) return host::Ref();
  const engine::ClassTruth& truth = listed->class_truth(classname);

  // str.format of a str with a str argument runs no caller code; its errors
  // are those of the reference path's first step here, on the same line.
  trace.line = kLineDetfile;
  host::Ref format = host::attr(args.detpath, state().names.format);
  host::Ref detfile = host::call(format, {args.classname});
  std::string path;
  std::string& bytes = *reused_detection_bytes;
  DetectionList list;
  ImageSlots image_slots(*listed);
  // An unlisted image: the reference raises its KeyError.
  if (!host::is_str(detfile.get()) || !host::path_bytes(detfile.get(), &path) ||
      !io::read_regular_file(path, &bytes) ||
      !readers::read_detections(bytes.data(), bytes.size(), &list, poll_interrupts, &image_slots) ||
      !image_slots.all_listed() || !resolve_deferred(&list))
    return host::Ref();

  std::vector<std::size_t> order;
  if (!rank(list, &order)) return host::Ref();
  const std::size_t nd = order.size();
  std::vector<std::size_t> ranked_images(nd);
  std::vector<double> ranked_boxes(nd * list.columns);
  for (std::size_t d = 0; d < nd; ++d) {
    ranked_images[d] = image_slots.slots[order[d]];
    if (list.columns > 0)
      std::memcpy(ranked_boxes.data() + d * list.columns, list.boxes.data() + order[d] * list.columns,
                  list.columns * sizeof(double));
  }
  // From here on the call is committed to this path: a handed-over
  // detection may warn, and nothing may run twice.
  count_native_path(NativePath::kClassEvaluation);
  ReferenceOverlap reference(args.ovthresh, trace);
  const std::vector<std::uint8_t> outcomes =
      mark_detections(truth, ranked_images, ranked_boxes.data(), list.columns, threshold, &reference);
  // With no positives the curve divides 0 by 0, which the library reports:
  // its own statements make it then.
  if (reference.always() || (nd > 0 && truth.npos <= 0)) {
    host::Ref npos = host::new_int(truth.npos);
    return precision_recall_result(host_marks(outcomes), npos, args.use_07_metric, trace);
  }
  std::vector<double> rec(nd), prec(nd);
  engine::curve_of(outcomes.data(), nd, static_cast<double>(truth.npos), rec.data(), prec.data());
  host::Ref rec_array = as_array(rec);
  host::Ref prec_array = as_array(prec);
  trace.line = kLineAp;
  host::Ref voc_ap = global(state().names.voc_ap);
  host::Ref ap = host::call(voc_ap, {rec_array, prec_array, args.use_07_metric});
  trace.line = kLineReturn;
  return host::new_tuple({rec_array, prec_array, ap});
}

}  // namespace detscore
