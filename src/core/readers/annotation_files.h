// Annotation files of a whole data set read natively, in parallel, under
// one of two sets of rules. No host types.
//
// Strict: the records that the classic reader makes (every element
// present, integer fields), for the documents of the plain subset; any
// other document is refused without a message, and the host's reader
// decides it.
// Tolerant: coordinates may be decimals (kept as float64); a missing or
// empty `difficult` reads as 0; `pose` and `truncated` are not read. A
// missing name, bndbox or corner, or a field that is not a number, is
// refused with a message. A document outside the plain subset is refused
// without a message, for the host's reader with the same rules.
#pragma once
#include "core/readers/annotation_xml.h"
#include "core/threads/parallel.h"
#include <cstddef>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace detscore {
namespace readers {

enum class Reading { kStrict, kTolerant };

struct ReadObject {
  bool has_name;     // false: the name element is empty (strict only)
  std::string name;  // UTF-8
  bool difficult;
  double box[4];     // xmin, ymin, xmax, ymax
};

struct ReadImage {
  bool read = false;     // false: refused, see `refusal`
  std::string refusal;   // empty: no message, the host's reader decides
  std::vector<ReadObject> objects;
  // The <size>'s width and height in pixels (tolerant reading only): NaN
  // where absent or not a number.
  double width = std::numeric_limits<double>::quiet_NaN();
  double height = std::numeric_limits<double>::quiet_NaN();
};

// Reads paths[i] into images[i] on up to `threads` threads. False where
// `stop_requested` (asked by the calling thread between files) stopped it.
bool read_annotation_files(const std::vector<std::string>& paths, Reading rules, unsigned threads,
                           std::vector<ReadImage>* images, const threads::StopCheck& stop_requested = nullptr);

// One file's objects' texts of named elements, for slicing by them:
// texts[k * names + j] is object k's first direct child named names[j] as
// written (not stripped; empty where the element has no text, `present`
// false where the object has no such element).
// `read` false: the file is outside the plain subset or cannot be read, and
// the host's reader decides it.
struct ObjectTexts {
  bool read = false;
  std::size_t objects = 0;
  std::vector<Text> texts;
};

// Reads paths[i]'s texts into files[i] on up to `threads` threads. False
// where `stop_requested` (asked between files) stopped it.
bool read_object_texts(const std::vector<std::string>& paths, const std::vector<std::string>& names,
                       unsigned threads, std::vector<ObjectTexts>* files,
                       const threads::StopCheck& stop_requested = nullptr);

// The tolerant rules on a document's objects, as a parser found their
// elements: the one place where they and their messages are written (the
// host's parser hands its findings here for the documents that expat is
// not given).
ReadImage tolerant_image(const std::vector<ObjectElements>& elements);

// The tolerant rules on one document's bytes (exposed for the fuzzer).
ReadImage read_tolerant(const char* data, std::size_t size);

}  // namespace readers
}  // namespace detscore
