/*
 * Reads a file in 64 KiB chunks into a string, turning open, read and allocation failures into
 * false.
 */
#include "host/files.h"

#include <cstdio>

namespace host {

bool read_whole_file(const char* path, std::string* bytes) noexcept {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  bool ok = true;
  try {
    bytes->clear();
    char buffer[1 << 16];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes->append(buffer, got);
    // fread returns 0 both at the end and on an error, so the stream's error flag decides.
    ok = !std::ferror(file);
  } catch (...) {
    // Growing the string can throw; catching it here keeps the function noexcept and still reaches
    // fclose.
    ok = false;
  }
  std::fclose(file);
  return ok;
}

}  // namespace host
