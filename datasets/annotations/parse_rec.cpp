/*
 * Builds the list of object records for one annotation file through the interpreter's own calls,
 * from ET.parse to int conversion. parse_rec_body parses the file, then passes each found element
 * to read_object, which fills a new dict, and appends the result. Before each step trace.line is
 * set to the statement that the step stands for, so a failing host call is charged to that line; a
 * new step needs its own assignment first.
 */
#include "annotations/parse_rec.h"

#include "module_state.h"

namespace detscore {

namespace {

// Lines of the statements, for traceback entries.
enum Line {
  // With the header at 10, kParse is 12 and kBox is 21. kAppend jumps to 25 because the box
  // statement covers four lines, 21 to 24, one per corner.
  kParse = kParseRecHeaderLine + 2,
  kNewList,
  kLoop,
  kNewRecord,
  kName,
  kPose,
  kTruncated,
  kDifficult,
  kBndbox,
  kBox,
  kAppend = kBox + 4,
  kReturn,
};

// element.find(tag).text, fetching each attribute at the moment of use.
host::Ref child_text(PyObject* element, PyObject* tag) {
  const Names& n = state().names;
  host::Ref find = host::attr(element, n.find);
  host::Ref child = host::call(find, {tag});
  return host::attr(child, n.text);
}

host::Ref child_int(PyObject* element, PyObject* tag) {
  host::Ref text = child_text(element, tag);
  return host::to_int(text);
}

host::Ref read_object(PyObject* obj, host::Trace& trace) {
  const Names& n = state().names;
  trace.line = kNewRecord;
  host::Ref record = host::new_dict();
  trace.line = kName;
  host::set_item(record, n.name, child_text(obj, n.name));
  trace.line = kPose;
  host::set_item(record, n.pose, child_text(obj, n.pose));
  trace.line = kTruncated;
  host::set_item(record, n.truncated, child_int(obj, n.truncated));
  trace.line = kDifficult;
  host::set_item(record, n.difficult, child_int(obj, n.difficult));
  trace.line = kBndbox;
  host::Ref find = host::attr(obj, n.find);
  host::Ref bbox = host::call(find, {n.bndbox});
  // All four corners are converted before the list is made.
  trace.line = kBox;
  host::Ref xmin = child_int(bbox, n.xmin);
  trace.line = kBox + 1;
  host::Ref ymin = child_int(bbox, n.ymin);
  trace.line = kBox + 2;
  host::Ref xmax = child_int(bbox, n.xmax);
  trace.line = kBox + 3;
  host::Ref ymax = child_int(bbox, n.ymax);
  // The line goes back to the start of the box statement, since making and storing the list belong
  // to the whole statement and not to its last corner.
  trace.line = kBox;
  host::Ref corners = host::new_list();
  for (PyObject* corner : {xmin.get(), ymin.get(), xmax.get(), ymax.get()}) host::append(corners, corner);
  host::set_item(record, n.bbox, corners);
  return record;
}

}  // namespace

host::Ref parse_rec_body(const host::Ref* arguments, host::Trace& trace) {
  const Names& n = state().names;
  PyObject* filename = arguments[0];
  trace.line = kParse;
  host::Ref et = global(n.ET);
  host::Ref parse = host::attr(et, n.parse);
  host::Ref tree = host::call(parse, {filename});
  trace.line = kNewList;
  host::Ref objects = host::new_list();
  trace.line = kLoop;
  host::Ref findall = host::attr(tree, n.findall);
  host::Ref found = host::call(findall, {n.object});
  host::for_each(found, [&](const host::Ref& obj) {
    host::Ref record = read_object(obj, trace);
    trace.line = kAppend;
    host::append(objects, record);
    // Fetching the next element happens after this callback returns, so an error there must be
    // charged to the loop and not to the append.
    trace.line = kLoop;
  });
  trace.line = kReturn;
  return objects;
}

}  // namespace detscore
