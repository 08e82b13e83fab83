/*
 * Makes the list of record dicts for one annotation file, natively when the gate and the file
 * allow it, otherwise by the lookups and calls on host objects that the statements would make.
 * parse_rec_body tries the native way first and takes an empty Ref as the sign to start over with
 * the host's parser, so a half-read native result is dropped. On the host way trace.line is moved
 * ahead of each step, because an error raised there is reported at the line it holds.
 */
#include "classic/parse_rec.h"

#include "core/readers/annotation_xml.h"
#include "core/io/regular_files.h"
#include "host/paths.h"
#include "host/text.h"
#include "classic/module_state.h"
#include "classic/native_conditions.h"

namespace detscore {

namespace {

// Lines of the statements, for traceback entries.
enum Line {
  // Counted from the header line: with 10 there, kParse is 12 and kBox 21. The box expression
  // spans four lines, one for each corner, so kAppend is 25.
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
host::Ref child_text(host::Borrowed element, host::Borrowed tag) {
  const Names& n = state().names;
  host::Ref find = host::attr(element, n.find);
  host::Ref child = host::call(find, {tag});
  return host::attr(child, n.text);
}

host::Ref child_int(host::Borrowed element, host::Borrowed tag) {
  host::Ref text = child_text(element, tag);
  return host::to_int(text);
}

host::Ref read_object(host::Borrowed obj, host::Trace& trace) {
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
  // The child is found once and all four corners are read from it.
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
  // The list itself belongs to the first line of the expression, so the line goes back from kBox +
  // 3.
  trace.line = kBox;
  host::Ref corners = host::new_list();
  for (PyObject* corner : {xmin.get(), ymin.get(), xmax.get(), ymax.get()}) host::append(corners, corner);
  host::set_item(record, n.bbox, corners);
  return record;
}

// A text as the host's parser gives it.
host::Ref text_object(const readers::Text& text) {
  if (!text.present) return host::Ref::none();
  return host::element_text(text.utf8.data(), text.utf8.size(), text.ascii());
}

}  // namespace

host::Ref record_object(const readers::ObjectRecord& object) {
  const Names& n = state().names;
  host::Ref record = host::new_dict();
  host::set_item(record, n.name, text_object(object.name));
  host::set_item(record, n.pose, text_object(object.pose));
  host::set_item(record, n.truncated, host::new_int(object.truncated));
  host::set_item(record, n.difficult, host::new_int(object.difficult));
  host::Ref corners = host::new_list(4);
  // PyList_SET_ITEM takes over the reference, hence release().
  for (int j = 0; j < 4; ++j) PyList_SET_ITEM(corners.get(), j, host::new_int(object.box[j]).release());
  host::set_item(record, n.bbox, corners);
  return record;
}

bool read_records_natively(const std::string& path, std::vector<readers::ObjectRecord>* objects) {
  readers::AnnotationReader reader;
  const bool plain = io::read_regular_file_in_pieces(path, [&](const char* piece, std::size_t size) {
    return reader.feed(piece, size);
  });
  // finish() runs only after the file was read and accepted piece by piece; a failure of either
  // gives false.
  return plain && reader.finish(objects);
}

namespace {

// The records read natively, or an empty Ref when the host's parser must
// read this file (then every result and error is its own).
host::Ref native_parse_rec(host::Borrowed filename) {
  std::string path;
  // The gate comes first, so a closed one costs no path conversion and no file access.
  if (!parse_rec_may_run_natively() || !host::path_bytes(filename, &path)) return host::Ref();
  std::vector<readers::ObjectRecord> objects;
  if (!read_records_natively(path, &objects)) return host::Ref();
  host::Ref records = host::new_list();
  for (const readers::ObjectRecord& object : objects) host::append(records, record_object(object));
  // Counted only once the list is complete, so a fallback to the host's parser leaves the count
  // alone.
  count_native_path(NativePath::kParseRec);
  return records;
}

}  // namespace

host::Ref parse_rec_body(const host::Ref* arguments, host::Trace& trace) {
  const Names& n = state().names;
  PyObject* filename = arguments[0].get();
  trace.line = kParse;
  if (host::Ref fast = native_parse_rec(filename)) return fast;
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
    // The next element is fetched by the loop statement, so an error there must carry its line,
    // not that of the append.
    trace.line = kLoop;
  });
  trace.line = kReturn;
  return objects;
}

}  // namespace detscore
