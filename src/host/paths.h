// Host paths as the bytes that the host's open() passes to the system.
#pragma once
#include <string>

#include "host/python.h"
#include "host/ref.h"

namespace host {

// A str as it is; a unicode string in the file-system encoding. False for
// anything else, for a string that does not encode, and for a path with a
// NUL byte (the host's open() refuses it). Never raises.
bool path_bytes(Borrowed path, std::string* bytes) noexcept;

}  // namespace host
