// Stage 4: each ranked detection becomes a true positive, a false positive,
// or neither (its best match is difficult), claiming at most one object.
#include "classic/evaluation/stages.h"
#include "host/text.h"
#include "classic/module_state.h"

namespace detscore {

namespace {

// (c[2] - c[0] + 1.0) * (c[3] - c[1] + 1.0), where c(j) gives coordinate j.
template <class Coordinate>
host::Ref box_area(Coordinate&& c) {
  const Numbers& k = state().numbers;
  host::Ref x2 = c(2);
  host::Ref x1 = c(0);
  host::Ref width_span = host::subtract(x2, x1);
  host::Ref width = host::add(width_span, k.float_1);
  host::Ref y2 = c(3);
  host::Ref y1 = c(1);
  host::Ref height_span = host::subtract(y2, y1);
  host::Ref height = host::add(height_span, k.float_1);
  return host::multiply(width, height);
}

// np.maximum or np.minimum of the ground-truth column j and bb[j].
host::Ref clamp_column(host::Borrowed function_name, host::Borrowed BBGT, host::Borrowed bb, int j) {
  const State& s = state();
  host::Ref function = numpy_attribute(function_name);
  host::Ref column = host::item(BBGT, s.subscripts.column[j]);
  host::Ref index = host::new_int(j);
  host::Ref coordinate = host::item(bb, index);
  return host::call(function, {column, coordinate});
}

// np.maximum(high - low + 1.0, 0.0)
host::Ref extent(host::Borrowed high, host::Borrowed low) {
  const Numbers& k = state().numbers;
  host::Ref maximum = numpy_attribute(state().names.maximum);
  host::Ref span = host::subtract(high, low);
  host::Ref inclusive = host::add(span, k.float_1);
  return host::call(maximum, {inclusive, k.float_0});
}

}  // namespace

void overlap_with_ground_truth(host::Borrowed BBGT, host::Borrowed bb, Overlap& result, host::Trace& trace) {
  const State& s = state();
  const Names& n = s.names;
  trace.line = kLineIxmin;
  host::Ref ixmin = clamp_column(n.maximum, BBGT, bb, 0);
  trace.line = kLineIymin;
  host::Ref iymin = clamp_column(n.maximum, BBGT, bb, 1);
  trace.line = kLineIxmax;
  host::Ref ixmax = clamp_column(n.minimum, BBGT, bb, 2);
  trace.line = kLineIymax;
  host::Ref iymax = clamp_column(n.minimum, BBGT, bb, 3);
  trace.line = kLineIw;
  host::Ref iw = extent(ixmax, ixmin);
  trace.line = kLineIh;
  host::Ref ih = extent(iymax, iymin);
  trace.line = kLineInters;
  host::Ref inters = host::multiply(iw, ih);

  trace.line = kLineUni;
  host::Ref detection_area = box_area([&](int j) {
    host::Ref index = host::new_int(j);
    return host::item(bb, index);
  });
  host::Ref truth_areas = box_area([&](int j) { return host::item(BBGT, s.subscripts.column[j]); });
  host::Ref both = host::add(detection_area, truth_areas);
  host::Ref uni = host::subtract(both, inters);

  trace.line = kLineOverlaps;
  host::Ref overlaps = host::divide(inters, uni);
  trace.line = kLineOvmaxSet;
  host::Ref max = numpy_attribute(n.max);
  result.ovmax = host::call(max, {overlaps});
  trace.line = kLineJmax;
  host::Ref argmax = numpy_attribute(n.argmax);
  result.jmax = host::call(argmax, {overlaps});
}

namespace {

[[noreturn]] void raise_unbound_jmax() {
  PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", "jmax");
  host::fail();
}

void decide(host::Borrowed R, const Overlap& overlap, host::Borrowed ovthresh, host::Borrowed d, const Marks& marks,
            host::Trace& trace) {
  const State& s = state();
  const Names& n = s.names;
  trace.line = kLineThreshold;
  host::Ref above = host::compare(overlap.ovmax, ovthresh, Py_GT);
  if (!host::truth(above)) {
    trace.line = kLineFalsePositive;
    host::set_item(marks.fp, d, s.numbers.float_1);
    return;
  }
  trace.line = kLineDifficultTest;
  host::Ref difficult = host::item(R, n.difficult);
  if (!overlap.jmax) raise_unbound_jmax();
  host::Ref is_difficult = host::item(difficult, overlap.jmax);
  if (host::truth(is_difficult)) return;
  trace.line = kLineClaimedTest;
  host::Ref det = host::item(R, n.det);
  host::Ref claimed = host::item(det, overlap.jmax);
  if (host::truth(claimed)) {
    trace.line = kLineDuplicate;
    host::set_item(marks.fp, d, s.numbers.float_1);
    return;
  }
  trace.line = kLineTruePositive;
  host::set_item(marks.tp, d, s.numbers.float_1);
  trace.line = kLineClaim;
  host::Ref flags = host::item(R, n.det);
  host::set_item(flags, overlap.jmax, s.numbers.int_1);
}

}  // namespace

Marks match_detections(const ClassGroundTruth& truth, const RankedDetections& ranked,
                       host::Borrowed ovthresh, host::Trace& trace) {
  const State& s = state();
  const Names& n = s.names;
  Marks marks;
  trace.line = kLineTp;
  host::Ref zeros = numpy_attribute(n.zeros);
  marks.tp = host::call(zeros, {ranked.count});
  trace.line = kLineFp;
  host::Ref zeros_again = numpy_attribute(n.zeros);
  marks.fp = host::call(zeros_again, {ranked.count});

  Overlap overlap;
  long nd = 0;
  host::small_int(ranked.count.get(), &nd);  // made by stage 3 from len()
  for (long index = 0; index < nd; ++index) {
    host::Ref d = host::new_int(index);
    if (index % 4096 == 4095) host::check_interrupts();
    trace.line = kLineR;
    host::Ref image_id = host::item(ranked.image_ids, d);
    host::Ref R = host::item(truth.class_recs, image_id);
    trace.line = kLineBb;
    host::Ref key = host::new_tuple({d, s.subscripts.all});
    host::Ref row = host::item(ranked.boxes, key);
    host::Ref astype = host::attr(row, n.astype);
    host::Ref bb = host::call(astype, {reinterpret_cast<PyObject*>(&PyFloat_Type)});
    trace.line = kLineOvmax;
    host::Ref inf = numpy_attribute(n.inf);
    overlap.ovmax = host::negative(inf);
    trace.line = kLineBbgt;
    host::Ref boxes = host::item(R, n.bbox);
    host::Ref boxes_astype = host::attr(boxes, n.astype);
    host::Ref BBGT = host::call(boxes_astype, {reinterpret_cast<PyObject*>(&PyFloat_Type)});
    trace.line = kLineHasGroundTruth;
    host::Ref size = host::attr(BBGT, n.size);
    host::Ref has_truth = host::compare(size, s.numbers.int_0, Py_GT);
    if (host::truth(has_truth)) overlap_with_ground_truth(BBGT, bb, overlap, trace);
    decide(R, overlap, ovthresh, d, marks, trace);
    trace.line = kLineDetectionLoop;
  }
  return marks;
}

}  // namespace detscore
