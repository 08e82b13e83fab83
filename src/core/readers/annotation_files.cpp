/*
 * Turns annotation files into lists of objects per image, or into the texts of chosen elements per
 * object. Both entry points first fill the result vector with defaults, then run one task per path
 * that reads the file's bytes and assigns the slot of the same index, so results follow the order
 * of the paths and tasks share no output. The strict reading converts finished integer records;
 * the tolerant one takes raw element texts and checks them object by object in document order. The
 * first failure drops the image's objects, and only the tolerant checks attach a message.
 */
#include "core/readers/annotation_files.h"

#include "core/readers/annotation_xml.h"
#include "core/io/plain_text.h"
#include "core/readers/detection_lines.h"
#include "core/io/regular_files.h"
#include "core/threads/parallel.h"

namespace detscore {
namespace readers {

namespace {

// Integers beyond this are not all exact as doubles, nor their differences.
constexpr long kLargestExactCoordinate = 1L << 52;

// Both ends are excluded, so two accepted values differ by at most 2^53 - 2, which a double still
// holds exactly.
bool exact_coordinate(long value) { return value > -kLargestExactCoordinate && value < kLargestExactCoordinate; }

// Any failure returns a fresh ReadImage, whose empty refusal leaves the file to the host's reader.
ReadImage read_strict(const char* data, std::size_t size) {
  ReadImage image;
  std::vector<readers::ObjectRecord> records;
  if (!readers::read_annotation(data, size, &records)) return image;
  for (const readers::ObjectRecord& r : records) {
    ReadObject o;
    o.has_name = r.name.present;
    o.name = r.name.utf8;
    o.difficult = r.difficult != 0;
    for (int j = 0; j < 4; ++j) {
      // Returning a new image also discards the objects already converted from this document.
      if (!exact_coordinate(r.box[j])) return ReadImage();
      o.box[j] = static_cast<double>(r.box[j]);
    }
    image.objects.push_back(std::move(o));
  }
  // Set only once all records have passed; a document without objects gets here too and counts as
  // read, with an empty list.
  image.read = true;
  return image;
}

// In the order of ObjectElements::corners and ReadObject::box, so one index serves the name, the
// text and the value.
const char* const kCornerNames[] = {"xmin", "ymin", "xmax", "ymax"};

// The text without the ASCII whitespace around it.
std::string trimmed(const std::string& text) {
  // Text that is all whitespace ends with start == stop and gives an empty string; "  12 " gives
  // start 2, stop 4 and "12".
  std::size_t start = 0, stop = text.size();
  while (start < stop && is_ascii_space(text[start])) ++start;
  while (stop > start && is_ascii_space(text[stop - 1])) --stop;
  return text.substr(start, stop - start);
}

// A field of the file, quoted for a message; past kShownCharacters code
// points it is cut and its length named, so that a huge field does not make
// a huge message.
constexpr std::size_t kShownCharacters = 120;

std::string quoted_field(const std::string& text) {
  std::size_t characters = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // a UTF-8 continuation byte
    // Reached at the first byte of code point 121, so the cut never splits a UTF-8 sequence. 130
    // ASCII characters are cut at byte 120 and reported as 130; exactly 120 are shown whole.
    if (characters == kShownCharacters) cut = i;
    ++characters;
  }
  if (characters <= kShownCharacters) return "'" + text + "'";
  return "'" + text.substr(0, cut) + "'... (" + std::to_string(characters) + " characters)";
}

std::string object_label(std::size_t index) { return "object " + std::to_string(index + 1); }

// Returns false so that a check can refuse and leave in one statement. Objects accepted earlier
// are cleared, so a refused image never carries a partial list.
bool refuse(ReadImage* image, std::string message) {
  image->read = false;
  image->refusal = std::move(message);
  image->objects.clear();
  return false;
}

// Appends to the image only after all fields have passed. The order of the checks decides which
// message a file with several faults gets.
bool tolerant_object(const readers::ObjectElements& e, std::size_t index, ReadImage* image) {
  ReadObject o;
  const std::string name = trimmed(e.leaves[0].utf8);
  if (!e.seen[0]) return refuse(image, object_label(index) + " has no <name>");
  if (name.empty()) return refuse(image, object_label(index) + " has an empty <name>");
  o.has_name = true;
  o.name = e.leaves[0].utf8;  // compared as written, as the strict reader does
  o.difficult = false;
  const std::string difficult = trimmed(e.leaves[3].utf8);
  // Blank text is treated like a missing element and keeps the false set above; otherwise any
  // nonzero integer means difficult.
  if (e.seen[3] && !difficult.empty()) {
    long flag = 0;
    if (!parse_small_int(difficult.data(), difficult.data() + difficult.size(), &flag))
      return refuse(image, object_label(index) + " <difficult> is " + quoted_field(difficult) + ", not an integer");
    o.difficult = flag != 0;
  }
  if (!e.has_box) return refuse(image, object_label(index) + " has no <bndbox>");
  for (int j = 0; j < 4; ++j) {
    if (!e.corner_seen[j]) return refuse(image, object_label(index) + " has no <" + kCornerNames[j] + ">");
    const std::string text = trimmed(e.corners[j].utf8);
    if (!readers::parse_plain_decimal(text.data(), text.data() + text.size(), &o.box[j]))
      return refuse(image, object_label(index) + " <" + kCornerNames[j] + "> is " + quoted_field(text) + ", not a number");
  }
  image->objects.push_back(std::move(o));
  return true;
}

}  // namespace

// Objects and size are judged separately: width and height are filled in even when an object was
// refused, and an unusable dimension stays NaN without refusing the image.
ReadImage read_tolerant(const char* data, std::size_t size) {
  readers::AnnotationReader reader;
  std::vector<readers::ObjectElements> elements;
  if (!reader.feed(data, size) || !reader.finish_elements(&elements)) return ReadImage();
  ReadImage image = tolerant_image(elements);
  // Refers into `reader`, which must therefore outlive the loop below; finish_elements has moved
  // out only the objects.
  const SizeElements& found = reader.size();
  const Text* texts[] = {&found.width, &found.height};
  double* dimensions[] = {&image.width, &image.height};
  for (int i = 0; i < 2; ++i) {
    const std::string text = trimmed(texts[i]->utf8);
    double value;
    if (found.seen[i] && readers::parse_plain_decimal(text.data(), text.data() + text.size(), &value))
      *dimensions[i] = value;
  }
  return image;
}

ReadImage tolerant_image(const std::vector<ObjectElements>& elements) {
  ReadImage image;
  for (std::size_t i = 0; i < elements.size(); ++i)
    if (!tolerant_object(elements[i], i, &image)) return image;
  image.read = true;
  return image;
}

bool read_annotation_files(const std::vector<std::string>& paths, Reading rules, unsigned threads,
                           std::vector<ReadImage>* images, const threads::StopCheck& stop_requested) {
  // A file that cannot be opened, or that a stop request left unvisited, keeps this default: not
  // read, no message.
  images->assign(paths.size(), ReadImage());
  const auto read_one = [&](std::size_t i) {
    std::string bytes;
    if (!io::read_regular_file(paths[i], &bytes)) return;  // the host's reader raises its error
    (*images)[i] = rules == Reading::kStrict ? read_strict(bytes.data(), bytes.size())
                                             : read_tolerant(bytes.data(), bytes.size());
  };
  return threads::parallel_steps(threads, {{paths.size(), read_one}}, stop_requested);
}

namespace {

ObjectTexts object_texts(const std::string& bytes, const std::vector<std::string>& names) {
  readers::AnnotationReader reader;
  // Must come before feed: other children than the four fixed leaves are kept only while parsing.
  reader.keep_children();
  std::vector<readers::ObjectElements> elements;
  ObjectTexts found;
  if (!reader.feed(bytes.data(), bytes.size()) || !reader.finish_elements(&elements)) return found;
  found.read = true;
  found.objects = elements.size();
  found.texts.reserve(elements.size() * names.size());
  for (const readers::ObjectElements& e : elements)
    for (const std::string& name : names) {
      const Text* text = e.child(name);
      // Pushed for absent elements too, so the k * names + j layout holds: with two names,
      // texts[3] is the second object's second name.
      found.texts.push_back(text != nullptr ? *text : Text());
      found.texts.back().present = text != nullptr;  // an element without text reads as ''
    }
  return found;
}

}  // namespace

bool read_object_texts(const std::vector<std::string>& paths, const std::vector<std::string>& names,
                       unsigned threads, std::vector<ObjectTexts>* files, const threads::StopCheck& stop_requested) {
  // Sized before the tasks start, so each can assign its own element without a lock and without
  // the vector moving.
  files->assign(paths.size(), ObjectTexts());
  const auto read_one = [&](std::size_t i) {
    std::string bytes;
    if (!io::read_regular_file(paths[i], &bytes)) return;  // the host's reader raises its error
    (*files)[i] = object_texts(bytes, names);
  };
  return threads::parallel_steps(threads, {{paths.size(), read_one}}, stop_requested);
}

}  // namespace readers
}  // namespace detscore
