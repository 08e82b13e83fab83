/*
 * Turns a list of names into slots, one per distinct name, by joining each name to its table
 * record once in the constructor. Class truths are then built from those records on first request
 * and kept in a map. A list of a, b, a gives slots 0 and 1 with listings 2 and 1.
 */
#include "core/engine/listed_images.h"

namespace detscore {
namespace engine {

ListedImages::ListedImages(std::vector<std::string> names, std::shared_ptr<const cache::GroundTruthTable> table)
    : names_(std::move(names)), table_(std::move(table)) {
  slots_.reserve(names_.size());
  for (const std::string& name : names_) {
    // A new name gets the next free slot; a repeat gets its earlier, smaller one, which tells the
    // two apart.
    const std::size_t slot = slots_.insert(std::string_view(name), distinct_.size());
    if (slot < distinct_.size()) {
      ++listings_[slot];
      continue;
    }
    // The pointer, like the view in slots_, stays valid because names_ is never changed after
    // construction.
    distinct_.push_back(&name);
    listings_.push_back(1);
    auto found = table_->images.find(name);
    const bool listed = found != table_->images.end();
    images_.push_back(listed ? &found->second : nullptr);
    all_listed_ = all_listed_ && listed;
    // A missing name clears this flag too, so where it holds, class_truth can dereference each
    // slot's image.
    all_plain_ = all_plain_ && listed && found->second.plain;
  }
}

bool ListedImages::made_for(const cache::GroundTruthTable* table, const std::string* list_bytes,
                            const std::vector<std::string>& names) const {
  if (table != table_.get()) return false;
  if (has_list_bytes_ && list_bytes != nullptr) return *list_bytes == list_bytes_;
  return names == names_;
}

bool ListedImages::slot_of(std::string_view name, std::size_t* slot) const { return slots_.find(name, slot); }

const ClassTruth& ListedImages::class_truth(const std::string& classname) {
  auto known = classes_.find(classname);
  if (known != classes_.end()) return known->second;
  // A caller may ask for any number of names: what is kept stays bounded.
  constexpr std::size_t kClassesKept = 1024;
  // Clearing destroys the truths handed out earlier, so a reference from this method must not be
  // held across a request for another class.
  if (classes_.size() >= kClassesKept) classes_.clear();
  ClassTruth truth(images_.size());
  for (std::size_t slot = 0; slot < images_.size(); ++slot) {
    for (const cache::TableObject& object : images_[slot]->objects) {
      if (!object.has_name || object.name != classname) continue;
      double box[4];
      for (int j = 0; j < 4; ++j) box[j] = static_cast<double>(object.box[j]);
      truth.add(slot, box, object.difficult != 0, static_cast<long long>(listings_[slot]));
    }
  }
  return classes_.emplace(classname, std::move(truth)).first->second;
}

}  // namespace engine
}  // namespace detscore
