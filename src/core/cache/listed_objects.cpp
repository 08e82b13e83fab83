/*
 * Parses the pickle bytes into a temporary table, then walks it in the order of `ids`, so each
 * object is filed under a list position instead of an image name.
 */
#include "core/cache/listed_objects.h"

#include "core/cache/table_shape.h"

namespace detscore {
namespace cache {

void FlatObjects::add(std::int64_t image_index, bool has_name, const std::string& name, bool is_difficult,
                      const double* box) {
  std::int32_t id = -1;
  if (has_name) {
    // emplace leaves an existing entry alone, so the next free id is taken only by a new name:
    // "car", "dog", "car" give 0, 1, 0.
    auto found = class_of.emplace(name, static_cast<std::int32_t>(names.size()));
    if (found.second) names.push_back(name);
    id = found.first->second;
  }
  image.push_back(image_index);
  object_class.push_back(id);
  difficult.push_back(is_difficult ? 1 : 0);
  boxes.insert(boxes.end(), box, box + 4);
}

bool read_listed_objects(const char* data, std::size_t size, const LoadRules& rules,
                         const std::vector<std::string>& ids, long long coordinate_limit, FlatObjects* flat) {
  GroundTruthTable table;
  if (!has_table_shape(data, size, rules.put_may_follow_mark) ||
      !read_protocol0_table(data, size, rules.strings, &table))
    return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto found = table.images.find(ids[i]);
    // Objects of earlier images are already in `flat` by now, so its contents count only after a
    // true return.
    if (found == table.images.end() || !found->second.plain) return false;
    for (const TableObject& o : found->second.objects) {
      double box[4];
      for (int j = 0; j < 4; ++j) {
        // Both ends are refused: with a limit of 8, 7 passes and -8 does not.
        if (o.box[j] <= -coordinate_limit || o.box[j] >= coordinate_limit) return false;
        box[j] = static_cast<double>(o.box[j]);
      }
      flat->add(static_cast<std::int64_t>(i), o.has_name, o.name, o.difficult != 0, box);
    }
  }
  return true;
}

}  // namespace cache
}  // namespace detscore
