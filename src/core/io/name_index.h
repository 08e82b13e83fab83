// Image names to their slots, in one flat open-addressing table that holds
// short names itself: a lookup of a listed name touches one entry (32
// bytes), where a node-based map would chase several pointers. On 100,000
// images that is the difference between a lookup in cache and several
// misses. No host types here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace detscore {

class NameIndex {
 public:
  // Room for `count` names without growing.
  void reserve(std::size_t count);
  // The slot of `name`, added with `slot` if new; `name` must outlive the
  // index when longer than kInlineName bytes.
  std::size_t insert(std::string_view name, std::size_t slot);
  bool find(std::string_view name, std::size_t* slot) const;

 private:
  static constexpr std::size_t kInlineName = 19;
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  struct Entry {
    std::uint64_t hash;
    std::uint32_t slot = kEmpty;
    std::uint8_t length;  // of an inline name; 0xff: the name is `outside`
    char inline_name[kInlineName];
  };
  static_assert(sizeof(Entry) == 32, "one entry is half a cache line");
  bool matches(const Entry& entry, std::uint64_t hash, std::string_view name) const;
  void grow();

  std::vector<Entry> entries_;
  std::vector<std::string_view> outside_;  // per slot, names beyond kInlineName bytes
  std::size_t used_ = 0;
};

}  // namespace detscore
