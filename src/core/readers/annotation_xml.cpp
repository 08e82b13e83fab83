#include "core/readers/annotation_xml.h"

#include "core/io/plain_text.h"

#include <expat.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace detscore {
namespace readers {

namespace {

// Where the character data of the innermost open element goes.
struct Open {
  Text* capture;  // null: not needed, or a child has started
  int kind;       // what the element is to the reader (Kind below)
};

enum Kind { kOther, kRoot, kObject, kBndbox, kLeaf, kSize };

// The direct children of `object` and of `bndbox` that are read.
const char* const kObjectLeaves[] = {"name", "pose", "truncated", "difficult"};
const char* const kBoxLeaves[] = {"xmin", "ymin", "xmax", "ymax"};

struct State {
  XML_Parser parser = nullptr;  // null while the simple form is parsed
  bool plain = true;
  std::vector<Open> open;
  std::vector<ObjectElements> objects;
  bool size_started = false;
  SizeElements size;
  bool keep_children = false;
};

void stop(State* s) {
  s->plain = false;
  if (s->parser != nullptr) XML_StopParser(s->parser, XML_FALSE);
}

// Runs a callback's work so that no C++ exception unwinds through expat's C
// frames: a failure (out of memory) stops the parser, and the host's reader
// then gets the file.
template <class Body>
void guarded(void* data, Body&& body) noexcept {
  State* s = static_cast<State*>(data);
  try {
    body(s);
  } catch (...) {
    stop(s);
  }
}

// If `name` is one of the four `names` and the first child so named, its
// text is captured into texts[i]. False otherwise.
bool capture_first(const char* const* names, const char* name, bool* seen, Text* texts, Open* element) {
  for (int i = 0; i < 4; ++i) {
    if (std::strcmp(names[i], name) != 0) continue;
    if (seen[i]) return false;
    seen[i] = true;
    element->kind = kLeaf;
    element->capture = &texts[i];
    return true;
  }
  return false;
}

void start_element(State* s, const XML_Char* name) {
  if (!s->open.empty()) s->open.back().capture = nullptr;  // the parent's text has ended
  Open element{nullptr, kOther};
  const std::size_t depth = s->open.size();
  if (depth == 0) {
    element.kind = kRoot;
  } else if (depth == 1 && std::strcmp(name, "object") == 0) {
    element.kind = kObject;
    s->objects.emplace_back();
  } else if (depth == 2 && s->open[1].kind == kObject) {
    ObjectElements& object = s->objects.back();
    if (capture_first(kObjectLeaves, name, object.seen, object.leaves, &element)) {
      // a leaf the records need
    } else if (std::strcmp(name, "bndbox") == 0 && !object.has_box) {
      object.has_box = true;
      element.kind = kBndbox;
    } else if (s->keep_children && object.child(name) == nullptr) {
      // No open element points into `children` now (its earlier children
      // have closed), so it may grow.
      object.children.emplace_back(name, Text());
      element.kind = kLeaf;
      element.capture = &object.children.back().second;
    }
  } else if (depth == 1 && std::strcmp(name, "size") == 0 && !s->size_started) {
    s->size_started = true;
    element.kind = kSize;
  } else if (depth == 2 && s->open[1].kind == kSize) {
    const char* const dimensions[] = {"width", "height"};
    Text* texts[] = {&s->size.width, &s->size.height};
    for (int i = 0; i < 2; ++i) {
      if (std::strcmp(name, dimensions[i]) != 0 || s->size.seen[i]) continue;
      s->size.seen[i] = true;
      element.kind = kLeaf;
      element.capture = texts[i];
    }
  } else if (depth == 3 && s->open[2].kind == kBndbox) {
    ObjectElements& object = s->objects.back();
    capture_first(kBoxLeaves, name, object.corner_seen, object.corners, &element);
  }
  s->open.push_back(element);
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
  guarded(data, [&](State* s) { start_element(s, name); });
}

void XMLCALL on_end(void* data, const XML_Char*) {
  State* s = static_cast<State*>(data);
  if (!s->open.empty()) s->open.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  guarded(data, [&](State* s) {
    if (s->open.empty() || s->open.back().capture == nullptr) return;
    Text* capture = s->open.back().capture;
    capture->present = true;
    capture->utf8.append(text, length);
  });
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  stop(static_cast<State*>(data));
}

void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
  stop(static_cast<State*>(data));
}

bool plain_encoding(const XML_Char* encoding) {
  if (encoding == nullptr) return true;
  const char* const accepted[] = {"utf-8", "utf8", "ascii", "us-ascii"};
  for (const char* name : accepted) {
    if (std::strlen(name) != std::strlen(encoding)) continue;
    bool same = true;
    for (std::size_t i = 0; name[i] && same; ++i) {
      char c = encoding[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return true;
  }
  return false;
}

void XMLCALL on_declaration(void* data, const XML_Char*, const XML_Char* encoding, int) {
  if (!plain_encoding(encoding)) stop(static_cast<State*>(data));
}

// ---- the simple form --------------------------------------------------------
//
// Genuine annotation files are XML in its simplest form: ASCII, elements
// without attributes, text, and the five predefined entities; no
// declaration, DOCTYPE, comment, CDATA section, processing instruction or
// carriage return. Such a document is read here, through the handlers that
// expat calls, at a fraction of expat's cost. Anything else, well formed or
// not, is left to expat, which decides: this reader accepts only documents
// that are well formed, and gives the same elements and text.
class SimpleForm {
 public:
  SimpleForm(const char* data, std::size_t size, State* state) : p_(data), end_(data + size), state_(state) {}

  // False: not the simple form (nothing is decided); the state is then
  // the caller's to throw away.
  bool parse() {
    skip_space();
    if (p_ == end_ || *p_ != '<') return false;
    bool root_done = false;
    while (p_ < end_) {
      if (*p_ != '<') {
        if (!text(open_.empty())) return false;
        continue;
      }
      if (root_done) return false;  // a second root, a comment, a processing instruction
      ++p_;
      if (p_ < end_ && *p_ == '/') {
        ++p_;
        const char* name = p_;
        if (!skip_name()) return false;
        const std::size_t length = static_cast<std::size_t>(p_ - name);
        skip_space();
        if (p_ == end_ || *p_ != '>' || open_.empty() || open_.back().size() != length ||
            std::memcmp(open_.back().data(), name, length) != 0)
          return false;
        ++p_;
        open_.pop_back();
        on_end(state_, nullptr);
        root_done = open_.empty();
        continue;
      }
      const char* name = p_;
      if (!skip_name()) return false;
      open_.emplace_back(name, static_cast<std::size_t>(p_ - name));
      skip_space();
      on_start(state_, open_.back().c_str(), nullptr);
      if (p_ < end_ && *p_ == '/') {  // an empty element
        ++p_;
        if (p_ == end_ || *p_ != '>') return false;
        ++p_;
        open_.pop_back();
        on_end(state_, nullptr);
        root_done = open_.empty();
        continue;
      }
      if (p_ == end_ || *p_ != '>') return false;  // an attribute, or not well formed
      ++p_;
    }
    return root_done && state_->plain;
  }

 private:
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n'; }
  static bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  static bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

  void skip_space() {
    while (p_ < end_ && space(*p_)) ++p_;
  }

  bool skip_name() {
    if (p_ == end_ || !name_start(*p_)) return false;
    while (p_ < end_ && name_char(*p_)) ++p_;
    return true;
  }

  // Character data up to the next '<'; outside the root only spaces.
  bool text(bool outside) {
    const char* run = p_;
    while (p_ < end_ && *p_ != '<') {
      const char c = *p_;
      if (outside && !space(c)) return false;
      if (c == '&') {
        if (run < p_) on_text(state_, run, static_cast<int>(p_ - run));
        char decoded;
        if (!entity(&decoded)) return false;
        on_text(state_, &decoded, 1);
        run = p_;
        continue;
      }
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || static_cast<unsigned char>(c) >= 0x7f)
        return false;
      if (c == '>' && p_ - run >= 2 && p_[-1] == ']' && p_[-2] == ']') return false;  // "]]>" is not text
      ++p_;
    }
    if (run < p_) on_text(state_, run, static_cast<int>(p_ - run));
    return true;
  }

  // One of the five predefined entities, at '&'.
  bool entity(char* decoded) {
    static const struct {
      const char* name;
      char value;
    } kEntities[] = {{"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
    for (const auto& e : kEntities) {
      const std::size_t length = std::strlen(e.name);
      if (static_cast<std::size_t>(end_ - p_) > length && std::memcmp(p_ + 1, e.name, length) == 0) {
        p_ += 1 + length;
        *decoded = e.value;
        return true;
      }
    }
    return false;
  }

  const char* p_;
  const char* end_;
  State* state_;
  std::vector<std::string> open_;
};

bool records_of(const std::vector<ObjectElements>& raw, std::vector<ObjectRecord>* objects);

bool to_record(const ObjectElements& raw, ObjectRecord* record) {
  for (bool seen : raw.seen)
    if (!seen) return false;  // the host raises AttributeError
  if (!raw.has_box) return false;
  for (bool seen : raw.corner_seen)
    if (!seen) return false;
  record->name = raw.leaves[0];
  record->pose = raw.leaves[1];
  if (!raw.leaves[2].present || !plain_int(raw.leaves[2].utf8, &record->truncated)) return false;
  if (!raw.leaves[3].present || !plain_int(raw.leaves[3].utf8, &record->difficult)) return false;
  for (int j = 0; j < 4; ++j)
    if (!raw.corners[j].present || !plain_int(raw.corners[j].utf8, &record->box[j])) return false;
  return true;
}

bool records_of(const std::vector<ObjectElements>& raw, std::vector<ObjectRecord>* objects) {
  objects->clear();
  objects->resize(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (!to_record(raw[i], &(*objects)[i])) return false;
  return true;
}

}  // namespace

bool Text::ascii() const {
  for (char c : utf8)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool plain_int(const std::string& text, long* value) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && is_ascii_space(*p)) ++p;
  while (end > p && is_ascii_space(end[-1])) --end;
  return parse_small_int(p, end, value);
}

struct AnnotationReader::Parse {
  XML_Parser parser;
  State state;
  bool started = false;
  bool failed = false;
};

namespace {

// One parser per thread, reset for each document: making a parser costs
// more than reading a small annotation file.
void* owned_parser_of_this_thread() {
  struct ThreadParser {
    XML_Parser parser = XML_ParserCreateNS(nullptr, '}');
    ~ThreadParser() {
      if (parser != nullptr) XML_ParserFree(parser);
    }
  };
  static thread_local ThreadParser thread_parser;
  return thread_parser.parser;
}

// A random hash salt per process, not per document: drawing one costs a
// system call, more than the parse of a small file.
unsigned long owned_hash_salt() {
  static const unsigned long salt = (static_cast<unsigned long>(std::random_device()()) << 32) ^ std::random_device()();
  return salt;
}

const ParserEntries kOwnParserEntries{owned_parser_of_this_thread, owned_hash_salt};

// Set at a module's load, before its first reading.
std::atomic<const ParserEntries*> parsed_through{&kOwnParserEntries};

}  // namespace

const ParserEntries* own_parser_entries() { return &kOwnParserEntries; }

void parse_through(const ParserEntries* owner) { parsed_through.store(owner, std::memory_order_release); }

const ParserEntries* serving_parser_entries() { return parsed_through.load(std::memory_order_acquire); }

AnnotationReader::AnnotationReader() : parse_(new Parse()) {
  const ParserEntries* entries = parsed_through.load(std::memory_order_acquire);
  XML_Parser parser = static_cast<XML_Parser>(entries->parser_of_this_thread());
  const unsigned long salt = entries->hash_salt();
  parse_->parser = parser;
  if (parser == nullptr || XML_ParserReset(parser, nullptr) != XML_TRUE) {
    parse_->failed = true;
    return;
  }
  XML_SetHashSalt(parser, salt);
  parse_->state.parser = parser;
  XML_SetUserData(parser, &parse_->state);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  XML_SetStartDoctypeDeclHandler(parser, on_doctype);
  XML_SetEntityDeclHandler(parser, on_entity);
  XML_SetXmlDeclHandler(parser, on_declaration);
}

AnnotationReader::~AnnotationReader() = default;

void AnnotationReader::keep_children() { parse_->state.keep_children = true; }

const Text* ObjectElements::child(const std::string& name) const {
  for (int i = 0; i < 4; ++i)
    if (name == kObjectLeaves[i]) return seen[i] ? &leaves[i] : nullptr;
  for (const auto& kept : children)
    if (kept.first == name) return &kept.second;
  return nullptr;
}

bool AnnotationReader::parse(const char* data, std::size_t size, bool final) {
  if (parse_->failed) return false;
  // A UTF-16 document is left to the host's parser.
  if (!parse_->started && size > 0) {
    parse_->started = true;
    if (size >= 2 && ((data[0] == '\xff' && data[1] == '\xfe') || (data[0] == '\xfe' && data[1] == '\xff'))) {
      parse_->failed = true;
      return false;
    }
  }
  if (size > 0x7fffffff ||
      XML_Parse(parse_->parser, data, static_cast<int>(size), final ? XML_TRUE : XML_FALSE) != XML_STATUS_OK ||
      !parse_->state.plain)
    parse_->failed = true;
  return !parse_->failed;
}

bool AnnotationReader::feed(const char* data, std::size_t size) { return parse(data, size, false); }

const SizeElements& AnnotationReader::size() const { return parse_->state.size; }

bool AnnotationReader::finish(std::vector<ObjectRecord>* objects) {
  if (!parse(nullptr, 0, true)) return false;
  return records_of(parse_->state.objects, objects);
}

bool AnnotationReader::finish_elements(std::vector<ObjectElements>* objects) {
  if (!parse(nullptr, 0, true)) return false;
  objects->swap(parse_->state.objects);
  return true;
}

bool read_annotation(const char* data, std::size_t size, std::vector<ObjectRecord>* objects) {
  {
    State simple;
    bool read = false;
    try {
      read = SimpleForm(data, size, &simple).parse();
    } catch (...) {
      read = false;  // out of memory: expat's turn, as for any other document
    }
    if (read) return records_of(simple.objects, objects);
  }
  AnnotationReader reader;
  return reader.feed(data, size) && reader.finish(objects);
}

}  // namespace readers
}  // namespace detscore
