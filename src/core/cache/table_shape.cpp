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
  ShapeWalk(const char* data, std::size_t size) : p_(data), end_(data + size) {}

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

  bool skip_line() {
    const void* newline = std::memchr(p_, '\n', end_ - p_);
    if (newline == nullptr) return false;
    p_ = static_cast<const char*>(newline) + 1;
    return true;
  }

  bool read_line(std::string* text) {
    const char* start = p_;
    if (!skip_line()) return false;
    text->assign(start, p_ - 1);
    return true;
  }

  // Containers are only ever made empty ("(d", "(l"); items come by s and a.
  bool build() {
    if (marks_.empty() || marks_.back() != stack_.size()) return false;
    marks_.pop_back();
    children_.emplace_back();
    stack_.push_back(static_cast<int>(children_.size()) - 1);
    return true;
  }

  bool put() {
    std::string key;
    if (!read_line(&key) || stack_.empty()) return false;
    memo_[key] = stack_.back();
    return true;
  }

  bool get() {
    std::string key;
    if (!read_line(&key)) return false;
    auto found = memo_.find(key);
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
      if (stack_[i] != kScalar) children_[container].push_back(stack_[i]);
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
    constexpr int kUnseen = 0, kOpen = -1;  // else: the height, 1 and up
    std::vector<int> height(children_.size(), kUnseen);
    struct Frame {
      int node;
      std::size_t next;
    };
    std::vector<Frame> path{{top, 0}};
    height[top] = kOpen;
    while (!path.empty()) {
      Frame& frame = path.back();
      const std::vector<int>& items = children_[frame.node];
      if (frame.next < items.size()) {
        const int child = items[frame.next++];
        if (height[child] == kOpen) return false;  // a cycle
        if (height[child] == kUnseen) {
          height[child] = kOpen;
          path.push_back({child, 0});
        }
        continue;
      }
      int tallest = 0;
      for (int child : items) tallest = tallest > height[child] ? tallest : height[child];
      height[frame.node] = tallest + 1;
      if (height[frame.node] > kTableDepthLimit) return false;
      path.pop_back();
    }
    return true;
  }

  const char* p_;
  const char* end_;
  std::vector<int> stack_;  // container index, or kScalar
  std::vector<std::size_t> marks_;
  std::vector<std::vector<int>> children_;
  std::unordered_map<std::string, int> memo_;
};

}  // namespace

bool has_table_shape(const char* data, std::size_t size) {
  ShapeWalk walk(data, size);
  return walk.run();
}

}  // namespace cache
}  // namespace detscore
