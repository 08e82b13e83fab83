// COCO files for boxes, read natively with the bundled JSON parser: the
// ground truth (images, annotations, categories) and detection results (a
// list of image_id, category_id, bbox, score). Ids stay as given (int64);
// the caller maps them to positions. A file that is not such a file is
// refused with a message that names the element and field, or the byte,
// line and column of bad JSON. No host types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace detscore {
namespace readers {
namespace coco {

struct Truth {
  std::vector<std::int64_t> image_id;  // images[], in file order
  std::vector<std::string> image_name;  // their file_name ('' where absent)
  std::vector<std::int64_t> category_id;  // categories[], in file order
  std::vector<std::string> category_name;
  // annotations[], in file order
  std::vector<std::int64_t> object_id, object_image_id, object_category_id;
  std::vector<double> object_box;      // 4 per object: x, y, width, height
  std::vector<double> object_area;     // the annotation's own 'area'
  std::vector<std::uint8_t> object_crowd;  // 'iscrowd' true (absent: 0)
  // Every other element of an annotation whose value is a string, a number
  // or a boolean (what slices on objects read), by key in the order first
  // met. Per key, per object: its value as text (a string as it is, a
  // number as JSON writes it, true or false), texts joined in object order
  // with element_end[k][o] the end of object o's (its start: the end
  // before it), and element_present[k][o] 1 where the object has the key.
  std::vector<std::string> element_name;
  std::vector<std::string> element_text;
  std::vector<std::vector<std::int64_t>> element_end;
  std::vector<std::vector<std::uint8_t>> element_present;
};

struct Results {
  std::vector<std::int64_t> image_id, category_id;
  std::vector<double> box;    // 4 per detection: x, y, width, height
  std::vector<double> score;
};

// false, with `refusal` set, where the bytes are not such a file. A large
// results file is parsed in pieces on up to `threads` threads.
bool read_truth(const char* data, std::size_t size, Truth* truth, std::string* refusal);
bool read_results(const char* data, std::size_t size, Results* results, std::string* refusal,
                  unsigned threads = 1);

// The same from a file, read in pieces as they are parsed, so that its
// bytes are never all in memory at once (unless it must be read whole for
// a refusal's message). kNotRead: a file the native reader does not take
// (not a regular file, unreadable, changing while read): the host reads it.
enum class ResultsFile { kRead, kRefused, kNotRead };
ResultsFile read_results_file(const std::string& path, Results* results, std::string* refusal, unsigned threads);

}  // namespace coco
}  // namespace readers
}  // namespace detscore
