/*
 * Hands the value unchanged to the host layer's one-item print.
 */
#include "classic/print_line.h"

#include "host/dialect.h"

namespace detscore {

void print_line(host::Borrowed value) { host::print_one_line(value); }

}  // namespace detscore
