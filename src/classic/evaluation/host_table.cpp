// The host's dict table of stage 1 (built, completed or loaded by the
// host's unpickler) read into the native form, where every listed image's
// records are plain: str keys, and each record's name, difficult flag and
// box as the native matching takes them. Anything else keeps the host form.
#include "classic/evaluation/stages.h"

#include <string>

#include "classic/module_state.h"
#include "host/ops.h"
#include "host/text.h"

namespace detscore {

namespace {

using cache::GroundTruthTable;
using cache::TableImage;

bool host_table_in_native_form(host::Borrowed recs, host::Borrowed imagenames, GroundTruthTable* table) {
  if (!PyDict_CheckExact(recs)) return false;
  Py_ssize_t position = 0;
  PyObject *key, *value;
  while (PyDict_Next(recs, &position, &key, &value))
    if (!host::is_str(key)) return false;
  const State& s = state();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(imagenames.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(imagenames.get(), i);
    std::string name_text;
    if (!host::str_text(name, &name_text)) return false;
    // Held while read, as every value looked up in the caller's table.
    const host::Ref records_ref = host::dict_get(recs, name);
    PyObject* records = records_ref.get();
    if (records == nullptr || !PyList_CheckExact(records)) return false;
    TableImage image;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(records); ++k) {
      const host::Ref record_ref = host::Ref::borrow(PyList_GET_ITEM(records, k));
      PyObject* record = record_ref.get();
      if (!PyDict_CheckExact(record)) return false;
      Py_ssize_t p = 0;
      PyObject *record_key, *record_value;
      while (PyDict_Next(record, &p, &record_key, &record_value))
        if (!host::is_str(record_key)) return false;
      const host::Ref obj_name_ref = host::dict_get(record, s.names.name);
      const host::Ref difficult_ref = host::dict_get(record, s.names.difficult);
      const host::Ref box_ref = host::dict_get(record, s.names.bbox);
      PyObject* obj_name = obj_name_ref.get();
      PyObject* difficult = difficult_ref.get();
      PyObject* box = box_ref.get();
      if (obj_name == nullptr || difficult == nullptr || box == nullptr) return false;
      cache::TableObject object;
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

AnnotationTable::Native native_from_host(host::Borrowed recs, host::Borrowed imagenames) {
  auto table = std::make_shared<GroundTruthTable>();
  if (!host_table_in_native_form(recs, imagenames, table.get())) return nullptr;
  return table;
}

}  // namespace detscore
