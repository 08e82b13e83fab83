// What of the plain cores is state of the whole process: the kept worker
// threads, each thread's XML parser and the parsers' hash salt. Both
// extensions link the cores, so each holds a copy of that code; the state
// still exists once, because one copy owns it (the classic module's, which
// the host loads first) and the other serves its runs and readings through
// the owner's entries, handed over when the second module loads. Neither
// module exports more than its entry point for this. No host types.
#pragma once
#include <cstddef>

#include "core/readers/annotation_xml.h"
#include "core/threads/team.h"

namespace detscore {
namespace state {

struct ProcessState {
  std::size_t layout;  // kLayout of the build that made it
  const threads::TeamEntries* team;
  const readers::ParserEntries* parsers;
};

// The name of the capsule that hands the owner's entries over.
constexpr const char* kProcessStateCapsule = "detscore.process_state";

// The entries of this copy of the cores; valid for the life of the process.
const ProcessState* own_process_state();

// Serves this copy's runs and readings through `owner`'s. False, and
// nothing changed, where `owner` is of another layout (a module of another
// build): each copy then keeps its own.
bool share_process_state(const ProcessState* owner);

// Whether this copy serves through `owner`'s entries now.
bool serves_through(const ProcessState* owner);

}  // namespace state
}  // namespace detscore
