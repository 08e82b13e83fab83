// Native reading of one annotation file with expat, for the documents in
// the plain subset: no DOCTYPE or entity declarations, UTF-8 or ASCII,
// well formed, every element the records need present, and every integer
// written as optional ASCII whitespace, a sign and digits. No host types.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace detscore {
namespace readers {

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

// An object element as written: the text of its first name, pose,
// truncated and difficult children, and of its first bndbox's first xmin,
// ymin, xmax and ymax children; `seen` says which were there at all.
struct ObjectElements {
  Text leaves[4];  // name, pose, truncated, difficult
  bool seen[4] = {false, false, false, false};
  bool has_box = false;
  Text corners[4];  // xmin, ymin, xmax, ymax
  bool corner_seen[4] = {false, false, false, false};
  // With AnnotationReader::keep_children: the name and text of each other
  // direct child element (not the four leaves above, not the first
  // bndbox), the first of each name only, in document order.
  std::vector<std::pair<std::string, Text>> children;
  // The text of the first direct child so named (a leaf above or a kept
  // child); null where there is none.
  const Text* child(const std::string& name) const;
};

// The document's <size>: the text of the first width and height children
// of its first size element, directly under the root; `seen` says which were
// there at all.
struct SizeElements {
  Text width, height;
  bool seen[2] = {false, false};
};

// Reads one document fed in pieces, so that the first sign that it is
// outside the plain subset (an error, a DOCTYPE) stops the reading of the
// file. False from feed or finish: outside the plain subset; the caller then
// uses the host's parser, which gives every result and error its own way.
// One reader at a time per thread: the readers of a thread share its expat
// parser.
class AnnotationReader {
 public:
  AnnotationReader();
  ~AnnotationReader();
  AnnotationReader(const AnnotationReader&) = delete;
  AnnotationReader& operator=(const AnnotationReader&) = delete;

  // Before the first feed: keep every object's other children too.
  void keep_children();
  bool feed(const char* data, std::size_t size);
  bool finish(std::vector<ObjectRecord>* objects);
  // The objects as written, for readers with rules of their own; false
  // only when the document is outside the plain subset.
  bool finish_elements(std::vector<ObjectElements>* objects);
  // The document's <size>, once finished.
  const SizeElements& size() const;

 private:
  struct Parse;
  bool parse(const char* data, std::size_t size, bool final);
  std::unique_ptr<Parse> parse_;
};

// Each thread's expat parser and the process's hash salt exist once in the
// process, though both extensions link this code: a copy's readers take
// them through the entries of the copy that owns them (its own, until told
// otherwise; see threads::TeamEntries).
struct ParserEntries {
  void* (*parser_of_this_thread)();  // an XML_Parser, or nullptr where none could be made
  unsigned long (*hash_salt)();
};
const ParserEntries* own_parser_entries();
void parse_through(const ParserEntries* owner);
const ParserEntries* serving_parser_entries();

// A whole document at once, as the reader above takes it.
bool read_annotation(const char* data, std::size_t size, std::vector<ObjectRecord>* objects);

// The host's int() of a text, where the text is plain: optional ASCII
// whitespace, an optional sign, 1 to 18 digits, optional ASCII whitespace.
bool plain_int(const std::string& text, long* value);

}  // namespace readers
}  // namespace detscore
