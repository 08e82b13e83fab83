// The module's one-item print: what the host's print statement does with a
// single item and no trailing comma, on the host's sys.stdout.
#pragma once
#include "host/ref.h"

namespace detscore {

// Writes str(value) and a line end to sys.stdout, honouring and clearing
// its soft-space flag. RuntimeError "lost sys.stdout" when there is none.
void print_line(PyObject* value);

}  // namespace detscore
