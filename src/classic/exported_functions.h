// Descriptions of the module's three functions: names, parameters, locals,
// documentation strings and the body each runs.
#pragma once
#include "classic/function_type.h"

namespace detscore {

extern const FunctionSpec kParseRecSpec;
extern const FunctionSpec kVocApSpec;
extern const FunctionSpec kDetscoreSpec;

// _bring_annotations_up_to_date(annopath, imagenames, cachedir, progress):
// stage 1 of detscore alone, for the scoring API (see
// bring_annotations_up_to_date); a method of the function objects, so that
// the module's globals stay as they are.
extern const PyMethodDef kStageOneMethod;

// _process_state(): a capsule ("detscore.process_state") of the plain
// cores' process-wide state that this module owns (core/state), for the
// scoring API's module to share; also a method of the function objects.
extern const PyMethodDef kProcessStateMethod;

}  // namespace detscore
