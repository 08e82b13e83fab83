#include "scoring/core/detection_files.h"

#include "evaluation/core/detection_file.h"
#include "host/files.h"
#include "scoring/core/parallel.h"

namespace detscore {
namespace scoring {

namespace {

ReadDetections read_one(const std::string& path, const std::unordered_map<std::string, std::int64_t>& image_index) {
  ReadDetections out;
  std::string bytes;
  evaluation::DetectionList list;
  if (!host::read_regular_file(path, &bytes) ||
      !evaluation::read_detections(bytes.data(), bytes.size(), &list) || !list.deferred.empty() ||
      (!list.image_ids.empty() && list.columns < 4))
    return out;
  out.image.reserve(list.image_ids.size());
  for (std::size_t line = 0; line < list.image_ids.size(); ++line) {
    const auto found = image_index.find(list.image_ids[line]);
    if (found == image_index.end()) {
      out.status = ReadDetections::kUnknownImage;
      out.unknown_line = line + 1;
      out.unknown_name = list.image_ids[line];
      return out;
    }
    out.image.push_back(found->second);
  }
  out.confidence = std::move(list.confidence);
  out.boxes = std::move(list.boxes);
  out.columns = list.columns;
  out.status = ReadDetections::kRead;
  return out;
}

}  // namespace

void read_detection_files(const std::vector<std::string>& paths,
                          const std::unordered_map<std::string, std::int64_t>& image_index,
                          unsigned threads, std::vector<ReadDetections>* files) {
  files->assign(paths.size(), ReadDetections());
  parallel_for(paths.size(), threads, [&](std::size_t i) { (*files)[i] = read_one(paths[i], image_index); });
}

}  // namespace scoring
}  // namespace detscore
