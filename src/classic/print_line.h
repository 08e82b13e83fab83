// The module's one-item print, on the host's sys.stdout: what 2.7's print
// statement does with a single item and no trailing comma, or 3.x's print().
#pragma once
#include "host/ref.h"

namespace detscore {

// Writes str(value) and a line end to sys.stdout (2.7: honouring and
// clearing its soft-space flag; 3.x: nothing when it is None).
// RuntimeError "lost sys.stdout" when there is none.
void print_line(host::Borrowed value);

}  // namespace detscore
