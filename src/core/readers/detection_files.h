// Detection files of many classes read natively, in parallel, with each
// line's image name looked up among the data set's images. No host types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/columns/uninitialized.h"

namespace detscore {
namespace readers {

struct ReadDetections {
  enum Status { kRead, kForHost, kUnknownImage } status = kForHost;
  // kForHost: not read (missing, unreadable, or a form whose meaning the
  // host's float() or text mode decides); the host's reader takes the file.
  // Filled in place by the reading threads.
  columns::UninitializedColumn<std::int64_t> image;  // per line: its image's index
  columns::UninitializedColumn<double> confidence;   // per line
  columns::UninitializedColumn<double> boxes;        // `columns` per line
  std::size_t columns = 0;
  std::size_t unknown_line = 0;     // kUnknownImage: the first such line (from 1)
  std::string unknown_name;         //   and its image name
};

// image_names: the data set's images in list order (bytes as in the files);
// a line's image is the index of its name's first place there.
void read_detection_files(const std::vector<std::string>& paths, const std::vector<std::string>& image_names,
                          unsigned threads, std::vector<ReadDetections>* files);

}  // namespace readers
}  // namespace detscore
