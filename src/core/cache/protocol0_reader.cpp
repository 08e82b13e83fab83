// A reader for the subset of pickle protocol 0 that the annotation table
// produces: marks, dicts, lists, strings, ints, None, memo puts and gets,
// each only in the canonical form that a host's dump writes (2.7's S strings,
// 3.x's V strings and memo of every text). Anything
// else, even a line that the host would read another way (a leading zero
// is octal to it), makes it give up; the caller then uses the host
// unpickler, which decides.
#include <cstdint>
#include <cstring>

#include "core/io/plain_text.h"
#include "core/cache/ground_truth_table.h"

namespace detscore {
namespace cache {

namespace {

// One unpickled value, plain data. Strings point into the pickle's bytes,
// or into the reader's arena when they had escapes; container items form
// linked lists in the reader's `links_`, so that appending allocates nothing
// of its own.
// 32 bytes: a large cache holds millions of values, and they are the
// reader's largest memory. Text offsets fit 32 bits: the reader takes only
// pickles below 4 GB, and an arena text is never longer than its escapes.
struct Value {
  enum Kind : unsigned char { kNone, kInt, kStr, kList, kDict, kOther };
  Kind kind = kNone;
  bool in_arena = false;
  int count = 0;
  long integer = 0;
  std::uint32_t text_begin = 0, text_length = 0;
  int first = -1, last = -1;  // links_ indices of the items (dict: key, value, ...)
};
static_assert(sizeof(Value) <= 32, "values stay compact");
constexpr std::size_t kLargestPickle = 0xffffffffu;

struct Link {
  int value;
  int next;
};

class Reader {
 public:
  Reader(const char* data, std::size_t size, const StringForms& forms)
      : begin_(data), p_(data), end_(data + size), size_(size), forms_(forms) {
    values_.reserve(size / 6 + 16);
    links_.reserve(size / 6 + 16);
    memo_.reserve(size / 12 + 16);
  }

  // The index of the unpickled top value, or -1.
  int run() {
    if (size_ > kLargestPickle) return -1;
    while (p_ < end_) {
      const char op = *p_++;
      if (!step(op)) return -1;
      if (op == '.') return stack_.size() == 1 ? stack_.back() : -1;
    }
    return -1;
  }

  const Value& at(int index) const { return values_[index]; }
  const std::vector<Link>& links() const { return links_; }

  bool text_equals(const Value& v, const char* text, std::size_t length) const {
    return v.text_length == length && std::memcmp(text_of(v), text, length) == 0;
  }
  std::string text(const Value& v) const { return std::string(text_of(v), v.text_length); }

 private:
  const char* text_of(const Value& v) const {
    return (v.in_arena ? arena_.data() : begin_) + v.text_begin;
  }

  bool step(char op) {
    switch (op) {
      case '(': marks_.push_back(stack_.size()); return true;
      case 'd': return build(Value::kDict);
      case 'l': return build(Value::kList);
      case 'N': push(Value::kNone); return true;
      case 'I': return integer();
      case 'S': return string();
      case 'F': return unread_line(plain_float_text);
      case 'L': return unread_line(plain_long_text);
      case 'V': return unicode();
      case 'p': return put();
      case 'g': return get();
      case 's': return set_item();
      case 'a': return append();
      case '.': return true;
      default: return false;
    }
  }

  bool line(const char** start, const char** stop) {
    const char* newline = static_cast<const char*>(std::memchr(p_, '\n', end_ - p_));
    if (newline == nullptr) return false;
    *start = p_;
    *stop = newline;
    p_ = newline + 1;
    return true;
  }

  Value& push(Value::Kind kind) {
    values_.emplace_back();
    values_.back().kind = kind;
    stack_.push_back(static_cast<int>(values_.size()) - 1);
    return values_.back();
  }

  void add_item(int container, int item) {
    links_.push_back({item, -1});
    const int link = static_cast<int>(links_.size()) - 1;
    Value& c = values_[container];
    if (c.last < 0)
      c.first = link;
    else
      links_[c.last].next = link;
    c.last = link;
    ++c.count;
  }

  bool build(Value::Kind kind) {
    if (marks_.empty()) return false;
    const std::size_t mark = marks_.back();
    marks_.pop_back();
    if (kind == Value::kDict && (stack_.size() - mark) % 2 != 0) return false;
    values_.emplace_back();
    values_.back().kind = kind;
    const int container = static_cast<int>(values_.size()) - 1;
    for (std::size_t i = mark; i < stack_.size(); ++i) add_item(container, stack_[i]);
    stack_.resize(mark);
    stack_.push_back(container);
    return true;
  }

  bool integer() {
    const char *start, *stop;
    if (!line(&start, &stop)) return false;
    // "I00" and "I01" are False and True: not plain ints.
    if (stop - start == 2 && start[0] == '0' && (start[1] == '0' || start[1] == '1')) {
      push(Value::kOther);
      return true;
    }
    long value;
    if (!parse_canonical_int(start, stop, &value)) return false;
    push(Value::kInt).integer = value;
    return true;
  }

  // A value that no interpreted field may hold (the record then needs the
  // host's objects), taken only in a form the host's loader surely reads.
  bool unread_line(bool (*plain)(const char*, const char*)) {
    const char *start, *stop;
    if (!line(&start, &stop) || !plain(start, stop)) return false;
    push(Value::kOther);
    return true;
  }

  static bool digits(const char*& p, const char* stop) {
    const char* first = p;
    while (p < stop && *p >= '0' && *p <= '9') ++p;
    return p > first;
  }

  // repr() of a finite float: -?D+.D+ with an optional e[+-]D+; or inf, nan.
  static bool plain_float_text(const char* p, const char* stop) {
    const std::size_t length = stop - p;
    if ((length == 3 && (std::memcmp(p, "inf", 3) == 0 || std::memcmp(p, "nan", 3) == 0)) ||
        (length == 4 && std::memcmp(p, "-inf", 4) == 0))
      return true;
    if (p < stop && *p == '-') ++p;
    if (!digits(p, stop) || p == stop || *p++ != '.' || !digits(p, stop)) return false;
    if (p < stop && *p == 'e') {
      ++p;
      if (p < stop && (*p == '+' || *p == '-')) ++p;
      if (!digits(p, stop)) return false;
    }
    return p == stop;
  }

  // repr() of a long: an integer in canonical form, then "L".
  static bool plain_long_text(const char* p, const char* stop) {
    if (stop - p < 2 || stop[-1] != 'L') return false;
    const char* body = *p == '-' ? p + 1 : p;
    if (body == stop - 1 || (*body == '0' && (stop - 1 - body != 1 || body != p))) return false;
    for (const char* c = body; c < stop - 1; ++c)
      if (*c < '0' || *c > '9') return false;
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A str literal as repr() writes it, quoted with ' or ".
  bool string() {
    const char *start, *stop;
    if (!line(&start, &stop)) return false;
    if (stop - start < 2 || (*start != '\'' && *start != '"') || stop[-1] != *start) return false;
    const char* body = start + 1;
    const char* body_end = stop - 1;
    if (std::memchr(body, '\\', body_end - body) == nullptr) {
      if (forms_.s_strings_must_be_ascii && !ascii(body, body_end)) return false;
      Value& v = push(Value::kStr);
      v.text_begin = static_cast<std::uint32_t>(body - begin_);
      v.text_length = static_cast<std::uint32_t>(body_end - body);
      return true;
    }
    const std::size_t arena_begin = arena_.size();
    for (const char* c = body; c < body_end; ++c) {
      if (*c != '\\') {
        arena_.push_back(*c);
        continue;
      }
      if (++c >= body_end) return false;
      switch (*c) {
        case '\\': arena_.push_back('\\'); break;
        case '\'': arena_.push_back('\''); break;
        case '"': arena_.push_back('"'); break;
        case 'n': arena_.push_back('\n'); break;
        case 'r': arena_.push_back('\r'); break;
        case 't': arena_.push_back('\t'); break;
        case 'x': {
          if (body_end - c < 3) return false;
          int high = hex_digit(c[1]), low = hex_digit(c[2]);
          if (high < 0 || low < 0) return false;
          arena_.push_back(static_cast<char>(high * 16 + low));
          c += 2;
          break;
        }
        default: return false;
      }
    }
    if (forms_.s_strings_must_be_ascii && !ascii(arena_.data() + arena_begin, arena_.data() + arena_.size()))
      return false;
    push_arena_text(Value::kStr, arena_begin);
    return true;
  }

  static bool ascii(const char* p, const char* stop) {
    for (; p < stop; ++p)
      if (static_cast<unsigned char>(*p) >= 0x80) return false;
    return true;
  }

  void push_arena_text(Value::Kind kind, std::size_t arena_begin) {
    Value& v = push(kind);
    v.in_arena = true;
    v.text_begin = static_cast<std::uint32_t>(arena_begin);
    v.text_length = static_cast<std::uint32_t>(arena_.size() - arena_begin);
  }

  // A text in raw-unicode-escape form, as either host's dump writes it:
  // bytes are latin-1 code points, and a backslash only ever starts \uXXXX
  // or \UXXXXXXXX. Any other backslash, a surrogate or a code point beyond
  // U+10FFFF makes the reader give up (the host decides those).
  bool unicode() {
    const char *start, *stop;
    if (!line(&start, &stop)) return false;
    const std::size_t arena_begin = arena_.size();
    bool all_ascii = true;
    for (const char* c = start; c < stop;) {
      unsigned long point = static_cast<unsigned char>(*c);
      if (*c == '\\') {
        if (stop - c < 2 || (c[1] != 'u' && c[1] != 'U')) return false;
        const int digits = c[1] == 'u' ? 4 : 8;
        if (stop - c < 2 + digits) return false;
        point = 0;
        for (int k = 0; k < digits; ++k) {
          const int digit = hex_digit(c[2 + k]);
          if (digit < 0) return false;
          point = point * 16 + static_cast<unsigned long>(digit);
        }
        c += 2 + digits;
      } else {
        ++c;
      }
      if (point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
      all_ascii = all_ascii && point < 0x80;
      append_utf8(point);
    }
    push_arena_text(forms_.v_strings_must_be_ascii && !all_ascii ? Value::kOther : Value::kStr,
                    arena_begin);
    return true;
  }

  void append_utf8(unsigned long point) {
    if (point < 0x80) {
      arena_.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      arena_.push_back(static_cast<char>(0xc0 | (point >> 6)));
      arena_.push_back(static_cast<char>(0x80 | (point & 0x3f)));
    } else if (point < 0x10000) {
      arena_.push_back(static_cast<char>(0xe0 | (point >> 12)));
      arena_.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3f)));
      arena_.push_back(static_cast<char>(0x80 | (point & 0x3f)));
    } else {
      arena_.push_back(static_cast<char>(0xf0 | (point >> 18)));
      arena_.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3f)));
      arena_.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3f)));
      arena_.push_back(static_cast<char>(0x80 | (point & 0x3f)));
    }
  }

  bool memo_index(long* index) {
    const char *start, *stop;
    if (!line(&start, &stop)) return false;
    return parse_canonical_int(start, stop, index) && *index >= 0;
  }

  bool put() {
    long index;
    // Each put takes at least three bytes, so a larger index is not from a
    // writer of dense memos: the host unpickler may have it.
    if (!memo_index(&index) || stack_.empty() || static_cast<std::size_t>(index) > size_) return false;
    if (static_cast<std::size_t>(index) == memo_.size()) {
      memo_.push_back(stack_.back());
      return true;
    }
    if (memo_.size() < static_cast<std::size_t>(index)) memo_.resize(index + 1, -1);
    memo_[index] = stack_.back();
    return true;
  }

  bool get() {
    long index;
    if (!memo_index(&index) || static_cast<std::size_t>(index) >= memo_.size() || memo_[index] < 0)
      return false;
    stack_.push_back(memo_[index]);
    return true;
  }

  std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }

  bool set_item() {
    if (stack_.size() < 3 + floor()) return false;
    const int value = stack_.back();
    stack_.pop_back();
    const int key = stack_.back();
    stack_.pop_back();
    const int dict = stack_.back();
    if (values_[dict].kind != Value::kDict) return false;
    add_item(dict, key);
    add_item(dict, value);
    return true;
  }

  bool append() {
    if (stack_.size() < 2 + floor()) return false;
    const int value = stack_.back();
    stack_.pop_back();
    const int list = stack_.back();
    if (values_[list].kind != Value::kList) return false;
    add_item(list, value);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t size_;
  const StringForms forms_;
  std::string arena_;
  std::vector<Value> values_;
  std::vector<Link> links_;
  std::vector<int> stack_;
  std::vector<std::size_t> marks_;
  std::vector<int> memo_;
};

// The value stored under `key` (the last one, as a dict keeps it), or -1.
// *plain becomes false when a key is not a str, since such keys may still
// equal a str key in the host.
int dict_lookup(const Reader& reader, const Value& dict, const char* key, std::size_t length,
                bool* plain) {
  int found = -1;
  const std::vector<Link>& links = reader.links();
  for (int l = dict.first; l >= 0; l = links[links[l].next].next) {
    const Value& k = reader.at(links[l].value);
    const int value = links[links[l].next].value;
    if (k.kind != Value::kStr) {
      *plain = false;
    } else if (reader.text_equals(k, key, length)) {
      found = value;
    }
  }
  return found;
}

bool read_record(const Reader& reader, const Value& record, TableObject* object) {
  if (record.kind != Value::kDict) return false;
  bool plain = true;
  const int name = dict_lookup(reader, record, "name", 4, &plain);
  const int difficult = dict_lookup(reader, record, "difficult", 9, &plain);
  const int box = dict_lookup(reader, record, "bbox", 4, &plain);
  if (!plain || name < 0 || difficult < 0 || box < 0) return false;
  const Value& name_value = reader.at(name);
  if (name_value.kind == Value::kStr) {
    object->has_name = true;
    object->name = reader.text(name_value);
  } else if (name_value.kind == Value::kNone) {
    object->has_name = false;
  } else {
    return false;
  }
  const Value& difficult_value = reader.at(difficult);
  const Value& box_value = reader.at(box);
  if (difficult_value.kind != Value::kInt || box_value.kind != Value::kList || box_value.count != 4)
    return false;
  object->difficult = difficult_value.integer;
  const std::vector<Link>& links = reader.links();
  int j = 0;
  for (int l = box_value.first; l >= 0; l = links[l].next, ++j) {
    const Value& corner = reader.at(links[l].value);
    if (corner.kind != Value::kInt) return false;
    object->box[j] = corner.integer;
  }
  return true;
}

}  // namespace

bool read_protocol0_table(const char* data, std::size_t size, const StringForms& forms,
                          GroundTruthTable* table) {
  Reader reader(data, size, forms);
  const int top = reader.run();
  if (top < 0) return false;
  const Value& dict = reader.at(top);
  if (dict.kind != Value::kDict) return false;
  table->images.clear();
  table->images.reserve(dict.count / 2);
  const std::vector<Link>& links = reader.links();
  for (int l = dict.first; l >= 0; l = links[links[l].next].next) {
    const Value& key = reader.at(links[l].value);
    if (key.kind != Value::kStr) return false;
    TableImage image;
    const Value& records = reader.at(links[links[l].next].value);
    if (records.kind != Value::kList) {
      image.plain = false;
    } else {
      image.objects.resize(records.count);
      std::size_t k = 0;
      for (int r = records.first; r >= 0 && image.plain; r = links[r].next, ++k)
        image.plain = read_record(reader, reader.at(links[r].value), &image.objects[k]);
    }
    if (!image.plain) image.objects.clear();
    table->images[reader.text(key)] = std::move(image);
  }
  return true;
}

}  // namespace cache
}  // namespace detscore
