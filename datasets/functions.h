// Descriptions of the module's three functions: names, parameters, locals,
// documentation strings and the body each runs.
#pragma once
#include "function.h"

namespace detscore {

extern const FunctionSpec kParseRecSpec;
extern const FunctionSpec kVocApSpec;
extern const FunctionSpec kDetscoreSpec;

}  // namespace detscore
