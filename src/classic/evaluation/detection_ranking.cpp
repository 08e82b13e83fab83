// Stage 3: the detection results file of the class, read whole and ranked
// by falling confidence.
#include "classic/evaluation/stages.h"
#include "host/text.h"
#include "classic/module_state.h"

namespace detscore {

namespace {

// [x.strip().split(" ") for x in lines]
host::Ref split_lines(host::Borrowed lines) {
  const Names& n = state().names;
  host::Ref rows = host::new_list();
  host::for_each(lines, [&](const host::Ref& x) {
    host::check_interrupts();
    host::Ref strip = host::attr(x, n.strip);
    host::Ref stripped = host::call(strip);
    host::Ref split = host::attr(stripped, n.split);
    host::Ref fields = host::call(split, {n.space});
    host::append(rows, fields);
  });
  return rows;
}

// [x[index] for x in rows]
host::Ref column_of(host::Borrowed rows, host::Borrowed index) {
  host::Ref values = host::new_list();
  host::for_each(rows, [&](const host::Ref& x) {
    host::Ref value = host::item(x, index);
    host::append(values, value);
  });
  return values;
}

// np.array([float(x[1]) for x in rows])
host::Ref confidences_of(host::Borrowed rows) {
  host::Ref array = numpy_attribute(state().names.array);
  host::Ref values = host::new_list();
  host::for_each(rows, [&](const host::Ref& x) {
    host::Ref field = host::item(x, state().numbers.int_1);
    host::Ref value = host::to_float(field);
    host::append(values, value);
  });
  return host::call(array, {values});
}

// np.array([[float(z) for z in x[2:]] for x in rows])
host::Ref boxes_of(host::Borrowed rows) {
  host::Ref array = numpy_attribute(state().names.array);
  host::Ref boxes = host::new_list();
  host::for_each(rows, [&](const host::Ref& x) {
    host::check_interrupts();
    host::Ref fields = host::item(x, state().subscripts.from_2);
    host::Ref box = host::new_list();
    host::for_each(fields, [&](const host::Ref& z) {
      host::Ref value = host::to_float(z);
      host::append(box, value);
    });
    host::append(boxes, box);
  });
  return host::call(array, {boxes});
}

// A file without detections ranks nothing: its boxes become 0 rows of 4,
// so that the reordering and the later stages run on empty arrays.
host::Ref as_empty_box_table(host::Borrowed boxes) {
  const Numbers& k = state().numbers;
  host::Ref reshape = host::attr(boxes, state().names.reshape);
  return host::call(reshape, {k.int_0, k.int_4});
}

}  // namespace

RankedDetections read_and_rank_detections(host::Borrowed detpath, host::Borrowed classname,
                                          host::Trace& trace) {
  const State& s = state();
  trace.line = kLineDetfile;
  host::Ref format = host::attr(detpath, s.names.format);
  host::Ref detfile = host::call(format, {classname});
  host::Ref lines = read_lines(detfile, trace, kLineDetOpen, kLineDetRead);
  trace.line = kLineSplit;
  host::Ref rows = split_lines(lines);
  trace.line = kLineImageIds;
  host::Ref image_ids = column_of(rows, s.numbers.int_0);
  trace.line = kLineConfidence;
  host::Ref confidence = confidences_of(rows);
  trace.line = kLineBoxes;
  host::Ref BB = boxes_of(rows);
  if (host::length(rows) == 0) BB = as_empty_box_table(BB);

  trace.line = kLineSort;
  host::Ref argsort = numpy_attribute(s.names.argsort);
  host::Ref negated = host::negative(confidence);
  host::Ref sorted_ind = host::call(argsort, {negated});
  trace.line = kLineReorderBoxes;
  host::Ref key = host::new_tuple({sorted_ind, s.subscripts.all});
  BB = host::item(BB, key);
  trace.line = kLineReorderIds;
  host::Ref ranked_ids = host::new_list();
  host::for_each(sorted_ind, [&](const host::Ref& x) {
    host::Ref name = host::item(image_ids, x);
    host::append(ranked_ids, name);
  });
  trace.line = kLineCount;
  RankedDetections ranked;
  ranked.count = host::new_int(host::length(ranked_ids));
  ranked.image_ids = std::move(ranked_ids);
  ranked.boxes = std::move(BB);
  return ranked;
}

}  // namespace detscore
