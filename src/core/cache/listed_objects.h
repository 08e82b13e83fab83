// What score reads of an annotation table: the objects of the listed images,
// flat, grouped by image in list order and in record order within an image
// (the form of engine::GroundTruthView, owned). No host types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cache/ground_truth_table.h"

namespace detscore {
namespace cache {

struct FlatObjects {
  std::vector<std::string> names;  // class names, in the order first seen
  std::unordered_map<std::string, std::int32_t> class_of;
  std::vector<std::int64_t> image;         // per object: its list position
  std::vector<std::int32_t> object_class;  // per object: index into names, -1 for a name of None
  std::vector<std::uint8_t> difficult;     // per object: 0 or 1
  std::vector<double> boxes;               // 4 per object: xmin, ymin, xmax, ymax

  void add(std::int64_t image_index, bool has_name, const std::string& name, bool is_difficult,
           const double* box);
};

// How the running host loads a cache: its string forms, and whether a memo
// put right after a mark loads (2.7) or raises (3.x).
struct LoadRules {
  StringForms strings;
  bool put_may_follow_mark;
};

// The one safe-load rule, then the native reader: the objects of the listed
// images `ids` in the pickle bytes, appended to `flat`. False where the
// bytes are outside the shape of a table, the reader does not take them,
// an image is missing or not plain, or a coordinate is not within
// (-coordinate_limit, coordinate_limit) (where doubles stop being exact):
// the caller then leaves the bytes to the host's unpickler, or rebuilds.
bool read_listed_objects(const char* data, std::size_t size, const LoadRules& rules,
                         const std::vector<std::string>& ids, long long coordinate_limit, FlatObjects* flat);

}  // namespace cache
}  // namespace detscore
