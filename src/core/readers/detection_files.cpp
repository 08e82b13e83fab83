#include "core/readers/detection_files.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/io/name_index.h"
#include "core/io/regular_files.h"
#include "core/readers/detection_lines.h"
#include "core/threads/memory.h"
#include "core/threads/parallel.h"

namespace detscore {
namespace readers {

namespace {

// Files are read and parsed in pieces of about kPieceBytes, so that one
// large class file does not hold up the others; and in batches of about
// kBatchBytes, each parsed before the next is read, so that the bytes of
// all of them are never held at once (one buffer serves every batch).
constexpr std::size_t kPieceBytes = 256 << 10;
constexpr std::size_t kBatchBytes = std::size_t(32) << 20;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The data set's image names, by place in the list, and each place's index
// (the first place of its name: a name listed twice is that image).
class ListedNames {
 public:
  explicit ListedNames(const std::vector<std::string>& names) : names_(names), index_of_place_(names.size()) {
    index_.reserve(names.size());
    for (std::size_t place = 0; place < names.size(); ++place)
      index_of_place_[place] = static_cast<std::int64_t>(index_.insert(names[place], place));
  }
  // The index of `name`, or -1. The few places from `likely` on are tried
  // before a hash: a detector that finds nothing in an image skips it.
  std::int64_t index_of(std::string_view name, std::size_t likely) const {
    constexpr std::size_t kPlacesTried = 8;
    const std::size_t stop = std::min(names_.size(), likely + kPlacesTried);
    for (std::size_t place = likely; place < stop; ++place)
      if (names_[place] == name) return index_of_place_[place];
    std::size_t place = 0;
    return index_.find(name, &place) ? index_of_place_[place] : -1;
  }

 private:
  const std::vector<std::string>& names_;  // borrowed; outlives this
  std::vector<std::int64_t> index_of_place_;
  NameIndex index_;
};

// One file of a batch.
struct BatchFile {
  std::size_t path = 0;  // its index in the call's paths
  io::OpenedFile file;
  char* bytes = nullptr;  // its size() bytes, in the batch's buffer
  std::size_t columns = 0;
  bool planned = false;  // read whole, and its rows allocated
};

// A piece of a file: the chunk of bytes it reads, and the lines that start
// in that chunk, which it parses into its rows of the file's columns.
struct Piece {
  std::size_t file = 0;  // in the batch
  std::size_t offset = 0, length = 0;  // its chunk of the file (bytes)
  bool read = false;
  const char* begin = nullptr;  // its lines
  const char* end = nullptr;
  bool sure = false;  // every byte of its lines is sure (count_sure_lines)
  std::size_t lines = 0;
  std::size_t first_row = 0;  // of its lines, among the file's rows
  bool parsed = false;
  std::size_t first_unknown = kNone;  // a line of the piece, from 0
  std::string unknown_name;
};

// The start of the first line at or after `offset` of the file's bytes (the
// file's end when no line starts there).
const char* line_start_at(const BatchFile& f, std::size_t offset) {
  const std::size_t size = f.file.size();
  if (offset == 0 || offset >= size) return f.bytes + std::min(offset, size);
  const void* feed = std::memchr(f.bytes + offset - 1, '\n', size - offset + 1);
  return feed != nullptr ? static_cast<const char*>(feed) + 1 : f.bytes + size;
}

// Looks each image name up as the reader meets it, so that no copy of the
// names is made, and writes its index to the piece's rows.
class ImageLookup : public ImageNameSink {
 public:
  ImageLookup(const ListedNames& listed, Piece* piece, std::int64_t* rows)
      : listed_(listed), piece_(piece), rows_(rows) {}
  void take(const char* name, std::size_t size) override {
    // Detection files list an image's lines together, and mostly in the
    // list's order: the last line's name is compared first, then the next
    // listed ones, which spares most lines a hash.
    const std::string_view seen(name, size);
    if (last_ < 0 || seen != last_name_) {
      last_ = listed_.index_of(seen, last_ >= 0 ? static_cast<std::size_t>(last_) + 1 : 0);
      last_name_ = seen;  // a view into the piece's bytes, which outlive this
      if (last_ < 0 && piece_->first_unknown == kNone) {
        piece_->first_unknown = line_;
        piece_->unknown_name.assign(name, size);
      }
    }
    rows_[line_++] = last_;
  }

 private:
  const ListedNames& listed_;
  Piece* piece_;
  std::int64_t* rows_;  // the piece's rows of the file's image column
  std::size_t line_ = 0;
  std::string_view last_name_;
  std::int64_t last_ = -1;  // the image of last_name_, or -1 (unknown: looked up again, and reported once)
};

// Where the pieces of a file have been read and counted: its columns, and
// its rows allocated, with each piece's first row. Not planned where it
// was not read whole, or is not of one width of at least four columns:
// the host reads it.
void plan(BatchFile* f, Piece* pieces, std::size_t count, ReadDetections* out) {
  std::size_t rows = 0;
  for (std::size_t p = 0; p < count; ++p) {
    if (!pieces[p].read || !pieces[p].sure) return;
    pieces[p].first_row = rows;
    rows += pieces[p].lines;
  }
  if (!f->file.ends_at_size()) return;  // it grew: the host reads it as it is now
  f->columns = 4;  // no detections: an empty table of boxes
  if (rows > 0) {
    const std::size_t fields = fields_of_first_line(f->bytes, f->file.size());
    if (fields < 6) return;
    f->columns = fields - 2;
  }
  out->image = columns::UninitializedColumn<std::int64_t>(rows);
  out->confidence = columns::UninitializedColumn<double>(rows);
  out->boxes = columns::UninitializedColumn<double>(rows * f->columns);
  f->planned = true;
}

void parse(const BatchFile& f, const ListedNames& listed, Piece* piece, ReadDetections* out) {
  ImageLookup lookup(listed, piece, out->image.data() + piece->first_row);
  piece->parsed = read_detection_rows(piece->begin, static_cast<std::size_t>(piece->end - piece->begin), f.columns,
                                      &lookup, out->confidence.data() + piece->first_row,
                                      out->boxes.data() + piece->first_row * f.columns);
}

// The file's status from its pieces; the host's reading where any of them
// failed, or the first unknown image's line.
void conclude(const BatchFile& f, const Piece* pieces, std::size_t count, ReadDetections* out) {
  bool parsed = f.planned;
  for (std::size_t p = 0; p < count && parsed; ++p) parsed = pieces[p].parsed;
  if (!parsed) {
    *out = ReadDetections();  // kForHost
    return;
  }
  out->columns = f.columns;
  out->status = ReadDetections::kRead;
  for (std::size_t p = 0; p < count; ++p) {
    if (pieces[p].first_unknown == kNone) continue;
    out->status = ReadDetections::kUnknownImage;
    out->unknown_line = pieces[p].first_row + pieces[p].first_unknown + 1;
    out->unknown_name = pieces[p].unknown_name;
    out->image = {};
    out->confidence = {};
    out->boxes = {};
    return;
  }
}

// The files of one batch, opened: read in chunks on the team into
// `buffer`, their lines counted, their rows allocated, then parsed in place.
void read_batch(std::vector<BatchFile>* opened, const ListedNames& listed, unsigned threads,
                columns::UninitializedColumn<char>* buffer, std::vector<ReadDetections>* files) {
  std::vector<BatchFile>& batch = *opened;
  std::size_t bytes = 0;
  for (const BatchFile& f : batch) bytes += f.file.size();
  if (buffer->size() < bytes) *buffer = columns::UninitializedColumn<char>(bytes);
  std::vector<Piece> pieces;
  std::vector<std::size_t> first_piece(batch.size() + 1, 0);
  std::size_t at = 0;
  for (std::size_t b = 0; b < batch.size(); ++b) {
    BatchFile& f = batch[b];
    f.bytes = buffer->data() + at;
    at += f.file.size();
    first_piece[b] = pieces.size();
    for (std::size_t offset = 0; offset < f.file.size(); offset += kPieceBytes) {
      Piece piece;
      piece.file = b;
      piece.offset = offset;
      piece.length = std::min(kPieceBytes, f.file.size() - offset);
      pieces.push_back(std::move(piece));
    }
  }
  first_piece[batch.size()] = pieces.size();
  // A file's pieces: pieces.data() + first_piece[b], pieces_of(b) of them (none for an empty file).
  auto pieces_of = [&](std::size_t b) { return first_piece[b + 1] - first_piece[b]; };
  auto output_of = [&](std::size_t b) { return &(*files)[batch[b].path]; };
  threads::parallel_steps(
      threads,
      {{pieces.size(),
        [&](std::size_t p) {
          Piece& piece = pieces[p];
          const BatchFile& f = batch[piece.file];
          piece.read = f.file.read_at(piece.offset, f.bytes + piece.offset, piece.length);
        }},
       {pieces.size(),
        [&](std::size_t p) {
          Piece& piece = pieces[p];
          const BatchFile& f = batch[piece.file];
          if (!piece.read) return;
          piece.begin = line_start_at(f, piece.offset);
          piece.end = line_start_at(f, piece.offset + piece.length);
          piece.sure = count_sure_lines(piece.begin, static_cast<std::size_t>(piece.end - piece.begin), &piece.lines);
        }},
       {batch.size(), [&](std::size_t b) { plan(&batch[b], pieces.data() + first_piece[b], pieces_of(b), output_of(b)); }},
       {pieces.size(),
        [&](std::size_t p) {
          Piece& piece = pieces[p];
          if (batch[piece.file].planned) parse(batch[piece.file], listed, &piece, output_of(piece.file));
        }},
       {batch.size(),
        [&](std::size_t b) { conclude(batch[b], pieces.data() + first_piece[b], pieces_of(b), output_of(b)); }}});
}

}  // namespace

void read_detection_files(const std::vector<std::string>& paths, const std::vector<std::string>& image_names,
                          unsigned threads, std::vector<ReadDetections>* files) {
  files->clear();
  files->resize(paths.size());
  const ListedNames listed(image_names);
  // A batch is filled as its files are opened (each once, its size taken
  // then), so that only one batch's files are open at a time.
  columns::UninitializedColumn<char> buffer;  // grown to the largest batch
  std::vector<BatchFile> batch;
  std::size_t total = 0, bytes_in_batch = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    io::OpenedFile opened(paths[i]);
    if (!opened.is_open()) continue;  // for the host
    if (!batch.empty() && bytes_in_batch + opened.size() > kBatchBytes) {
      read_batch(&batch, listed, threads, &buffer, files);
      batch.clear();
      bytes_in_batch = 0;
    }
    BatchFile f;
    f.path = i;
    f.file = std::move(opened);
    bytes_in_batch += f.file.size();
    total += f.file.size();
    batch.push_back(std::move(f));
  }
  if (!batch.empty()) read_batch(&batch, listed, threads, &buffer, files);
  buffer = columns::UninitializedColumn<char>();
  threads::return_free_memory(total);  // once: each batch reuses what the last one freed
}

}  // namespace readers
}  // namespace detscore
