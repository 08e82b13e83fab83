// Stage 5: running counts into recall and precision, then the AP.
#include "classic/evaluation/stages.h"
#include "classic/module_state.h"

namespace detscore {

host::Ref precision_recall_result(Marks marks, host::Borrowed npos, host::Borrowed use_07_metric,
                                  host::Trace& trace) {
  const State& s = state();
  const Names& n = s.names;
  trace.line = kLineCumsumFp;
  host::Ref cumsum = numpy_attribute(n.cumsum);
  host::Ref fp = host::call(cumsum, {marks.fp});
  trace.line = kLineCumsumTp;
  host::Ref cumsum_again = numpy_attribute(n.cumsum);
  host::Ref tp = host::call(cumsum_again, {marks.tp});

  trace.line = kLineRec;
  host::Ref positives = host::to_float(npos);
  host::Ref rec = host::divide(tp, positives);

  trace.line = kLinePrec;
  host::Ref maximum = numpy_attribute(n.maximum);
  host::Ref counted = host::add(tp, fp);
  host::Ref finfo = numpy_attribute(n.finfo);
  host::Ref float64 = numpy_attribute(n.float64);
  host::Ref info = host::call(finfo, {float64});
  host::Ref eps = host::attr(info, n.eps);
  host::Ref divisor = host::call(maximum, {counted, eps});
  host::Ref prec = host::divide(tp, divisor);

  trace.line = kLineAp;
  host::Ref voc_ap = global(n.voc_ap);
  host::Ref ap = host::call(voc_ap, {rec, prec, use_07_metric});
  trace.line = kLineReturn;
  return host::new_tuple({rec, prec, ap});
}

}  // namespace detscore
