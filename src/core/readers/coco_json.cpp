#include "core/readers/coco_json.h"

#include <cmath>
#include <memory>
#include <unordered_set>

#include "yyjson.h"

namespace detscore {
namespace readers {
namespace coco {

namespace {

struct DocFree {
  void operator()(yyjson_doc* doc) const { yyjson_doc_free(doc); }
};
using Document = std::unique_ptr<yyjson_doc, DocFree>;

// A refusal, thrown inside this file only and caught by the readers.
struct Refused {
  std::string message;
};

[[noreturn]] void refuse(const std::string& message) { throw Refused{message}; }

std::string element(const char* list, std::size_t index) {
  return std::string(list) + "[" + std::to_string(index) + "]";
}

// The document, or a refusal that places the fault: byte (from 0), line
// and column (from 1).
Document parse(const char* data, std::size_t size) {
  yyjson_read_err error;
  // The host's own JSON writer writes NaN and Infinity: read them, so that
  // the field that holds one can be named.
  yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(data), size, YYJSON_READ_ALLOW_INF_AND_NAN, nullptr, &error);
  if (doc != nullptr) return Document(doc);
  if (size == 0) refuse("not valid JSON: the file is empty");
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < error.pos && i < size; ++i) {
    if (data[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  refuse("not valid JSON at byte " + std::to_string(error.pos) + " (line " + std::to_string(line) + ", column " +
         std::to_string(column) + "): " + (error.msg != nullptr ? error.msg : "unreadable"));
}

yyjson_val* list_field(yyjson_val* root, const char* key) {
  yyjson_val* list = yyjson_obj_get(root, key);
  if (list == nullptr) refuse(std::string("no '") + key + "' list at the top level");
  if (!yyjson_is_arr(list)) refuse(std::string("'") + key + "' is not a list");
  return list;
}

yyjson_val* object_at(yyjson_val* item, const std::string& where) {
  if (!yyjson_is_obj(item)) refuse(where + ": not an object");
  return item;
}

std::int64_t integer_field(yyjson_val* item, const char* key, const std::string& where) {
  yyjson_val* v = yyjson_obj_get(item, key);
  if (v == nullptr) refuse(where + ": no '" + key + "'");
  if (yyjson_is_sint(v)) return yyjson_get_sint(v);
  if (yyjson_is_uint(v)) {
    const std::uint64_t u = yyjson_get_uint(v);
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  refuse(where + ": '" + key + "' is not an integer of 64 bits");
}

double number_value(yyjson_val* v, const std::string& what) {
  if (!yyjson_is_num(v)) refuse(what + " is not a number");
  const double x = yyjson_get_num(v);
  if (!std::isfinite(x)) refuse(what + " is not finite");
  return x;
}

double number_field(yyjson_val* item, const char* key, const std::string& where) {
  yyjson_val* v = yyjson_obj_get(item, key);
  if (v == nullptr) refuse(where + ": no '" + key + "'");
  return number_value(v, where + ": '" + key + "'");
}

void box_field(yyjson_val* item, const std::string& where, std::vector<double>* boxes) {
  yyjson_val* box = yyjson_obj_get(item, "bbox");
  if (box == nullptr) refuse(where + ": no 'bbox'");
  if (!yyjson_is_arr(box) || yyjson_arr_size(box) != 4) refuse(where + ": 'bbox' is not a list [x, y, width, height]");
  double v[4];
  for (std::size_t j = 0; j < 4; ++j) v[j] = number_value(yyjson_arr_get(box, j), where + ": 'bbox'");
  if (v[2] < 0) refuse(where + ": 'bbox' has a negative width");
  if (v[3] < 0) refuse(where + ": 'bbox' has a negative height");
  boxes->insert(boxes->end(), v, v + 4);
}

std::string text_field(yyjson_val* item, const char* key) {
  yyjson_val* v = yyjson_obj_get(item, key);
  if (v == nullptr || !yyjson_is_str(v)) return std::string();
  return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

// The ids of a list, each once.
void distinct_ids(const std::vector<std::int64_t>& ids, const char* list) {
  std::unordered_set<std::int64_t> seen;
  seen.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (!seen.insert(ids[i]).second) refuse(element(list, i) + ": the id " + std::to_string(ids[i]) + " is given twice");
}

void read_truth_document(yyjson_val* root, Truth* truth) {
  if (!yyjson_is_obj(root)) refuse("not a ground truth file: the top level is not an object with images, "
                                   "annotations and categories");
  yyjson_val* images = list_field(root, "images");
  yyjson_val* annotations = list_field(root, "annotations");
  yyjson_val* categories = list_field(root, "categories");
  std::size_t i, n;
  yyjson_val* item;
  yyjson_arr_foreach(images, i, n, item) {
    const std::string where = element("images", i);
    object_at(item, where);
    truth->image_id.push_back(integer_field(item, "id", where));
    truth->image_name.push_back(text_field(item, "file_name"));
  }
  distinct_ids(truth->image_id, "images");
  yyjson_arr_foreach(categories, i, n, item) {
    const std::string where = element("categories", i);
    object_at(item, where);
    truth->category_id.push_back(integer_field(item, "id", where));
    truth->category_name.push_back(text_field(item, "name"));
  }
  distinct_ids(truth->category_id, "categories");
  const std::size_t count = yyjson_arr_size(annotations);
  truth->object_id.reserve(count);
  truth->object_box.reserve(4 * count);
  yyjson_arr_foreach(annotations, i, n, item) {
    const std::string where = element("annotations", i);
    object_at(item, where);
    truth->object_id.push_back(integer_field(item, "id", where));
    truth->object_image_id.push_back(integer_field(item, "image_id", where));
    truth->object_category_id.push_back(integer_field(item, "category_id", where));
    box_field(item, where, &truth->object_box);
    truth->object_area.push_back(number_field(item, "area", where));
    yyjson_val* crowd = yyjson_obj_get(item, "iscrowd");
    bool is_crowd = false;
    if (crowd != nullptr && !yyjson_is_null(crowd)) {
      if (yyjson_is_bool(crowd)) {
        is_crowd = yyjson_get_bool(crowd);
      } else if (yyjson_is_int(crowd)) {
        is_crowd = yyjson_get_sint(crowd) != 0;
      } else {
        refuse(where + ": 'iscrowd' is not 0, 1 or a boolean");
      }
    }
    truth->object_crowd.push_back(is_crowd ? 1 : 0);
  }
}

void read_results_document(yyjson_val* root, Results* results) {
  if (!yyjson_is_arr(root)) refuse("not a results file: the top level is not a list of detections");
  const std::size_t count = yyjson_arr_size(root);
  results->image_id.reserve(count);
  results->category_id.reserve(count);
  results->box.reserve(4 * count);
  results->score.reserve(count);
  std::size_t i, n;
  yyjson_val* item;
  yyjson_arr_foreach(root, i, n, item) {
    const std::string where = element("detections", i);
    object_at(item, where);
    results->image_id.push_back(integer_field(item, "image_id", where));
    results->category_id.push_back(integer_field(item, "category_id", where));
    box_field(item, where, &results->box);
    results->score.push_back(number_field(item, "score", where));
  }
}

}  // namespace

bool read_truth(const char* data, std::size_t size, Truth* truth, std::string* refusal) {
  try {
    const Document doc = parse(data, size);
    read_truth_document(yyjson_doc_get_root(doc.get()), truth);
    return true;
  } catch (const Refused& r) {
    *refusal = r.message;
    return false;
  }
}

bool read_results(const char* data, std::size_t size, Results* results, std::string* refusal) {
  try {
    const Document doc = parse(data, size);
    read_results_document(yyjson_doc_get_root(doc.get()), results);
    return true;
  } catch (const Refused& r) {
    *refusal = r.message;
    return false;
  }
}

}  // namespace coco
}  // namespace readers
}  // namespace detscore
