/*
 * Computes average precision from recall and precision vectors by one of two methods, each with a
 * native and a reference path. voc_ap_body settles the method once, offers the vectors to the
 * native code, and on an empty Ref runs the reference path, which repeats the numpy statements
 * operation by operation on host objects. There each numpy function is looked up anew at its use
 * and trace.line is set before the step it describes, so rebinding and errors show as they would
 * in the statements.
 */
#include "classic/voc_ap.h"

#include "host/numpy_api.h"
#include "core/metric/average_precision.h"
#include "classic/module_state.h"
#include "classic/native_conditions.h"

namespace detscore {

namespace {

// With the header at 37, kChoice is 43, kMrec 54 and kReturn 67; the gaps are lines that have no
// entry here.
enum Line {
  kChoice = kVocApHeaderLine + 6,
  kElevenStart,
  kThresholdLoop,
  kCount,
  kZeroCredit,
  kMaxPrecision = kZeroCredit + 2,
  kElevenAccumulate,
  kMrec = kElevenAccumulate + 4,
  kMpre,
  kEnvelopeLoop = kMpre + 3,
  kEnvelopeStep,
  kChangePoints = kEnvelopeStep + 4,
  kArea = kChangePoints + 3,
  kReturn,
};

// np.<name>, looking np up at this use.
host::Ref numpy_function(host::Borrowed name) {
  host::Ref np = global(state().names.np);
  return host::attr(np, name);
}

// Averages, over the eleven thresholds from 0 to 1.0, the highest precision at any recall that
// reaches the threshold. For rec [0.5, 1.0] and prec [1.0, 0.5] the six thresholds up to 0.5 give
// 1.0 and the other five 0.5, so ap is 8.5 / 11, about 0.773.
host::Ref eleven_point(host::Borrowed rec, host::Borrowed prec, host::Trace& trace) {
  const State& s = state();
  trace.line = kElevenStart;
  host::Ref ap = s.numbers.float_0.share();
  trace.line = kThresholdLoop;
  host::Ref arange = numpy_function(s.names.arange);
  host::Ref thresholds = host::call(arange, {s.numbers.float_0, s.numbers.float_1_1, s.numbers.float_0_1});
  host::for_each(thresholds, [&](const host::Ref& t) {
    trace.line = kCount;
    host::Ref sum = numpy_function(s.names.sum);
    host::Ref reached = host::compare(rec, t, Py_GE);
    host::Ref count = host::call(sum, {reached});
    host::Ref none_reached = host::compare(count, s.numbers.int_0, Py_EQ);
    host::Ref p;
    // np.max raises on an empty selection, so a threshold that no recall reaches adds the int 0.
    // If none is reached, as with empty vectors, ap stays a host float.
    if (host::truth(none_reached)) {
      trace.line = kZeroCredit;
      p = s.numbers.int_0.share();
    } else {
      trace.line = kMaxPrecision;
      host::Ref max = numpy_function(s.names.max);
      host::Ref mask = host::compare(rec, t, Py_GE);
      host::Ref selected = host::item(prec, mask);
      p = host::call(max, {selected});
    }
    trace.line = kElevenAccumulate;
    host::Ref term = host::divide(p, s.numbers.float_11);
    ap = host::add(ap, term);
    trace.line = kThresholdLoop;
  });
  return ap;
}

// np.concatenate(([0.0], values, [tail]))
host::Ref padded(host::Borrowed values, host::Borrowed tail) {
  const State& s = state();
  host::Ref concatenate = numpy_function(s.names.concatenate);
  host::Ref head_list = host::new_list();
  host::append(head_list, s.numbers.float_0);
  host::Ref tail_list = host::new_list();
  host::append(tail_list, tail);
  host::Ref parts = host::new_tuple({head_list, values, tail_list});
  return host::call(concatenate, {parts});
}

// For rec [0.5, 1.0] and prec [1.0, 0.5], mrec is [0, 0.5, 1, 1] and mpre [0, 1, 0.5, 0], which
// the envelope loop turns into [1, 1, 0.5, 0]. Recall changes after positions 0 and 1, so the area
// is 0.5 * 1 + 0.5 * 0.5 = 0.75.
host::Ref area(host::Borrowed rec, host::Borrowed prec, host::Trace& trace) {
  const State& s = state();
  const Numbers& k = s.numbers;
  trace.line = kMrec;
  host::Ref mrec = padded(rec, k.float_1);
  trace.line = kMpre;
  host::Ref mpre = padded(prec, k.float_0);

  trace.line = kEnvelopeLoop;
  host::Ref size = host::attr(mpre, s.names.size);
  host::Ref last = host::subtract(size, k.int_1);
  // Runs from the last index down to 1, because the right neighbour must already hold the maximum
  // of all that follows it. Going upwards would carry a peak only one place to the left.
  host::Ref indices = host::call(s.range, {last, k.int_0, k.int_minus_1});
  host::for_each(indices, [&](const host::Ref& i) {
    trace.line = kEnvelopeStep;
    host::Ref maximum = numpy_function(s.names.maximum);
    host::Ref before = host::subtract(i, k.int_1);
    host::Ref left = host::item(mpre, before);
    host::Ref right = host::item(mpre, i);
    host::Ref envelope = host::call(maximum, {left, right});
    host::Ref target = host::subtract(i, k.int_1);
    host::set_item(mpre, target, envelope);
    trace.line = kEnvelopeLoop;
  });

  trace.line = kChangePoints;
  host::Ref where = numpy_function(s.names.where);
  host::Ref upper = host::item(mrec, s.subscripts.from_1);
  host::Ref lower = host::item(mrec, s.subscripts.up_to_minus_1);
  host::Ref changed = host::compare(upper, lower, Py_NE);
  host::Ref positions = host::call(where, {changed});
  host::Ref change_points = host::item(positions, k.int_0);

  trace.line = kArea;
  host::Ref sum = numpy_function(s.names.sum);
  host::Ref next = host::add(change_points, k.int_1);
  host::Ref recall_after = host::item(mrec, next);
  host::Ref recall_before = host::item(mrec, change_points);
  host::Ref rise = host::subtract(recall_after, recall_before);
  host::Ref next_again = host::add(change_points, k.int_1);
  host::Ref precision = host::item(mpre, next_again);
  host::Ref terms = host::multiply(rise, precision);
  return host::call(sum, {terms});
}

// The native path: plain finite float64 vectors of one length, with the
// load's numpy at its default settings. An empty Ref: take the reference path.
host::Ref native_voc_ap(host::Borrowed rec, host::Borrowed prec, bool use_07_metric) {
  const double *r, *p;
  Py_ssize_t rec_size, prec_size;
  if (!voc_ap_may_run_natively() || !host::float64_vector_view(rec, &r, &rec_size) ||
      !host::float64_vector_view(prec, &p, &prec_size) || rec_size != prec_size ||
      !metric::all_finite(r, rec_size) || !metric::all_finite(p, prec_size))
    return host::Ref();
  if (use_07_metric) {
    metric::ElevenPointResult result;
    if (!metric::eleven_point_ap(r, p, rec_size, &result)) return host::Ref();
    // The result type follows the reference path: a numpy scalar once np.max has supplied a term,
    // otherwise a host float.
    return result.from_max ? host::new_float64_scalar(result.ap) : host::new_float(result.ap);
  }
  double ap;
  if (!metric::area_ap(r, p, rec_size, numpy_sum_block(), &ap)) return host::Ref();
  return host::new_float64_scalar(ap);
}

}  // namespace

host::Ref voc_ap_body(const host::Ref* arguments, host::Trace& trace) {
  PyObject* rec = arguments[0].get();
  PyObject* prec = arguments[1].get();
  trace.line = kChoice;
  // Truth is taken once and ahead of the gate check, since it may run caller code.
  const bool use_07_metric = host::truth(arguments[2]);
  if (host::Ref fast = native_voc_ap(rec, prec, use_07_metric)) {
    count_native_path(NativePath::kVocAp);
    return fast;
  }
  host::Ref ap = use_07_metric ? eleven_point(rec, prec, trace) : area(rec, prec, trace);
  trace.line = kReturn;
  return ap;
}

}  // namespace detscore
