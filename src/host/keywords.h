// What a native function takes by name: the keyword arguments of a call,
// and the fields of a record handed over (a named tuple of the schema's
// fields), each read by its name, never by position.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "host/ref.h"

namespace host {

// The keyword arguments of one call: each of `names` (a schema list) must
// be given, by keyword only, and no other; a call that breaks this is the
// host's TypeError naming the argument. Each value is held by this object
// for as long as it lives.
class Keywords {
 public:
  template <std::size_t N>
  Keywords(Borrowed args, Borrowed kwargs, const char* function, const char* const (&names)[N])
      : Keywords(args, kwargs, function, names, N) {}
  Keywords(Borrowed args, Borrowed kwargs, const char* function, const char* const* names, std::size_t count);

  // The argument `name` (borrowed from this object). A name outside the
  // list is the binding's own mistake: a TypeError that says so.
  PyObject* operator[](const char* name) const;

 private:
  const char* function_;
  std::vector<std::pair<std::string, Ref>> values_;
};

// record.name of a record handed over, held: a missing field is the host's
// AttributeError.
Ref field(Borrowed record, const char* name);

}  // namespace host
