#include "core/readers/detection_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "core/readers/detection_lines.h"
#include "core/io/regular_files.h"
#include "core/threads/memory.h"
#include "core/threads/parallel.h"

namespace detscore {
namespace readers {

namespace {

// A file is parsed in pieces of whole lines, so that one large class file
// does not hold up the others.
constexpr std::size_t kPieceBytes = 256 << 10;
constexpr std::size_t kBatchBytes = std::size_t(8) << 20;

struct Piece {
  std::size_t file;
  const char* begin;
  const char* end;
  bool read = false;
  readers::DetectionList list;
  std::vector<std::int64_t> image;
  std::size_t first_unknown = static_cast<std::size_t>(-1);  // a line of the piece, from 0
  std::string unknown_name;
  std::size_t lines = 0;
};

// Cuts [data, data + size) after line feeds, into pieces of about kPieceBytes.
void cut(std::size_t file, const std::string& bytes, std::vector<Piece>* pieces) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  do {
    const char* stop = end - p > static_cast<std::ptrdiff_t>(kPieceBytes) ? p + kPieceBytes : end;
    if (stop < end) {
      const void* feed = std::memchr(stop, '\n', end - stop);
      stop = feed != nullptr ? static_cast<const char*>(feed) + 1 : end;
    }
    Piece piece;
    piece.file = file;
    piece.begin = p;
    piece.end = stop;
    pieces->push_back(std::move(piece));
    p = stop;
  } while (p < end);
}

// Looks each image name up as the reader meets it, so that no copy of the
// names is made.
class ImageLookup : public readers::ImageNameSink {
 public:
  ImageLookup(const std::unordered_map<std::string, std::int64_t>& index, Piece* piece)
      : index_(index), piece_(piece) {}
  void take(const char* name, std::size_t size) override {
    // Detection files list an image's lines together: the last name found
    // is compared first, which spares most lines a hash.
    if (last_ >= 0 && size == key_.size() && std::memcmp(name, key_.data(), size) == 0) {
      piece_->image.push_back(last_);
      return;
    }
    key_.assign(name, size);
    const auto found = index_.find(key_);
    if (found == index_.end() && piece_->first_unknown == static_cast<std::size_t>(-1)) {
      piece_->first_unknown = piece_->image.size();
      piece_->unknown_name = key_;
    }
    last_ = found == index_.end() ? -1 : found->second;
    piece_->image.push_back(last_);
  }

 private:
  const std::unordered_map<std::string, std::int64_t>& index_;
  Piece* piece_;
  std::string key_;
  std::int64_t last_ = -1;  // the image of key_, or -1 (unknown: looked up again, and reported once)
};

void parse(Piece* piece, const std::unordered_map<std::string, std::int64_t>& image_index) {
  readers::DetectionList& list = piece->list;
  ImageLookup lookup(image_index, piece);
  if (!readers::read_detections(piece->begin, piece->end - piece->begin, &list, nullptr, &lookup) ||
      !list.deferred.empty())
    return;
  piece->lines = piece->image.size();
  piece->read = true;
}

// The pieces of one file, in order, joined (the caller frees them); or the
// file's other status.
void join(const std::vector<Piece*>& pieces, ReadDetections* out) {
  std::size_t columns = 0, lines = 0;
  bool any_lines = false;
  for (const Piece* piece : pieces) {
    if (!piece->read) return;  // for the host
    if (piece->lines == 0) continue;
    if (any_lines && piece->list.columns != columns) return;  // lines of different widths
    columns = piece->list.columns;
    any_lines = true;
  }
  if (!any_lines) columns = 4;  // no detections: an empty table of boxes
  if (columns < 4) return;
  for (const Piece* piece : pieces) {
    if (piece->first_unknown != static_cast<std::size_t>(-1)) {
      out->status = ReadDetections::kUnknownImage;
      out->unknown_line = lines + piece->first_unknown + 1;
      out->unknown_name = piece->unknown_name;
      return;
    }
    lines += piece->lines;
  }
  out->image.reserve(lines);
  out->confidence.reserve(lines);
  out->boxes.reserve(lines * columns);
  for (const Piece* piece : pieces) {
    out->image.insert(out->image.end(), piece->image.begin(), piece->image.end());
    out->confidence.insert(out->confidence.end(), piece->list.confidence.begin(), piece->list.confidence.end());
    out->boxes.insert(out->boxes.end(), piece->list.boxes.begin(), piece->list.boxes.end());
  }
  out->columns = columns;
  out->status = ReadDetections::kRead;
}

// The memory of a batch is taken in the calling thread, before the workers
// start: what a worker allocates stays with its thread's heap once freed,
// and would add to the peak of the next step instead of being reused.
void read_batch(const std::vector<std::string>& paths, std::size_t first, std::size_t last,
                const std::unordered_map<std::string, std::int64_t>& image_index, unsigned threads,
                std::vector<ReadDetections>* files) {
  const std::size_t count = last - first;
  std::vector<std::string> bytes(count);
  std::vector<char> opened(count, 0);
  std::vector<Piece> pieces;
  std::vector<std::vector<Piece*>> by_file(count);
  // The files on the team at once (a file's buffer is one large block, which
  // goes back to the system when freed, whichever thread took it).
  threads::parallel_for(count, threads, [&](std::size_t i) {
    opened[i] = io::read_regular_file(paths[first + i], &bytes[i]);
  });
  for (std::size_t i = 0; i < count; ++i)
    if (opened[i]) cut(i, bytes[i], &pieces);
  std::vector<std::size_t> piece_lines(pieces.size());
  threads::parallel_for(pieces.size(), threads, [&](std::size_t p) {
    piece_lines[p] = static_cast<std::size_t>(std::count(pieces[p].begin, pieces[p].end, '\n')) + 1;
  });
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    Piece& piece = pieces[p];
    piece.image.reserve(piece_lines[p]);
    piece.list.confidence.reserve(piece_lines[p]);
    piece.list.boxes.reserve(4 * piece_lines[p]);
    by_file[piece.file].push_back(&piece);
  }
  threads::parallel_for(pieces.size(), threads, [&](std::size_t p) { parse(&pieces[p], image_index); });
  for (std::size_t i = 0; i < count; ++i) {
    std::string().swap(bytes[i]);  // every piece of it is parsed
    std::size_t lines = 0, columns = 4;
    for (const Piece* piece : by_file[i]) {
      lines += piece->lines;
      if (piece->lines > 0) columns = piece->list.columns;
    }
    ReadDetections& out = (*files)[first + i];
    out.image.reserve(lines);
    out.confidence.reserve(lines);
    out.boxes.reserve(lines * columns);
  }
  threads::parallel_for(count, threads, [&](std::size_t i) {
    if (!opened[i]) return;
    join(by_file[i], &(*files)[first + i]);
    for (Piece* piece : by_file[i]) {  // joined: one copy of the file at a time
      piece->list = readers::DetectionList();
      std::vector<std::int64_t>().swap(piece->image);
    }
  });
}

}  // namespace

void read_detection_files(const std::vector<std::string>& paths,
                          const std::unordered_map<std::string, std::int64_t>& image_index,
                          unsigned threads, std::vector<ReadDetections>* files) {
  files->assign(paths.size(), ReadDetections());
  // Files are read in batches of about kBatchBytes, each parsed and joined
  // before the next is read, so that the bytes of all of them are never
  // held at once.
  std::vector<std::size_t> sizes(paths.size(), 0);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    struct stat status;
    if (::stat(paths[i].c_str(), &status) == 0) sizes[i] = static_cast<std::size_t>(status.st_size);
  }
  std::size_t total = 0;
  for (std::size_t size : sizes) total += size;
  for (std::size_t first = 0; first < paths.size();) {
    std::size_t last = first, bytes_in_batch = 0;
    while (last < paths.size() && (last == first || bytes_in_batch + sizes[last] <= kBatchBytes))
      bytes_in_batch += sizes[last++];
    read_batch(paths, first, last, image_index, threads, files);
    first = last;
  }
  threads::return_free_memory(total);  // once: each batch reuses what the last one freed
}

}  // namespace readers
}  // namespace detscore
