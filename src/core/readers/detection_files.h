// Detection files of many classes read natively, in parallel, with each
// line's image name looked up among the data set's images. No host types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace detscore {
namespace readers {

struct ReadDetections {
  enum Status { kRead, kForHost, kUnknownImage } status = kForHost;
  // kForHost: not read (missing, unreadable, or a form whose meaning the
  // host's float() or text mode decides); the host's reader takes the file.
  std::vector<std::int64_t> image;  // per line: its image's index
  std::vector<double> confidence;   // per line
  std::vector<double> boxes;        // `columns` per line
  std::size_t columns = 0;
  std::size_t unknown_line = 0;     // kUnknownImage: the first such line (from 1)
  std::string unknown_name;         //   and its image name
};

// image_index: image name (bytes as in the files) -> index.
void read_detection_files(const std::vector<std::string>& paths,
                          const std::unordered_map<std::string, std::int64_t>& image_index,
                          unsigned threads, std::vector<ReadDetections>* files);

}  // namespace readers
}  // namespace detscore
