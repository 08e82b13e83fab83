// The listed images of a cached call against one native annotation table,
// and each class's ground truth among them: what does not depend on the
// class is made once per pair of list and table, and each class's part the
// first time it is asked for. No host types here.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cache/ground_truth_table.h"
#include "core/engine/class_truth.h"
#include "core/io/name_index.h"

namespace detscore {
namespace engine {

class ListedImages {
 public:
  // `names` in list order, a name listed twice twice; `table` shared, so
  // that what is kept here stays valid.
  ListedImages(std::vector<std::string> names, std::shared_ptr<const cache::GroundTruthTable> table);

  // Whether this was made for that table and list: the list's file bytes
  // where both were read natively (one comparison), else the names.
  bool made_for(const cache::GroundTruthTable* table, const std::string* list_bytes,
                const std::vector<std::string>& names) const;
  void set_list_bytes(std::string bytes) {
    list_bytes_ = std::move(bytes);
    has_list_bytes_ = true;
  }
  ListedImages(const ListedImages&) = delete;
  ListedImages& operator=(const ListedImages&) = delete;

  // Every listed name is in the table; and with plain records.
  bool all_listed() const { return all_listed_; }
  bool all_plain() const { return all_plain_; }

  // The distinct names, first occurrences in list order; slot k of each
  // class's images is the k-th of them.
  std::size_t slot_count() const { return distinct_.size(); }
  const std::string& slot_name(std::size_t slot) const { return *distinct_[slot]; }
  // The slot of `name`; false when it is not listed.
  bool slot_of(std::string_view name, std::size_t* slot) const;

  // The ground truth of `classname` (compared exactly, bytes) over the
  // slots, made once (of the last 1,024 classes asked for). Only when
  // all_plain().
  const ClassTruth& class_truth(const std::string& classname);

 private:
  std::vector<std::string> names_;
  std::string list_bytes_;
  bool has_list_bytes_ = false;
  std::shared_ptr<const cache::GroundTruthTable> table_;
  std::vector<const std::string*> distinct_;
  std::vector<const cache::TableImage*> images_;  // per slot
  std::vector<std::size_t> listings_;      // per slot: how often it is listed
  NameIndex slots_;  // names (views into names_) -> slot
  std::unordered_map<std::string, ClassTruth> classes_;
  bool all_listed_ = true;
  bool all_plain_ = true;
};

}  // namespace engine
}  // namespace detscore
