// A reader for the subset of pickle protocol 0 that the annotation table
// produces: marks, dicts, lists, strings, ints, None, memo puts and gets.
// Anything else makes it give up; the caller then uses the host unpickler.
#include <charconv>
#include <cstdint>
#include <cstring>

#include "evaluation/core/ground_truth_table.h"

namespace detscore {
namespace evaluation {

namespace {

// One unpickled value. Containers refer to their members by index into the reader's values_, so
// growth of that vector does not break them and one value can sit in several containers.
struct Value {
  enum Kind { kNone, kInt, kStr, kList, kDict, kOther } kind = kNone;
  long integer = 0;
  std::string text;
  std::vector<int> items;  // list: elements; dict: key, value, key, value, ...
};

// A small stack machine over the pickle bytes. Opcodes create values and move their indexes
// between the stack, the marks and the memo; at() is meaningful for the index that run() returns
// and for the indexes found in items.
class Reader {
 public:
  Reader(const char* data, std::size_t size) : p_(data), end_(data + size) {}

  // The index of the unpickled top value, or -1.
  int run() {
    while (p_ < end_) {
      const char op = *p_++;
      if (!step(op)) return -1;
      // The stop opcode must leave exactly one value on the stack. Bytes after it are not read.
      if (op == '.') return stack_.size() == 1 ? stack_.back() : -1;
    }
    return -1;
  }

  const Value& at(int index) const { return values_[index]; }

 private:
  bool step(char op) {
    switch (op) {
      case '(': marks_.push_back(stack_.size()); return true;
      case 'd': return build(Value::kDict);
      case 'l': return build(Value::kList);
      case 'N': return push(Value::kNone);
      case 'I': return integer();
      case 'S': return string();
      case 'V': case 'L': case 'F': return other_line();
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

  // Adding a value may relocate values_, so a Value reference taken before a push must not be used
  // after it.
  bool push(Value::Kind kind) {
    values_.emplace_back();
    values_.back().kind = kind;
    stack_.push_back(static_cast<int>(values_.size()) - 1);
    return true;
  }

  // Takes everything above the newest mark as the container's items. With five entries and the
  // mark at 3, the last two become items and the stack ends with four entries, the new container
  // on top.
  bool build(Value::Kind kind) {
    if (marks_.empty()) return false;
    const std::size_t mark = marks_.back();
    marks_.pop_back();
    std::vector<int> items(stack_.begin() + mark, stack_.end());
    stack_.resize(mark);
    if (kind == Value::kDict && items.size() % 2 != 0) return false;
    push(kind);
    values_.back().items = std::move(items);
    return true;
  }

  bool integer() {
    const char *start, *stop;
    if (!line(&start, &stop)) return false;
    // "I00" and "I01" are False and True: not plain ints.
    if (stop - start == 2 && start[0] == '0' && (start[1] == '0' || start[1] == '1'))
      return push(Value::kOther);
    long value;
    auto parsed = std::from_chars(start, stop, value);
    // Text that is not a whole decimal long, including one out of range, still becomes a value.
    // Parsing goes on, and read_record refuses it only where an int is needed.
    if (parsed.ec != std::errc() || parsed.ptr != stop) return push(Value::kOther);
    push(Value::kInt);
    values_.back().integer = value;
    return true;
  }

  // The line is consumed but its content is dropped. Such a value does no harm in a field that
  // read_record does not look up, such as pose.
  bool other_line() {
    const char *start, *stop;
    if (!line(&start, &stop)) return false;
    return push(Value::kOther);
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
    // The length test comes first, so that a lone quote does not pass as both the opening and the
    // closing one.
    if (stop - start < 2 || (*start != '\'' && *start != '"') || stop[-1] != *start) return false;
    std::string text;
    for (const char* c = start + 1; c < stop - 1; ++c) {
      if (*c != '\\') {
        text.push_back(*c);
        continue;
      }
      // A backslash just before the closing quote has nothing left to escape.
      if (++c >= stop - 1) return false;
      switch (*c) {
        case '\\': text.push_back('\\'); break;
        case '\'': text.push_back('\''); break;
        case '"': text.push_back('"'); break;
        case 'n': text.push_back('\n'); break;
        case 'r': text.push_back('\r'); break;
        case 't': text.push_back('\t'); break;
        case 'x': {
          // Here c is on the x and stop - 1 is the closing quote, so a distance of 3 leaves room
          // for exactly two digits. For \x41 the byte is 4 * 16 + 1 = 65.
          if (stop - 1 - c < 3) return false;
          int high = hex_digit(c[1]), low = hex_digit(c[2]);
          if (high < 0 || low < 0) return false;
          text.push_back(static_cast<char>(high * 16 + low));
          // This leaves c on the second digit; the loop's own increment steps past it.
          c += 2;
          break;
        }
        default: return false;
      }
    }
    push(Value::kStr);
    values_.back().text = std::move(text);
    return true;
  }

  bool memo_index(long* index) {
    const char *start, *stop;
    if (!line(&start, &stop)) return false;
    auto parsed = std::from_chars(start, stop, *index);
    return parsed.ec == std::errc() && parsed.ptr == stop && *index >= 0;
  }

  bool put() {
    long index;
    if (!memo_index(&index) || stack_.empty() || index > (1L << 30)) return false;
    // Slots skipped by the resize hold -1, which get() treats as never stored: putting index 5
    // into a memo of size 2 leaves 2 to 4 unset.
    if (memo_.size() <= static_cast<std::size_t>(index)) memo_.resize(index + 1, -1);
    memo_[index] = stack_.back();
    return true;
  }

  bool get() {
    long index;
    if (!memo_index(&index) || static_cast<std::size_t>(index) >= memo_.size() || memo_[index] < 0)
      return false;
    // The same index is pushed, not a copy, so items added later through one reference show
    // through the others.
    stack_.push_back(memo_[index]);
    return true;
  }

  bool set_item() {
    // The dict, key and value must all lie above the newest open mark; with a mark at 2, the stack
    // needs at least 5 entries.
    if (stack_.size() < 3 + (marks_.empty() ? 0 : marks_.back())) return false;
    const int value = stack_.back();
    stack_.pop_back();
    const int key = stack_.back();
    stack_.pop_back();
    Value& dict = values_[stack_.back()];
    if (dict.kind != Value::kDict) return false;
    // A repeated key is appended and not replaced, so code that reads items must let the later
    // pair win.
    dict.items.push_back(key);
    dict.items.push_back(value);
    return true;
  }

  bool append() {
    if (stack_.size() < 2 + (marks_.empty() ? 0 : marks_.back())) return false;
    const int value = stack_.back();
    stack_.pop_back();
    Value& list = values_[stack_.back()];
    if (list.kind != Value::kList) return false;
    list.items.push_back(value);
    return true;
  }

  const char* p_;
  const char* end_;
  // Values are only ever added, so an index stays valid for the reader's lifetime.
  std::vector<Value> values_;
  std::vector<int> stack_;
  // The stack height at each open mark, innermost last.
  std::vector<std::size_t> marks_;
  std::vector<int> memo_;
};

// The value stored under `key` (the last one, as a dict keeps it), or -1.
// *plain becomes false when a key is not a str, since such keys may still
// equal a str key in the host.
int dict_lookup(const Reader& reader, const Value& dict, const char* key, bool* plain) {
  int found = -1;
  // The scan does not stop at a match, because a later pair may replace it and each key's kind has
  // to be checked.
  for (std::size_t i = 0; i < dict.items.size(); i += 2) {
    const Value& k = reader.at(dict.items[i]);
    if (k.kind != Value::kStr) {
      *plain = false;
      continue;
    }
    if (k.text == key) found = dict.items[i + 1];
  }
  return found;
}

// Copies the three fields that the evaluation reads. On false the object may be partly filled, so
// the caller must discard it.
bool read_record(const Reader& reader, const Value& record, TableObject* object) {
  if (record.kind != Value::kDict) return false;
  bool plain = true;
  const int name = dict_lookup(reader, record, "name", &plain);
  const int difficult = dict_lookup(reader, record, "difficult", &plain);
  const int box = dict_lookup(reader, record, "bbox", &plain);
  if (!plain || name < 0 || difficult < 0 || box < 0) return false;
  const Value& name_value = reader.at(name);
  if (name_value.kind == Value::kStr) {
    object->has_name = true;
    object->name = name_value.text;
  } else if (name_value.kind == Value::kNone) {
    object->has_name = false;
  } else {
    return false;
  }
  const Value& difficult_value = reader.at(difficult);
  const Value& box_value = reader.at(box);
  if (difficult_value.kind != Value::kInt || box_value.kind != Value::kList || box_value.items.size() != 4)
    return false;
  object->difficult = difficult_value.integer;
  for (int j = 0; j < 4; ++j) {
    const Value& corner = reader.at(box_value.items[j]);
    if (corner.kind != Value::kInt) return false;
    object->box[j] = corner.integer;
  }
  return true;
}

}  // namespace

// Failures have two levels: a broken pickle or a key that is not a str refuses the whole table,
// while an odd record marks just its own image as not plain.
bool read_protocol0_table(const char* data, std::size_t size, GroundTruthTable* table) {
  Reader reader(data, size);
  const int top = reader.run();
  if (top < 0) return false;
  const Value& dict = reader.at(top);
  if (dict.kind != Value::kDict) return false;
  table->images.clear();
  for (std::size_t i = 0; i < dict.items.size(); i += 2) {
    const Value& key = reader.at(dict.items[i]);
    if (key.kind != Value::kStr) return false;
    TableImage image;
    const Value& records = reader.at(dict.items[i + 1]);
    if (records.kind != Value::kList) {
      image.plain = false;
    } else {
      image.objects.resize(records.items.size());
      for (std::size_t k = 0; k < records.items.size() && image.plain; ++k)
        image.plain = read_record(reader, reader.at(records.items[k]), &image.objects[k]);
    }
    // Records converted before the odd one are dropped too, so an image that is not plain carries
    // no objects.
    if (!image.plain) image.objects.clear();
    // Assignment lets the last pair win when an image name occurs twice.
    table->images[key.text] = std::move(image);
  }
  return true;
}

}  // namespace evaluation
}  // namespace detscore
