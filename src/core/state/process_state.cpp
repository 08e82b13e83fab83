/*
 * Redirects this copy's thread runs and XML parsing to another copy's entries, both together, and
 * only after the layouts match.
 */
#include "core/state/process_state.h"

namespace detscore {
namespace state {

namespace {

// Changed with any change to the entries' shape; the size catches most.
constexpr std::size_t kLayout = 1000 * 1 + sizeof(ProcessState) + sizeof(threads::TeamEntries) +
                                sizeof(readers::ParserEntries);

const ProcessState kOwn{kLayout, threads::own_team_entries(), readers::own_parser_entries()};

}  // namespace

const ProcessState* own_process_state() { return &kOwn; }

bool share_process_state(const ProcessState* owner) {
  // Layout comes first in the struct and is checked before the pointers, whose offsets could
  // differ in another build.
  if (owner == nullptr || owner->layout != kLayout) return false;
  // Given its own state, this copy leaves the serving entries as they stand.
  if (owner == &kOwn) return true;
  threads::serve_runs_through(owner->team);
  readers::parse_through(owner->parsers);
  return true;
}

bool serves_through(const ProcessState* owner) {
  // Compares addresses, so one matching table of the two still gives false.
  return owner != nullptr && owner->layout == kLayout && threads::serving_team_entries() == owner->team &&
         readers::serving_parser_entries() == owner->parsers;
}

}  // namespace state
}  // namespace detscore
