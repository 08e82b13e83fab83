#include "scoring/core/detection_files.h"

#include <cstring>

#include "evaluation/core/detection_file.h"
#include "host/files.h"
#include "scoring/core/parallel.h"

namespace detscore {
namespace scoring {

namespace {

// A file is parsed in pieces of whole lines, so that one large class file
// does not hold up the others.
constexpr std::size_t kPieceBytes = 256 << 10;

struct Piece {
  std::size_t file;
  const char* begin;
  const char* end;
  bool read = false;
  evaluation::DetectionList list;
  std::vector<std::int64_t> image;
  std::size_t first_unknown = static_cast<std::size_t>(-1);  // a line of the piece, from 0
  std::string unknown_name;
  std::size_t lines = 0;
};

template <class T>
void release(std::vector<T>* values) {
  std::vector<T>().swap(*values);
}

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

void parse(Piece* piece, const std::unordered_map<std::string, std::int64_t>& image_index) {
  evaluation::DetectionList& list = piece->list;
  if (!evaluation::read_detections(piece->begin, piece->end - piece->begin, &list) || !list.deferred.empty())
    return;
  piece->image.reserve(list.image_ids.size());
  for (std::size_t line = 0; line < list.image_ids.size(); ++line) {
    const auto found = image_index.find(list.image_ids[line]);
    if (found == image_index.end()) {
      piece->first_unknown = line;
      piece->unknown_name = list.image_ids[line];
      break;
    }
    piece->image.push_back(found->second);
  }
  piece->lines = list.image_ids.size();
  release(&list.image_ids);  // the indices stand for the names now
  piece->read = true;
}

// The pieces of one file, in order, joined; or the file's other status.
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
  for (Piece* piece : pieces) {
    out->image.insert(out->image.end(), piece->image.begin(), piece->image.end());
    out->confidence.insert(out->confidence.end(), piece->list.confidence.begin(), piece->list.confidence.end());
    out->boxes.insert(out->boxes.end(), piece->list.boxes.begin(), piece->list.boxes.end());
    release(&piece->image);  // joined: the piece's copy goes, so the peak stays near one copy
    release(&piece->list.confidence);
    release(&piece->list.boxes);
  }
  out->columns = columns;
  out->status = ReadDetections::kRead;
}

}  // namespace

void read_detection_files(const std::vector<std::string>& paths,
                          const std::unordered_map<std::string, std::int64_t>& image_index,
                          unsigned threads, std::vector<ReadDetections>* files) {
  files->assign(paths.size(), ReadDetections());
  std::vector<std::string> bytes(paths.size());
  std::vector<char> opened(paths.size(), 0);
  std::vector<Piece> pieces;
  std::vector<std::vector<Piece*>> by_file(paths.size());
  auto read = [&](std::size_t i) { opened[i] = host::read_regular_file(paths[i], &bytes[i]); };
  auto parse_piece = [&](std::size_t p) { parse(&pieces[p], image_index); };
  auto join_file = [&](std::size_t i) {
    if (!opened[i]) return;
    std::string().swap(bytes[i]);  // every piece of it is parsed
    join(by_file[i], &(*files)[i]);
    for (Piece* piece : by_file[i]) piece->list = evaluation::DetectionList();
  };
  parallel_for(paths.size(), threads, read);
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (opened[i]) cut(i, bytes[i], &pieces);
  for (Piece& piece : pieces) by_file[piece.file].push_back(&piece);
  parallel_steps(threads, {{pieces.size(), parse_piece}, {paths.size(), join_file}});
}

}  // namespace scoring
}  // namespace detscore
