/*
 * Maps names to slots by linear probing in a table whose size is a power of two, so masking a hash
 * gives its first entry. insert and find walk from there to a match or an empty entry. insert
 * grows the table before it is more than half full, so a walk always ends.
 */
#include "core/io/name_index.h"

#include <cstring>
#include <functional>

namespace detscore {

namespace {
std::uint64_t hash_of(std::string_view name) { return std::hash<std::string_view>()(name); }
}  // namespace

void NameIndex::reserve(std::size_t count) {
  std::size_t capacity = 16;
  while (capacity < 2 * count) capacity *= 2;
  if (capacity <= entries_.size()) return;
  std::vector<Entry> old;
  old.swap(entries_);
  entries_.resize(capacity);
  used_ = 0;
  for (const Entry& entry : old) {
    if (entry.slot == kEmpty) continue;
    // The stored hash places the entry again without its name; the old entries are already
    // distinct, so none are compared.
    std::size_t i = entry.hash & (entries_.size() - 1);
    while (entries_[i].slot != kEmpty) i = (i + 1) & (entries_.size() - 1);
    entries_[i] = entry;
    ++used_;
  }
}

// Asking room for as many names as there are entries doubles the table: 16 become 32, and none
// become 16.
void NameIndex::grow() { reserve(entries_.size()); }

bool NameIndex::matches(const Entry& entry, std::uint64_t hash, std::string_view name) const {
  if (entry.hash != hash) return false;
  // 0xff cannot be an inline length, as those stop at 19.
  if (entry.length != 0xff)
    return entry.length == name.size() && std::memcmp(entry.inline_name, name.data(), name.size()) == 0;
  return outside_[entry.slot] == name;
}

std::size_t NameIndex::insert(std::string_view name, std::size_t slot) {
  if (2 * (used_ + 1) > entries_.size()) grow();
  const std::uint64_t hash = hash_of(name);
  std::size_t i = hash & (entries_.size() - 1);
  for (; entries_[i].slot != kEmpty; i = (i + 1) & (entries_.size() - 1))
    if (matches(entries_[i], hash, name)) return entries_[i].slot;
  Entry& entry = entries_[i];
  entry.hash = hash;
  entry.slot = static_cast<std::uint32_t>(slot);
  if (outside_.size() <= slot) outside_.resize(slot + 1);
  if (name.size() <= kInlineName) {
    entry.length = static_cast<std::uint8_t>(name.size());
    std::memcpy(entry.inline_name, name.data(), name.size());
  } else {
    entry.length = 0xff;
    outside_[slot] = name;
  }
  ++used_;
  return slot;
}

bool NameIndex::find(std::string_view name, std::size_t* slot) const {
  // Without entries the mask would wrap round to all ones and index nothing.
  if (entries_.empty()) return false;
  const std::uint64_t hash = hash_of(name);
  for (std::size_t i = hash & (entries_.size() - 1); entries_[i].slot != kEmpty; i = (i + 1) & (entries_.size() - 1))
    if (matches(entries_[i], hash, name)) {
      *slot = entries_[i].slot;
      return true;
    }
  return false;
}

}  // namespace detscore
