// The image-set list file, read natively where both hosts' text reading
// and str.strip() are sure to give the same names. No host types here.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace detscore {
namespace readers {

// The names of the file's bytes, one per line in file order, each stripped
// of surrounding spaces, tabs and line ends. False, with `names` cleared,
// unless every byte is printable ASCII, a space, a tab, a line feed, or a
// carriage return before a line feed: other bytes are whitespace to one
// host's strip() and not the other's, or end lines differently, or decode
// by the locale.
bool read_image_list(const char* data, std::size_t size, std::vector<std::string>* names);

}  // namespace readers
}  // namespace detscore
