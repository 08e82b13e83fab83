// The annotation table in native form: for each image name, the fields of
// its object records that the class evaluation reads. No host types here.
#pragma once
#include <string>
#include <unordered_map>
#include <vector>

namespace detscore {
namespace evaluation {

struct TableObject {
  bool has_name;       // false: the name is None, which equals no class name
  std::string name;    // the name's bytes
  long difficult;      // the record's int
  long box[4];         // xmin, ymin, xmax, ymax as ints
};

struct TableImage {
  // False when some record is not a plain dict of plain values (a unicode
  // name, a float or bool where an int belongs, a missing key, ...): the
  // host's own objects are needed to evaluate this image.
  bool plain = true;
  std::vector<TableObject> objects;
};

struct GroundTruthTable {
  std::unordered_map<std::string, TableImage> images;
};

// Reads a protocol-0 pickle of a dict {str: [record dict, ...]} into
// `table`. False when the bytes use anything outside the subset that
// cPickle.dump writes for such a table, or do not form one.
bool read_protocol0_table(const char* data, std::size_t size, GroundTruthTable* table);

}  // namespace evaluation
}  // namespace detscore
