// The annotation table of a first call, built from the annotation files
// in native records, without the host's dict; and the bytes that the
// host's dump would write for the dict that parse_rec's records would
// make. No host types here.
#pragma once
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/readers/annotation_xml.h"
#include "core/cache/ground_truth_table.h"

namespace detscore {
namespace cache {

struct BuiltImage {
  std::string name;  // the listed name's text (3.x: UTF-8)
  std::vector<readers::ObjectRecord> records;
};

// The images in the order of their first listing; a name listed again
// keeps its place and takes the records read last, as the dict does.
class BuiltTable {
 public:
  void store(const std::string& name, std::vector<readers::ObjectRecord> records);
  const std::vector<BuiltImage>& images() const { return images_; }

 private:
  std::vector<BuiltImage> images_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The keys of a record dict, in the order parse_rec inserts them.
enum class RecordKey { kName, kPose, kTruncated, kDifficult, kBbox };
constexpr int kRecordKeys = 5;

// How the running host's dump writes protocol 0 (the host layer's
// DumpForms), and which opcode its texts take.
struct Protocol0Forms {
  long first_memo_index;
  std::size_t shortest_memoized_text;
  bool escape_controls;
  bool large_ints_as_long;
  // 2.7: an image name and a key are str ('S'); an XML text is str when
  // ASCII, else unicode ('V'). 3.x: every text is str, written 'V'.
  bool names_as_byte_strings;
};

// Appends the pickle of the table's dict to *out: `order` gives the
// images (indices into table.images()) in the dict's iteration order, and
// `keys` the record keys in a record dict's order. Objects are memoised as
// the records of parse_rec make them: one object per text, list and dict,
// the five keys shared. False, with *out unspecified, for a table with a
// text shorter than two code points, which the host may share as one
// object (its one-character and empty strings), so that only its own
// dump knows the memo.
bool append_built_table(const BuiltTable& table, const std::vector<std::size_t>& order,
                        const RecordKey (&keys)[kRecordKeys], const Protocol0Forms& forms, std::string* out);

// The images as the native reader of annots.pkl would give them after a
// host of these forms loaded the bytes.
void built_ground_truth(const BuiltTable& table, const StringForms& forms, GroundTruthTable* truth);

}  // namespace cache
}  // namespace detscore
