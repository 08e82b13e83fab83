// Native reading of one annotation file with expat, for the documents in
// the plain subset: no DOCTYPE or entity declarations, UTF-8 or ASCII,
// well formed, every element the records need present, and every integer
// written as optional ASCII whitespace, a sign and digits. No host types.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace detscore {
namespace annotations {

// An element's text: the character data before its first child element.
struct Text {
  bool present = false;  // false: no character data at all (the host's None)
  std::string utf8;
  bool ascii() const;
};

struct ObjectRecord {
  Text name, pose;
  long truncated = 0, difficult = 0;
  long box[4] = {0, 0, 0, 0};  // xmin, ymin, xmax, ymax
};

// Parses `size` bytes. False: outside the plain subset (the caller then
// uses the host's parser, which gives every result and error its own way).
bool read_annotation(const char* data, std::size_t size, std::vector<ObjectRecord>* objects);

// The host's int() of a text, where the text is plain: optional ASCII
// whitespace, an optional sign, 1 to 18 digits, optional ASCII whitespace.
bool plain_int(const std::string& text, long* value);

}  // namespace annotations
}  // namespace detscore
