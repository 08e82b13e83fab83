// The bundled JSON parser (third_party/yyjson), compiled as part of this
// library so that an install needs nothing from the system for it.
#include "yyjson.c"
