// Reading a whole file natively, for the native paths. Reports only success:
// on any failure the caller takes the reference path, which raises the
// host's own error.
#pragma once
#include <string>

namespace host {

bool read_whole_file(const char* path, std::string* bytes) noexcept;

}  // namespace host
