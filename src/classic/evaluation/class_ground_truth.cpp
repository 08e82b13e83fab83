// Stage 2: the objects of the evaluated class, image by image, and the
// number of them that are not difficult.
#include "classic/evaluation/stages.h"
#include "host/dialect.h"
#include "classic/module_state.h"

namespace detscore {

namespace {

// [obj for obj in records if obj['name'] == classname]
host::Ref select_class(host::Borrowed records, host::Borrowed classname) {
  const Names& n = state().names;
  host::Ref selected = host::new_list();
  host::for_each(records, [&](const host::Ref& obj) {
    host::Ref name = host::item(obj, n.name);
    host::Ref equal = host::compare(name, classname, Py_EQ);
    if (host::truth(equal)) host::append(selected, obj);
  });
  return selected;
}

// np.array([x[key] for x in R])
host::Ref array_of(host::Borrowed R, host::Borrowed key) {
  host::Ref array = numpy_attribute(state().names.array);
  host::Ref values = host::new_list();
  host::for_each(R, [&](const host::Ref& x) {
    host::Ref value = host::item(x, key);
    host::append(values, value);
  });
  return host::call(array, {values});
}

host::Ref all_false(Py_ssize_t count) {
  host::Ref flags = host::new_list(count);
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyList_SET_ITEM(flags.get(), k, host::Ref::borrow(Py_False).release());  // the list takes it
  }
  return flags;
}

}  // namespace

ClassGroundTruth gather_class_ground_truth(host::Borrowed recs, host::Borrowed imagenames, host::Borrowed classname,
                                           host::Trace& trace) {
  const State& s = state();
  const Names& n = s.names;
  ClassGroundTruth truth;
  trace.line = kLineClassRecsNew;
  truth.class_recs = host::new_dict();
  trace.line = kLineNposNew;
  truth.npos = s.numbers.int_0.share();
  trace.line = kLineClassLoop;
  host::for_each(imagenames, [&](const host::Ref& imagename) {
    host::check_interrupts();
    trace.line = kLineSelect;
    host::Ref records = host::item(recs, imagename);
    host::Ref R = select_class(records, classname);
    trace.line = kLineBbox;
    host::Ref bbox = array_of(R, n.bbox);
    trace.line = kLineDifficult;
    host::Ref flags = array_of(R, n.difficult);
    host::Ref astype = host::attr(flags, n.astype);
    host::Ref np = global(n.np);
    host::Ref bool_type = host::flag_type(np, n.bool_);
    host::Ref difficult = host::call(astype, {bool_type});
    trace.line = kLineDet;
    host::Ref det = all_false(host::length(R));
    trace.line = kLineNpos;
    host::Ref not_difficult = host::invert(difficult);
    host::Ref count = host::call(s.sum, {not_difficult});
    truth.npos = host::add(truth.npos, count);
    trace.line = kLineEntry;
    host::Ref entry = host::new_dict();
    host::set_item(entry, n.bbox, bbox);
    host::set_item(entry, n.difficult, difficult);
    host::set_item(entry, n.det, det);
    host::set_item(truth.class_recs, imagename, entry);
    trace.line = kLineClassLoop;
  });
  return truth;
}

}  // namespace detscore
