// Descriptions of the module's three functions: names, parameters, locals,
// documentation strings and the body each runs.
#pragma once
#include "classic/function_type.h"

namespace detscore {

extern const FunctionSpec kParseRecSpec;
extern const FunctionSpec kVocApSpec;
extern const FunctionSpec kDetscoreSpec;

}  // namespace detscore
