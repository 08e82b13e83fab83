// The module's function objects: a host callable that binds its arguments
// by the module's rules and then runs a native body.
#pragma once
#include <string>

#include "host/boundary.h"

namespace detscore {

constexpr int kMaxParameters = 7;

// A body receives the bound arguments (one strong reference per parameter,
// in parameter order) and the trace to keep at the running statement.
using Body = host::Ref (*)(const host::Ref* arguments, host::Trace& trace);

// Everything that describes one function; static data, never freed.
struct FunctionSpec {
  const char* name;               // "voc_ap"
  const char* const* parameters;  // parameter names, in order
  int parameter_count;
  int required_count;
  const char* const* local_names; // parameters first, then the body's locals
  int local_count;
  const char* doc;
  int header_line;                // first line of its code object
  Body body;
};

// Makes the function's code object (no bytecode, flags 3).
host::Ref make_code(const FunctionSpec& spec);

// Makes a function object. `defaults` (a tuple, or None) is what __defaults__
// first reports and what calls use for omitted optional arguments for ever.
// `module` is the module's full name, for the traceback entries.
host::Ref make_function(const FunctionSpec& spec, host::Borrowed code, host::Borrowed globals,
                        host::Borrowed module_name, host::Borrowed defaults, const std::string& module);

// Readies the function type; part of the load.
void ready_function_type();

// A private method of the function objects, added before
// ready_function_type() (the scoring API's entry into stage 1).
void add_function_method(const PyMethodDef& method);

}  // namespace detscore
