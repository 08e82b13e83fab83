// The host calls that several stages make the same way: a numpy attribute
// looked up at each use, and a file's lines read in a with block. Below the
// stage driver, so that no stage calls up into it.
#include "classic/evaluation/stages.h"
#include "classic/module_state.h"
#include "classic/native_conditions.h"

namespace detscore {

host::Ref numpy_attribute(host::Borrowed name) {
  host::Ref np = global(state().names.np);
  return host::attr(np, name);
}

host::Ref read_lines(host::Borrowed path, host::Trace& trace, int open_line, int read_line) {
  const State& s = state();
  trace.line = open_line;
  host::Ref file = host::call(s.open, {path, s.names.mode_r});
  host::Ref lines;
  host::with_block(file, [&](const host::Ref& f) {
    trace.line = read_line;
    host::Ref readlines = host::attr(f, s.names.readlines);
    lines = host::call(readlines);
  });
  return lines;
}

}  // namespace detscore
