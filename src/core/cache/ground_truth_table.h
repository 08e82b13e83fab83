// The annotation table in native form: for each image name, the fields of
// its object records that the class evaluation reads. No host types here.
#pragma once
#include <string>
#include <unordered_map>
#include <vector>

namespace detscore {
namespace cache {

struct TableObject {
  bool has_name;       // false: the name is None, which equals no class name
  std::string name;    // the name's bytes (UTF-8 where the host's str is text)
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

// How the running host's unpickler turns the two string opcodes into its
// str. S gives the bytes themselves; where `s_strings_must_be_ascii`, the
// host decodes them as ASCII and fails on any other byte. V gives text,
// kept here as UTF-8; where `v_strings_must_be_ascii`, only an ASCII text
// equals the host's str (2.7's unicode), and any other is not plain.
struct StringForms {
  bool s_strings_must_be_ascii;
  bool v_strings_must_be_ascii;
};

// Reads a protocol-0 pickle of a dict {str: [record dict, ...]} into
// `table`, as a host of these `forms` reads it. False when the bytes use
// anything outside the subset that either host's dump writes for such a
// table, do not form one, or hold what the host would refuse.
bool read_protocol0_table(const char* data, std::size_t size, const StringForms& forms,
                          GroundTruthTable* table);

}  // namespace cache
}  // namespace detscore
