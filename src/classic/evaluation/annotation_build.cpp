// Stage 1's build of a first call from native records: each listed file
// is read into records with the native reader, the progress lines are
// printed as the host's loop prints them, and annots.pkl is written with
// the bytes that the host's dump would write for the dict that the host's
// loop would have made. That dict is made only when something asks for it.
#include "classic/parse_rec.h"
#include "classic/evaluation/annotation_steps.h"
#include "host/dialect.h"
#include "host/text.h"
#include "classic/module_state.h"
#include "classic/native_conditions.h"

namespace detscore {

namespace {

using cache::BuiltTable;
using cache::RecordKey;

// The order in which a record dict of parse_rec gives its keys: that of a
// record made as parse_rec makes one.
bool record_key_order(RecordKey (&keys)[cache::kRecordKeys]) {
  const Names& n = state().names;
  const std::pair<PyObject*, RecordKey> known[] = {{n.name.get(), RecordKey::kName},
                                                   {n.pose.get(), RecordKey::kPose},
                                                   {n.truncated.get(), RecordKey::kTruncated},
                                                   {n.difficult.get(), RecordKey::kDifficult},
                                                   {n.bbox.get(), RecordKey::kBbox}};
  host::Ref record = record_object(readers::ObjectRecord());
  Py_ssize_t position = 0;
  PyObject *key, *value;
  int count = 0;
  while (PyDict_Next(record.get(), &position, &key, &value)) {
    if (count == cache::kRecordKeys) return false;
    bool found = false;
    for (const auto& k : known)
      if (k.first == key) {
        keys[count++] = k.second;
        found = true;
      }
    if (!found) return false;
  }
  return count == cache::kRecordKeys;
}

// The images of `built` in the order in which the host's dict of the
// listed names, inserted in list order, gives them.
std::vector<std::size_t> host_dict_order(const BuiltTable& built, host::Borrowed imagenames) {
  host::Ref order_of = host::new_dict();
  std::size_t distinct = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(imagenames.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(imagenames.get(), i);
    const int seen = PyDict_Contains(order_of.get(), name);
    if (seen < 0) host::fail();
    if (seen) continue;
    host::Ref index = host::new_int(static_cast<Py_ssize_t>(distinct++));
    host::set_item(order_of, name, index);
  }
  std::vector<std::size_t> order;
  order.reserve(built.images().size());
  Py_ssize_t position = 0;
  PyObject *key, *value;
  while (PyDict_Next(order_of.get(), &position, &key, &value))
    order.push_back(static_cast<std::size_t>(PyNumber_AsSsize_t(value, nullptr)));
  return order;
}

// The pickle bytes of the built table; false where only the host's dump
// can write them.
bool built_table_bytes(const BuiltTable& built, host::Borrowed imagenames, std::string* bytes) {
  RecordKey keys[cache::kRecordKeys];
  if (!cache_write_may_run_natively() || !record_key_order(keys)) return false;
  const host::DumpForms& dump = host::dump_forms();
  const cache::Protocol0Forms forms{dump.first_memo_index, dump.shortest_memoized_text, dump.escape_controls,
                                         dump.large_ints_as_long, dump.str_is_byte_string};
  const std::vector<std::size_t> order = host_dict_order(built, imagenames);
  return cache::append_built_table(built, order, keys, forms, bytes);
}

// Saves the built table: its own bytes, or the host dict's through the
// host's writer. The dict made for that is returned (empty Ref otherwise).
host::Ref save_built_table(const Arguments& args, const BuiltTable& built, AnnotationTable* table,
                           host::Trace& trace) {
  std::string bytes;
  if (built_table_bytes(built, table->imagenames(), &bytes)) {
    save_table(args, table->cachefile(), trace, [&](host::Borrowed f) { write_cache_bytes(bytes, f); });
    return host::Ref();
  }
  host::Ref recs = host_table_of(built, table->imagenames());
  save_table(args, recs, table->cachefile(), trace);
  return recs;
}

}  // namespace

host::Ref host_table_of(const BuiltTable& built, host::Borrowed imagenames) {
  host::Ref recs = host::new_dict();
  std::size_t next = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(imagenames.get()) && next < built.images().size(); ++i) {
    PyObject* name = PyList_GET_ITEM(imagenames.get(), i);
    const int seen = PyDict_Contains(recs.get(), name);
    if (seen < 0) host::fail();
    if (seen) continue;
    const cache::BuiltImage& image = built.images()[next++];
    host::Ref records = host::new_list(static_cast<Py_ssize_t>(image.records.size()));
    for (std::size_t k = 0; k < image.records.size(); ++k)
      PyList_SET_ITEM(records.get(), static_cast<Py_ssize_t>(k), record_object(image.records[k]).release());
    host::set_item(recs, name, records);
  }
  return recs;
}

bool build_table_natively(const Arguments& args, AnnotationTable* table, host::Trace& trace) {
  const PlainTemplate t = plain_template(args.annopath);
  if (!annotation_build_may_run_natively() || !t.plain) return false;
  const std::vector<std::string>* names = table->name_texts();
  if (names == nullptr) return false;
  PyObject* imagenames = table->imagenames();
  const Py_ssize_t total = static_cast<Py_ssize_t>(names->size());
  auto built = std::make_shared<BuiltTable>();
  trace.line = kLineRecsNew;
  for (Py_ssize_t i = 0; i < total; ++i) {
    trace.line = kLineBuildRead;
    host::check_interrupts();
    const std::string& name = (*names)[static_cast<std::size_t>(i)];
    std::vector<readers::ObjectRecord> records;
    // A progress line may have run caller code: the gate is checked again.
    if (!annotation_build_may_run_natively() || !read_records_natively(t.path_of(name), &records)) {
      host::Ref recs = host_table_of(*built, imagenames);
      read_annotations(recs, imagenames, args, trace, i);
      save_table(args, recs, table->cachefile(), trace);
      table->hold(std::move(recs));
      return true;
    }
    count_native_path(NativePath::kParseRec);
    built->store(name, std::move(records));
    trace.line = kLineBuildProgressTest;
    if (i % 100 == 0) {
      trace.line = kLineBuildProgress;
      print_progress(args, static_cast<long>(i + 1), total);
    }
    trace.line = kLineBuildLoop;
  }
  host::Ref recs = save_built_table(args, *built, table, trace);
  if (recs) {
    table->hold(std::move(recs));
    return true;
  }
  auto truth = std::make_shared<cache::GroundTruthTable>();
  const host::LoadForms& load = host::load_forms();
  cache::built_ground_truth(*built, {load.s_strings_must_be_ascii, load.v_strings_must_be_ascii}, truth.get());
  table->hold(std::move(truth), std::move(built));
  count_native_path(NativePath::kAnnotationBuild);
  return true;
}

}  // namespace detscore
