#include "core/readers/coco_json.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "core/io/regular_files.h"
#include "core/threads/parallel.h"
#include "yyjson.h"

namespace detscore {
namespace readers {
namespace coco {

namespace {

// A large results file is read in pieces of about this many bytes, each
// parsed and its document freed before the worker takes the next: the
// documents alive at once are a few pieces' worth, not the whole file's.
// Each worker keeps one piece's text and document (about 4 times the
// text): at 1 MB, 15 workers held 17 MB more at the peak of a 12 MB file
// than at 128 KB, for no gain in speed.
constexpr std::size_t kPieceBytes = std::size_t(1) << 17;

// The fewest bytes a detection takes in a list, its comma included:
// {"image_id":0,"category_id":0,"bbox":[0,0,0,0],"score":0},
constexpr std::size_t kLeastDetectionBytes = 58;

struct DocFree {
  void operator()(yyjson_doc* doc) const { yyjson_doc_free(doc); }
};
using Document = std::unique_ptr<yyjson_doc, DocFree>;

// A refusal, thrown inside this file only and caught by the readers.
struct Refused {
  std::string message;
};

[[noreturn]] void refuse(const std::string& message) { throw Refused{message}; }

// Where a value is: an element of a list, named only when refused (a
// message built per element would cost more than the parse).
struct Where {
  const char* list;
  std::size_t index;
  std::string text() const { return std::string(list) + "[" + std::to_string(index) + "]"; }
};

// The document, or a refusal that places the fault: byte (from 0), line
// and column (from 1).
// With `memory` (not null), the document's memory comes from it and the
// bytes are parsed in place: `data` is then changed, and must be followed
// by YYJSON_PADDING_SIZE bytes of its own.
Document parse(const char* data, std::size_t size, const yyjson_alc* memory = nullptr) {
  yyjson_read_err error;
  // The host's own JSON writer writes NaN and Infinity: read them, so that
  // the field that holds one can be named.
  const yyjson_read_flag flags = YYJSON_READ_ALLOW_INF_AND_NAN | (memory != nullptr ? YYJSON_READ_INSITU : 0);
  yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(data), size, flags, memory, &error);
  if (doc != nullptr) return Document(doc);
  if (size == 0) refuse("not valid JSON: the file is empty");
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < error.pos && i < size; ++i) {
    if (data[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  refuse("not valid JSON at byte " + std::to_string(error.pos) + " (line " + std::to_string(line) + ", column " +
         std::to_string(column) + "): " + (error.msg != nullptr ? error.msg : "unreadable"));
}

yyjson_val* list_field(yyjson_val* root, const char* key) {
  yyjson_val* list = yyjson_obj_get(root, key);
  if (list == nullptr) refuse(std::string("no '") + key + "' list at the top level");
  if (!yyjson_is_arr(list)) refuse(std::string("'") + key + "' is not a list");
  return list;
}

yyjson_val* object_at(yyjson_val* item, const Where& where) {
  if (!yyjson_is_obj(item)) refuse(where.text() + ": not an object");
  return item;
}

yyjson_val* field_of(yyjson_val* item, const char* key, const Where& where) {
  yyjson_val* v = yyjson_obj_get(item, key);
  if (v == nullptr) refuse(where.text() + ": no '" + key + "'");
  return v;
}

std::int64_t integer_field(yyjson_val* item, const char* key, const Where& where) {
  yyjson_val* v = field_of(item, key, where);
  if (yyjson_is_sint(v)) return yyjson_get_sint(v);
  if (yyjson_is_uint(v)) {
    const std::uint64_t u = yyjson_get_uint(v);
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  refuse(where.text() + ": '" + key + "' is not an integer of 64 bits");
}

double number_value(yyjson_val* v, const char* key, const Where& where) {
  if (!yyjson_is_num(v)) refuse(where.text() + ": '" + key + "' is not a number");
  const double x = yyjson_get_num(v);
  if (!std::isfinite(x)) refuse(where.text() + ": '" + key + "' is not finite");
  return x;
}

double number_field(yyjson_val* item, const char* key, const Where& where) {
  return number_value(field_of(item, key, where), key, where);
}

void box_field(yyjson_val* item, const Where& where, std::vector<double>* boxes) {
  yyjson_val* box = field_of(item, "bbox", where);
  if (!yyjson_is_arr(box) || yyjson_arr_size(box) != 4)
    refuse(where.text() + ": 'bbox' is not a list [x, y, width, height]");
  double v[4];
  yyjson_val* value = yyjson_arr_get_first(box);
  for (std::size_t j = 0; j < 4; ++j, value = unsafe_yyjson_get_next(value)) v[j] = number_value(value, "bbox", where);
  if (v[2] < 0) refuse(where.text() + ": 'bbox' has a negative width");
  if (v[3] < 0) refuse(where.text() + ": 'bbox' has a negative height");
  boxes->insert(boxes->end(), v, v + 4);
}

std::string text_field(yyjson_val* item, const char* key) {
  yyjson_val* v = yyjson_obj_get(item, key);
  if (v == nullptr || !yyjson_is_str(v)) return std::string();
  return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

// The ids of a list, each once.
void distinct_ids(const std::vector<std::int64_t>& ids, const char* list) {
  std::unordered_set<std::int64_t> seen;
  seen.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (!seen.insert(ids[i]).second)
      refuse(Where{list, i}.text() + ": the id " + std::to_string(ids[i]) + " is given twice");
}

// The keys an annotation's own fields take: not elements for slices.
// By length first: every annotation's every key passes here.
bool known_key(const char* key, std::size_t length) {
  switch (length) {
    case 2: return std::memcmp(key, "id", 2) == 0;
    case 4: return std::memcmp(key, "bbox", 4) == 0 || std::memcmp(key, "area", 4) == 0;
    case 7: return std::memcmp(key, "iscrowd", 7) == 0;
    case 8: return std::memcmp(key, "image_id", 8) == 0;
    case 11: return std::memcmp(key, "category_id", 11) == 0;
    case 12: return std::memcmp(key, "segmentation", 12) == 0;
    default: return false;
  }
}

// A scalar's text as Truth's elements hold it; false for a list, an
// object or null.
bool scalar_text(yyjson_val* v, std::string* text) {
  if (yyjson_is_str(v)) {
    text->assign(yyjson_get_str(v), yyjson_get_len(v));
  } else if (yyjson_is_bool(v)) {
    text->assign(yyjson_get_bool(v) ? "true" : "false");
  } else if (yyjson_is_uint(v)) {
    text->assign(std::to_string(yyjson_get_uint(v)));
  } else if (yyjson_is_sint(v)) {
    text->assign(std::to_string(yyjson_get_sint(v)));
  } else if (yyjson_is_real(v)) {
    std::size_t length = 0;
    // A non-finite number (the parse takes them, to name them where they are figures): NaN, Infinity.
    std::unique_ptr<char, decltype(&std::free)> written(yyjson_val_write(v, YYJSON_WRITE_ALLOW_INF_AND_NAN, &length),
                                                        &std::free);
    if (!written) throw std::bad_alloc();
    text->assign(written.get(), length);
  } else {
    return false;
  }
  return true;
}

// The other elements (see Truth) as the annotations are read: `index`
// maps the keys met so far to their place, `filled[k]` is the first object
// whose end is not yet written (an object without the key ends where the
// one before it did).
class ElementReader {
 public:
  ElementReader(std::size_t count, Truth* truth) : count_(count), truth_(truth) {}

  // `fields`: how many of the annotation's own fields it holds (none of
  // its keys is another element where that is all of them).
  void read(yyjson_val* item, std::size_t o, std::size_t fields) {
    if (yyjson_obj_size(item) <= fields) return;
    std::size_t i, n;
    yyjson_val *key, *value;
    yyjson_obj_foreach(item, i, n, key, value) {
      const char* name = yyjson_get_str(key);
      const std::size_t length = yyjson_get_len(key);
      if (known_key(name, length) || !scalar_text(value, &text_)) continue;
      const auto found = index_.emplace(std::string(name, length), truth_->element_name.size());
      const std::size_t k = found.first->second;
      if (found.second) {
        truth_->element_name.push_back(found.first->first);
        truth_->element_text.emplace_back();
        truth_->element_end.emplace_back(count_, 0);
        truth_->element_present.emplace_back(count_, 0);
        filled_.push_back(0);
      }
      if (truth_->element_present[k][o]) continue;  // a key given twice: the first holds
      fill(k, o);
      truth_->element_text[k] += text_;
      truth_->element_present[k][o] = 1;
      truth_->element_end[k][o] = static_cast<std::int64_t>(truth_->element_text[k].size());
      filled_[k] = o + 1;
    }
  }

  // Every object's end written.
  void finish() {
    for (std::size_t k = 0; k < filled_.size(); ++k) fill(k, count_);
  }

 private:
  // Ends of the objects before `o` not yet written: the last end written.
  void fill(std::size_t k, std::size_t o) {
    std::vector<std::int64_t>& end = truth_->element_end[k];
    const std::int64_t last = filled_[k] == 0 ? 0 : end[filled_[k] - 1];
    std::fill(end.begin() + static_cast<std::ptrdiff_t>(filled_[k]), end.begin() + static_cast<std::ptrdiff_t>(o),
              last);
  }

  std::size_t count_;
  Truth* truth_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::size_t> filled_;
  std::string text_;
};

void read_truth_document(yyjson_val* root, Truth* truth) {
  if (!yyjson_is_obj(root)) refuse("not a ground truth file: the top level is not an object with images, "
                                   "annotations and categories");
  yyjson_val* images = list_field(root, "images");
  yyjson_val* annotations = list_field(root, "annotations");
  yyjson_val* categories = list_field(root, "categories");
  std::size_t i, n;
  yyjson_val* item;
  yyjson_arr_foreach(images, i, n, item) {
    const Where where{"images", i};
    object_at(item, where);
    truth->image_id.push_back(integer_field(item, "id", where));
    truth->image_name.push_back(text_field(item, "file_name"));
  }
  distinct_ids(truth->image_id, "images");
  yyjson_arr_foreach(categories, i, n, item) {
    const Where where{"categories", i};
    object_at(item, where);
    truth->category_id.push_back(integer_field(item, "id", where));
    truth->category_name.push_back(text_field(item, "name"));
  }
  distinct_ids(truth->category_id, "categories");
  const std::size_t count = yyjson_arr_size(annotations);
  truth->object_id.reserve(count);
  truth->object_box.reserve(4 * count);
  ElementReader elements(count, truth);
  yyjson_arr_foreach(annotations, i, n, item) {
    const Where where{"annotations", i};
    object_at(item, where);
    truth->object_id.push_back(integer_field(item, "id", where));
    truth->object_image_id.push_back(integer_field(item, "image_id", where));
    truth->object_category_id.push_back(integer_field(item, "category_id", where));
    box_field(item, where, &truth->object_box);
    truth->object_area.push_back(number_field(item, "area", where));
    yyjson_val* crowd = yyjson_obj_get(item, "iscrowd");
    bool is_crowd = false;
    if (crowd != nullptr && !yyjson_is_null(crowd)) {
      if (yyjson_is_bool(crowd)) {
        is_crowd = yyjson_get_bool(crowd);
      } else if (yyjson_is_int(crowd)) {
        is_crowd = yyjson_get_sint(crowd) != 0;
      } else {
        refuse(where.text() + ": 'iscrowd' is not 0, 1 or a boolean");
      }
    }
    truth->object_crowd.push_back(is_crowd ? 1 : 0);
    elements.read(item, i, crowd != nullptr ? 6 : 5);  // id, image_id, category_id, bbox, area (and iscrowd)
  }
  elements.finish();
}

void read_results_document(yyjson_val* root, Results* results) {
  if (!yyjson_is_arr(root)) refuse("not a results file: the top level is not a list of detections");
  const std::size_t count = yyjson_arr_size(root);
  results->image_id.reserve(count);
  results->category_id.reserve(count);
  results->box.reserve(4 * count);
  results->score.reserve(count);
  std::size_t i, n;
  yyjson_val* item;
  yyjson_arr_foreach(root, i, n, item) {
    const Where where{"detections", i};
    object_at(item, where);
    results->image_id.push_back(integer_field(item, "image_id", where));
    results->category_id.push_back(integer_field(item, "category_id", where));
    box_field(item, where, &results->box);
    results->score.push_back(number_field(item, "score", where));
  }
}

// The whole document read into `out` by `read`; false, with the refusal's
// message, where it is not such a file.
template <class Out>
bool read_whole(const char* data, std::size_t size, void (*read)(yyjson_val*, Out*), Out* out, std::string* refusal) {
  *out = Out();
  try {
    const Document doc = parse(data, size);
    read(yyjson_doc_get_root(doc.get()), out);
    return true;
  } catch (const Refused& r) {
    *refusal = r.message;
    return false;
  }
}

}  // namespace

bool read_truth(const char* data, std::size_t size, Truth* truth, std::string* refusal) {
  return read_whole(data, size, read_truth_document, truth, refusal);
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Bytes of the results, from memory or from a file: `length` bytes at
// `offset` into `into`; false where they cannot be had.
using ReadAt = std::function<bool(std::size_t offset, std::size_t length, char* into)>;

// A place to cut a results list at or after `at`: a comma between two
// elements ("}" then "," then "{", with white space between), or `end`
// where there is none before it. A cut that is not between two elements of
// the list itself (inside a string, or a nested value) leaves a piece that
// is not a list of whole values, which the parser refuses: see read_results.
std::size_t cut_near(const ReadAt& read_at, std::size_t at, std::size_t end) {
  constexpr std::size_t kWindow = 1 << 16;
  std::string window;
  for (std::size_t from = at; from < end; from += kWindow - 64) {  // windows overlap by the white space allowed
    const std::size_t length = std::min(kWindow, end - from);
    window.resize(length);
    if (!read_at(from, length, &window[0])) return end;
    for (std::size_t i = 0; i < length; ++i) {
      if (window[i] != ',') continue;
      std::size_t before = i, after = i + 1;
      while (before > 0 && is_space(window[before - 1])) --before;
      while (after < length && is_space(window[after])) ++after;
      if (before > 0 && window[before - 1] == '}' && after < length && window[after] == '{') return from + i;
    }
    if (length < kWindow) break;
  }
  return end;
}

// What one worker reuses from piece to piece: the piece's bytes and the
// blocks of its documents, freed at the end of the reading. Made afresh for
// each piece, they would be allocated and their pages faulted in again for
// every megabyte of the file. (Handing them back to the system instead, as
// mapped pages of their own, was tried: the pass after the reading then
// faulted its own pages in afresh, and a cold call on 15 threads was
// slower by more than the memory was worth.)
class PieceMemory {
 public:
  PieceMemory() : parser_{block_malloc, block_realloc, block_free, this} {}
  PieceMemory(const PieceMemory&) = delete;
  PieceMemory& operator=(const PieceMemory&) = delete;
  ~PieceMemory() {
    for (const Block& b : free_) release(b.data, b.size);
    release(text_.data, text_.size);
  }

  // Room for a piece of `length` bytes and the parser's padding.
  char* text(std::size_t length) {
    const std::size_t size = length + YYJSON_PADDING_SIZE;
    if (size > text_.size) {
      release(text_.data, text_.size);
      text_ = Block{nullptr, 0};
      text_ = Block{static_cast<char*>(allocate(size)), size};
    }
    return text_.data;
  }
  const yyjson_alc* parser() const { return &parser_; }

 private:
  struct Block {
    char* data;
    std::size_t size;
  };
  // Each block the parser has keeps its size in front of it (16 bytes,
  // keeping the alignment); a freed one is kept for the next piece.
  static constexpr std::size_t kHeader = 16;

  static void* block_malloc(void* self, std::size_t size) {
    return static_cast<PieceMemory*>(self)->take(size + kHeader);
  }
  static void block_free(void* self, void* at) {
    if (at == nullptr) return;
    char* block = static_cast<char*>(at) - kHeader;
    try {  // nothing may be thrown through the parser
      static_cast<PieceMemory*>(self)->free_.push_back(Block{block, *reinterpret_cast<std::size_t*>(block)});
    } catch (const std::bad_alloc&) {
      release(block, 0);
    }
  }
  static void* block_realloc(void* self, void* at, std::size_t old_size, std::size_t size) {
    if (at != nullptr && *reinterpret_cast<std::size_t*>(static_cast<char*>(at) - kHeader) >= size + kHeader)
      return at;
    void* moved = block_malloc(self, size);
    if (moved != nullptr && at != nullptr) {
      std::memcpy(moved, at, std::min(old_size, size));
      block_free(self, at);
    }
    return moved;
  }
  // The smallest kept block of at least `size` bytes, or a new one; null
  // where there is no memory (the parser then fails the piece).
  void* take(std::size_t size) {
    std::size_t best = free_.size();
    for (std::size_t i = 0; i < free_.size(); ++i)
      if (free_[i].size >= size && (best == free_.size() || free_[i].size < free_[best].size)) best = i;
    Block block{nullptr, 0};
    if (best < free_.size()) {
      block = free_[best];
      free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
    } else {
      try {
        block = Block{static_cast<char*>(allocate(size)), size};
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    }
    *reinterpret_cast<std::size_t*>(block.data) = block.size;
    return block.data + kHeader;
  }

  static void* allocate(std::size_t bytes) {
    void* block = std::malloc(bytes > 0 ? bytes : 1);
    if (block == nullptr) throw std::bad_alloc();
    return block;
  }
  static void release(void* block, std::size_t) { std::free(block); }

  yyjson_alc parser_;
  Block text_{nullptr, 0};
  std::vector<Block> free_;
};

// The workers' PieceMemory: one taken per piece, at most one per worker.
class PieceMemories {
 public:
  std::unique_ptr<PieceMemory> take() {
    std::lock_guard<std::mutex> hold(lock_);
    if (kept_.empty()) return std::unique_ptr<PieceMemory>(new PieceMemory());
    std::unique_ptr<PieceMemory> memory = std::move(kept_.back());
    kept_.pop_back();
    return memory;
  }
  void give_back(std::unique_ptr<PieceMemory> memory) {
    std::lock_guard<std::mutex> hold(lock_);
    kept_.push_back(std::move(memory));
  }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<PieceMemory>> kept_;
};

// The list's elements in pieces of about kPieceBytes, parsed on the team,
// each a list of its own; false where the bytes do not split so (the caller
// reads them whole).
bool read_results_in_pieces(const ReadAt& read_at, std::size_t size, unsigned threads, Results* results) {
  if (size / kPieceBytes < 2) return false;
  char head[256], tail[256];
  const std::size_t ends = std::min<std::size_t>(sizeof(head), size);
  if (!read_at(0, ends, head) || !read_at(size - ends, ends, tail)) return false;
  std::size_t open = 0, close = ends;
  while (open < ends && is_space(head[open])) ++open;
  while (close > 0 && is_space(tail[close - 1])) --close;
  if (open >= ends || close == 0 || head[open] != '[' || tail[close - 1] != ']') return false;
  const std::size_t first = open + 1, last = size - ends + close - 1;  // the elements, between the brackets
  if (last <= first) return false;
  const std::size_t pieces = (last - first) / kPieceBytes;
  if (pieces < 2) return false;
  std::vector<std::size_t> cuts{first};
  for (std::size_t j = 1; j < pieces; ++j) {
    const std::size_t cut = cut_near(read_at, std::max(cuts.back(), first + j * (last - first) / pieces), last);
    if (cut >= last) break;
    cuts.push_back(cut + 1);  // the next piece starts after the comma
  }
  cuts.push_back(last + 1);  // the last piece ends at the closing bracket
  const std::size_t count = cuts.size() - 1;
  // Each piece's detections join the whole as soon as those before it
  // have: the pieces held at once are those parsed ahead of the slowest,
  // not all of them. The whole's columns are reserved for the most
  // detections the bytes can hold, so that they never move (the pages
  // reserved and not written take no memory).
  const std::size_t most = (last - first + 2) / kLeastDetectionBytes;
  results->image_id.reserve(most);
  results->category_id.reserve(most);
  results->box.reserve(4 * most);
  results->score.reserve(most);
  std::vector<Results> read(count);
  std::vector<char> done(count, 0), failed(count, 0);
  std::mutex joining;
  std::size_t joined = 0;  // the pieces [0, joined) are in `results`
  auto join_ready = [&]() {
    const std::lock_guard<std::mutex> hold(joining);
    for (; joined < count && done[joined]; ++joined) {
      Results& r = read[joined];
      results->image_id.insert(results->image_id.end(), r.image_id.begin(), r.image_id.end());
      results->category_id.insert(results->category_id.end(), r.category_id.begin(), r.category_id.end());
      results->box.insert(results->box.end(), r.box.begin(), r.box.end());
      results->score.insert(results->score.end(), r.score.begin(), r.score.end());
      r = Results();
    }
  };
  PieceMemories memories;
  threads::parallel_for(count, threads, [&](std::size_t j) {
    // The piece without its cut comma, as a list of its own.
    const std::size_t length = cuts[j + 1] - 1 - cuts[j];
    try {
      std::unique_ptr<PieceMemory> memory = memories.take();
      char* piece = memory->text(length + 2);
      piece[0] = '[';
      piece[length + 1] = ']';
      std::memset(piece + length + 2, 0, YYJSON_PADDING_SIZE);
      if (read_at(cuts[j], length, piece + 1)) {
        const Document doc = parse(piece, length + 2, memory->parser());
        read_results_document(yyjson_doc_get_root(doc.get()), &read[j]);
      } else {
        failed[j] = 1;
      }
      memories.give_back(std::move(memory));
    } catch (const Refused&) {
      failed[j] = 1;
    } catch (const std::bad_alloc&) {
      failed[j] = 1;
    }
    {
      const std::lock_guard<std::mutex> hold(joining);
      done[j] = 1;
    }
    try {
      join_ready();
    } catch (const std::bad_alloc&) {
      failed[j] = 1;
    }
  });
  for (char f : failed)
    if (f) return false;
  return true;
}

bool read_results_whole(const char* data, std::size_t size, Results* results, std::string* refusal) {
  return read_whole(data, size, read_results_document, results, refusal);
}

}  // namespace

bool read_results(const char* data, std::size_t size, Results* results, std::string* refusal, unsigned threads) {
  // A list cut into pieces at commas between elements reads to the same
  // detections: a cut anywhere else leaves a piece that is not a list of
  // whole values. Any piece refused, the whole is read again, for the
  // message that places the fault in the file.
  const ReadAt from_memory = [&](std::size_t offset, std::size_t length, char* into) {
    std::memcpy(into, data + offset, length);
    return true;
  };
  if (read_results_in_pieces(from_memory, size, threads, results)) return true;
  return read_results_whole(data, size, results, refusal);
}

ResultsFile read_results_file(const std::string& path, Results* results, std::string* refusal, unsigned threads) {
  io::OpenedFile file(path, std::numeric_limits<std::size_t>::max());
  if (!file.is_open()) return ResultsFile::kNotRead;
  const ReadAt from_file = [&](std::size_t offset, std::size_t length, char* into) {
    return file.read_at(offset, into, length);
  };
  if (read_results_in_pieces(from_file, file.size(), threads, results) && file.ends_at_size())
    return ResultsFile::kRead;
  std::string whole(file.size(), '\0');
  if (!file.read_at(0, &whole[0], whole.size()) || !file.ends_at_size()) return ResultsFile::kNotRead;
  return read_results_whole(whole.data(), whole.size(), results, refusal) ? ResultsFile::kRead
                                                                          : ResultsFile::kRefused;
}

}  // namespace coco
}  // namespace readers
}  // namespace detscore
