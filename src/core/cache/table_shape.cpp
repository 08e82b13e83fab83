#include "core/cache/table_shape.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace detscore {
namespace cache {

namespace {

// A walk over the opcodes that keeps, for every container made, the
// containers put into it. Scalars are not recorded: they add no depth.
class ShapeWalk {
 public:
  ShapeWalk(const char* data, std::size_t size, bool put_may_follow_mark)
      : p_(data), end_(data + size), put_may_follow_mark_(put_may_follow_mark) {}

  bool run() {
    while (p_ < end_) {
      const char op = *p_++;
      switch (op) {
        case '(': marks_.push_back(stack_.size()); break;
        case 'd': case 'l': if (!build()) return false; break;
        case 'N': stack_.push_back(kScalar); break;
        case 'I': case 'L': case 'F': case 'S': case 'V':
          if (!skip_line()) return false;
          stack_.push_back(kScalar);
          break;
        case 'p': if (!put()) return false; break;
        case 'g': if (!get()) return false; break;
        case 's': if (!add_items(2)) return false; break;
        case 'a': if (!add_items(1)) return false; break;
        case '.': return stack_.size() == 1 && within_depth_limit();
        default: return false;
      }
    }
    return false;
  }

 private:
  static constexpr int kScalar = -1;
  static constexpr int kUnset = -2;  // a memo slot that no put has filled

  bool skip_line() {
    const void* newline = std::memchr(p_, '\n', end_ - p_);
    if (newline == nullptr) return false;
    p_ = static_cast<const char*>(newline) + 1;
    return true;
  }

  // Containers are only ever made empty ("(d", "(l"); items come by s and a.
  bool build() {
    if (marks_.empty() || marks_.back() != stack_.size()) return false;
    marks_.pop_back();
    stack_.push_back(containers_++);
    return true;
  }

  // Memo keys are compared as the texts they are. A key in the canonical
  // decimal form that dumps write ("0", "17", no sign or leading zero)
  // stands for one number and one text alike, so those are kept by number
  // in a flat table, which a dump's sequential keys fill densely; others,
  // and numbers far beyond the table's size, by text.
  static bool canonical_index(const char* text, std::size_t length, std::size_t* index) {
    if (length == 0 || length > 9 || (length > 1 && text[0] == '0')) return false;
    std::size_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    *index = value;
    return true;
  }

  // A dump numbers its memo entries as it puts them, from 0 (3.x) or 1
  // (2.7): a put whose number is beyond the puts so far plus one is no
  // genuine table's (a planted p100000000 would make the host's unpickler
  // allocate a memo that large).
  static bool beyond(const char* text, std::size_t length, std::size_t puts) {
    std::size_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;  // not a number: the host decides
      value = value * 10 + static_cast<std::size_t>(text[i] - '0');
      if (value > puts) return true;
    }
    return false;
  }

  bool put() {
    const char* start = p_;
    if (!skip_line() || stack_.empty()) return false;
    if (!put_may_follow_mark_ && !marks_.empty() && marks_.back() == stack_.size()) return false;
    const std::size_t length = static_cast<std::size_t>(p_ - 1 - start);
    if (beyond(start, length, ++puts_)) return false;
    std::size_t index;
    if (canonical_index(start, length, &index) && index <= 2 * memo_by_index_.size() + 1024) {
      if (index >= memo_by_index_.size()) memo_by_index_.resize(index + 1, kUnset);
      memo_by_index_[index] = stack_.back();
      return true;
    }
    memo_[std::string(start, length)] = stack_.back();
    return true;
  }

  bool get() {
    const char* start = p_;
    if (!skip_line()) return false;
    const std::size_t length = static_cast<std::size_t>(p_ - 1 - start);
    std::size_t index;
    if (canonical_index(start, length, &index) && index < memo_by_index_.size() && memo_by_index_[index] != kUnset) {
      stack_.push_back(memo_by_index_[index]);
      return true;
    }
    auto found = memo_.find(std::string(start, length));
    if (found == memo_.end()) return false;
    stack_.push_back(found->second);
    return true;
  }

  // s: dict, key, value; a: list, value. The container is below the items.
  bool add_items(std::size_t count) {
    const std::size_t floor = marks_.empty() ? 0 : marks_.back();
    if (stack_.size() < count + 1 + floor) return false;
    const int container = stack_[stack_.size() - count - 1];
    if (container == kScalar) return false;
    for (std::size_t i = stack_.size() - count; i < stack_.size(); ++i)
      if (stack_[i] != kScalar) edges_.push_back({container, stack_[i]});
    stack_.resize(stack_.size() - count);
    return true;
  }

  // The top value nests at most kTableDepthLimit containers, with no
  // cycle. Each container's height is found once, by an iterative
  // post-order walk, so that neither deep nor widely shared input costs
  // more than its size, and no input can exhaust the stack.
  bool within_depth_limit() {
    if (!marks_.empty()) return false;
    const int top = stack_.back();
    if (top == kScalar) return true;
    // The children of each container, in the order they were added: one
    // flat array, indexed by where each container's run starts.
    std::vector<std::size_t> first(static_cast<std::size_t>(containers_) + 1, 0);
    for (const Edge& e : edges_) ++first[e.parent + 1];
    for (std::size_t c = 1; c < first.size(); ++c) first[c] += first[c - 1];
    std::vector<int> children(edges_.size());
    {
      std::vector<std::size_t> next(first.begin(), first.end() - 1);
      for (const Edge& e : edges_) children[next[e.parent]++] = e.child;
    }
    constexpr int kUnseen = 0, kOpen = -1;  // else: the height, 1 and up
    std::vector<int> height(static_cast<std::size_t>(containers_), kUnseen);
    struct Frame {
      int node;
      std::size_t next;
    };
    std::vector<Frame> path{{top, 0}};
    height[top] = kOpen;
    while (!path.empty()) {
      Frame& frame = path.back();
      const std::size_t begin = first[frame.node], end = first[frame.node + 1];
      if (begin + frame.next < end) {
        const int child = children[begin + frame.next++];
        if (height[child] == kOpen) return false;  // a cycle
        if (height[child] == kUnseen) {
          height[child] = kOpen;
          path.push_back({child, 0});
        }
        continue;
      }
      int tallest = 0;
      for (std::size_t k = begin; k < end; ++k) tallest = tallest > height[children[k]] ? tallest : height[children[k]];
      height[frame.node] = tallest + 1;
      if (height[frame.node] > kTableDepthLimit) return false;
      path.pop_back();
    }
    return true;
  }

  const char* p_;
  const char* end_;
  const bool put_may_follow_mark_;
  std::vector<int> stack_;  // container index, or kScalar
  std::vector<std::size_t> marks_;
  struct Edge {
    int parent, child;  // container indices
  };
  int containers_ = 0;
  std::size_t puts_ = 0;  // memo puts so far
  std::vector<Edge> edges_;  // each container put into another, in order
  std::vector<int> memo_by_index_;  // canonical decimal keys
  std::unordered_map<std::string, int> memo_;  // any other key
};

}  // namespace

bool has_table_shape(const char* data, std::size_t size, bool put_may_follow_mark) {
  ShapeWalk walk(data, size, put_may_follow_mark);
  return walk.run();
}

}  // namespace cache
}  // namespace detscore
