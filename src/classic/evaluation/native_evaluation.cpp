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
#include <string>
#include <string_view>

#include "core/readers/detection_lines.h"
#include "core/engine/overlap.h"
#include "core/io/regular_files.h"
#include "host/numpy_api.h"
#include "host/paths.h"
#include "host/text.h"
#include "classic/module_state.h"
#include "classic/native_conditions.h"

namespace detscore {

namespace {

using evaluation::ClassImage;
using evaluation::DetectionList;
using evaluation::GroundTruthTable;
using evaluation::TableImage;

bool host_table_in_native_form(PyObject* recs, PyObject* imagenames, GroundTruthTable* table) {
  if (!PyDict_CheckExact(recs)) return false;
  Py_ssize_t position = 0;
  PyObject *key, *value;
  while (PyDict_Next(recs, &position, &key, &value))
    if (!host::is_str(key)) return false;
  const State& s = state();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(imagenames); ++i) {
    PyObject* name = PyList_GET_ITEM(imagenames, i);
    std::string name_text;
    if (!host::str_text(name, &name_text)) return false;
    PyObject* records = PyDict_GetItem(recs, name);
    if (records == nullptr || !PyList_CheckExact(records)) return false;
    TableImage image;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(records); ++k) {
      PyObject* record = PyList_GET_ITEM(records, k);
      if (!PyDict_CheckExact(record)) return false;
      Py_ssize_t p = 0;
      PyObject *record_key, *record_value;
      while (PyDict_Next(record, &p, &record_key, &record_value))
        if (!host::is_str(record_key)) return false;
      PyObject* obj_name = PyDict_GetItem(record, s.names.name);
      PyObject* difficult = PyDict_GetItem(record, s.names.difficult);
      PyObject* box = PyDict_GetItem(record, s.names.bbox);
      if (obj_name == nullptr || difficult == nullptr || box == nullptr) return false;
      evaluation::TableObject object;
      object.has_name = obj_name != Py_None;
      if (object.has_name && !host::str_text(obj_name, &object.name)) return false;
      if (!host::small_int(difficult, &object.difficult) || !PyList_CheckExact(box) || PyList_GET_SIZE(box) != 4)
        return false;
      for (int j = 0; j < 4; ++j)
        if (!host::small_int(PyList_GET_ITEM(box, j), &object.box[j])) return false;
      image.objects.push_back(std::move(object));
    }
    table->images[name_text] = std::move(image);
  }
  return true;
}

}  // namespace

AnnotationTable::Native native_from_host(PyObject* recs, PyObject* imagenames) {
  auto table = std::make_shared<GroundTruthTable>();
  if (!host_table_in_native_form(recs, imagenames, table.get())) return nullptr;
  return table;
}

namespace {

// The objects of the class, with fresh claims: `images` holds the listed
// images that have some, then one empty image, which stands for every
// other; `image_of_slot` gives each listed slot's place in it.
struct ClassTruth {
  std::vector<ClassImage> images;
  std::vector<std::uint32_t> image_of_slot;
  long npos = 0;
};

ClassTruth gather(evaluation::ListedImages* listed, const std::string& classname) {
  ClassTruth truth;
  const evaluation::ClassIndex& index = listed->class_index(classname);
  truth.images.reserve(index.present.size() + 1);
  const std::uint32_t empty = static_cast<std::uint32_t>(index.present.size());
  truth.image_of_slot.assign(listed->slot_count(), empty);
  for (const evaluation::ClassIndex::Present& present : index.present) {
    truth.image_of_slot[present.slot] = static_cast<std::uint32_t>(truth.images.size());
    truth.images.push_back(present.objects);
  }
  truth.images.emplace_back();
  truth.npos = index.npos;
  return truth;
}

// Field 0 of each detection line, as the slot of its listed image.
class ImageSlots : public evaluation::ImageNameSink {
 public:
  explicit ImageSlots(const evaluation::ListedImages& listed) : listed_(listed) {}
  void take(const char* name, std::size_t size) override {
    std::size_t slot = 0;
    if (!listed_.slot_of(std::string_view(name, size), &slot)) unknown_ = true;
    slots.push_back(slot);
  }
  bool all_listed() const { return !unknown_; }
  std::vector<std::size_t> slots;

 private:
  const evaluation::ListedImages& listed_;
  bool unknown_ = false;
};

// The bytes of the detection file, in one allocation reused by every call.
std::string* reused_detection_bytes = new std::string();  // lives as long as the process

// The host's float() for the fields that are not plain decimals.
bool resolve_deferred(DetectionList* list) {
  for (const DetectionList::Deferred& field : list->deferred) {
    host::check_interrupts();
    host::Ref text = host::new_str(field.text.data(), field.text.size());
    PyObject* number = PyNumber_Float(text);
    if (number == nullptr) {
      PyErr_Clear();
      return false;
    }
    const double value = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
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

// A handed-over detection: the reference path's own statements on float64
// arrays of the same values (the image's boxes, the detection's row), and
// its own `ovmax > ovthresh`.
class ReferenceOverlap : public evaluation::ExactOverlap {
 public:
  ReferenceOverlap(PyObject* ovthresh, host::Trace& trace) : ovthresh_(ovthresh), trace_(trace) {}

  bool always() const override { return always_; }

  evaluation::OverlapDecision decide(const ClassImage& image, const double* bb,
                                     std::size_t columns) override {
    trace_.line = kLineOvmax;
    host::Ref inf = numpy_attribute(state().names.inf);
    Overlap overlap;
    overlap.ovmax = host::negative(inf);
    const std::size_t k = image.difficult.size();
    if (k > 0) overlap_here(image, bb, columns, &overlap);
    trace_.line = kLineThreshold;
    host::Ref above = host::compare(overlap.ovmax, ovthresh_, Py_GT);
    const bool is_above = host::truth(above);
    // A warning may have run caller code that changed what the native
    // steps assume: from then on every detection is handed over.
    if (!class_evaluation_may_run_natively()) always_ = true;
    evaluation::OverlapDecision decision{is_above, 0};
    if (is_above) {
      if (!overlap.jmax) return decision;  // a threshold below -inf: not a plain number
      const Py_ssize_t jmax = PyNumber_AsSsize_t(overlap.jmax, nullptr);
      if (jmax == -1 && PyErr_Occurred()) host::fail();
      decision.jmax = static_cast<std::size_t>(jmax);
    }
    return decision;
  }

  // Whether the curve must be made by the reference statements too.
  bool always_reference() const { return always_; }

 private:
  void overlap_here(const ClassImage& image, const double* bb, std::size_t columns, Overlap* overlap) {
    const std::size_t k = image.difficult.size();
    double* truth_data;
    host::Ref BBGT = host::new_float64_matrix(static_cast<Py_ssize_t>(k), 4, &truth_data);
    std::memcpy(truth_data, image.boxes.data(), 4 * k * sizeof(double));
    double* box_data;
    host::Ref box = host::new_float64_array(static_cast<Py_ssize_t>(columns), &box_data);
    if (columns > 0) std::memcpy(box_data, bb, columns * sizeof(double));
    overlap_with_ground_truth(BBGT, box, *overlap, trace_);
  }

  PyObject* ovthresh_;
  host::Trace& trace_;
  bool always_ = false;
};

// The marks as the float64 arrays that stage 4 would hand on.
Marks host_marks(const std::vector<double>& tp, const std::vector<double>& fp) {
  Marks marks;
  marks.tp = as_array(tp);
  marks.fp = as_array(fp);
  return marks;
}

}  // namespace

host::Ref native_class_evaluation(const Arguments& args, AnnotationTable* table, host::Trace& trace) {
  double threshold;
  std::string classname;
  if (!class_evaluation_may_run_natively() || !host::is_str(args.detpath) ||
      !host::str_text(args.classname, &classname) || !plain_number(args.ovthresh, &threshold))
    return host::Ref();
  evaluation::ListedImages* listed = table->listed();
  if (listed == nullptr || !listed->all_plain()) return host::Ref();
  ClassTruth truth = gather(listed, classname);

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
      !evaluation::read_detections(bytes.data(), bytes.size(), &list, poll_interrupts, &image_slots) ||
      !image_slots.all_listed() || !resolve_deferred(&list))
    return host::Ref();

  std::vector<std::size_t> order;
  if (!rank(list, &order)) return host::Ref();
  const std::size_t nd = order.size();
  std::vector<std::size_t> ranked_images(nd);
  std::vector<double> ranked_boxes(nd * list.columns);
  for (std::size_t d = 0; d < nd; ++d) {
    ranked_images[d] = truth.image_of_slot[image_slots.slots[order[d]]];
    if (list.columns > 0)
      std::memcpy(ranked_boxes.data() + d * list.columns, list.boxes.data() + order[d] * list.columns,
                  list.columns * sizeof(double));
  }
  // From here on the call is committed to this path: a handed-over
  // detection may warn, and nothing may run twice.
  count_native_path(NativePath::kClassEvaluation);
  std::vector<double> tp(nd, 0.0), fp(nd, 0.0), rec(nd), prec(nd);
  ReferenceOverlap reference(args.ovthresh, trace);
  evaluation::match_detections(ranked_images, ranked_boxes.data(), list.columns, threshold, &truth.images,
                               &reference, poll_interrupts, tp.data(), fp.data());
  if (reference.always_reference() ||
      !evaluation::precision_recall(tp.data(), fp.data(), nd, static_cast<double>(truth.npos),
                                    rec.data(), prec.data())) {
    host::Ref npos = host::new_int(truth.npos);
    return precision_recall_result(host_marks(tp, fp), npos, args.use_07_metric, trace);
  }
  host::Ref rec_array = as_array(rec);
  host::Ref prec_array = as_array(prec);
  trace.line = kLineAp;
  host::Ref voc_ap = global(state().names.voc_ap);
  host::Ref ap = host::call(voc_ap, {rec_array, prec_array, args.use_07_metric});
  trace.line = kLineReturn;
  return host::new_tuple({rec_array, prec_array, ap});
}

}  // namespace detscore
