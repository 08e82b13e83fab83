// The native half of the scoring API, as the module `_scoring` beside the
// classic one. Its functions take and give plain host values (lists of
// bytes and str, byte buffers of int64/int32/uint8/float64), so that the
// Python half decides everything a caller sees. Work that touches no host
// object runs without the host's lock, on native threads.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cache/cache_files.h"
#include "core/cache/freshness.h"
#include "core/cache/listed_objects.h"
#include "core/cache/table_shape.h"
#include "host/boundary.h"
#include "host/buffers.h"
#include "host/dialect.h"
#include "host/keywords.h"
#include "host/numpy_api.h"
#include "host/ops.h"
#include "host/records.h"
#include "host/text.h"
#include "scoring/annotation_cache.h"
#include "scoring/batch.h"
#include "scoring/values.h"
#include "scoring/schema.h"
#include "core/metric/average_precision.h"
#include "core/io/regular_files.h"
#include "core/readers/annotation_files.h"
#include "core/engine/bootstrap.h"
#include "core/engine/class_scoring.h"
#include "core/engine/coco_protocol.h"
#include "core/engine/class_split.h"
#include "core/engine/confusion.h"
#include "core/engine/suspects.h"
#include "core/engine/operating_points.h"
#include "core/readers/coco_json.h"
#include "core/readers/detection_files.h"
#include "core/readers/detection_lines.h"
#include "core/readers/image_list.h"
#include "core/state/process_state.h"
#include "core/engine/ground_truth.h"
#include "core/threads/memory.h"
#include "core/threads/parallel.h"
#include "core/threads/team.h"

namespace detscore {
namespace scoring {

using engine::ApMethod;
using engine::ClassJob;
using engine::ClassResult;
using engine::DetectionsView;
using engine::GroundTruthView;
using engine::ThresholdResult;
using readers::ReadDetections;
using readers::ReadImage;
using readers::ReadObject;
using readers::Reading;
using threads::return_free_memory;

namespace {

constexpr int kBindingLine = 1;

// The record types of what the functions return, made at the load.
struct Records {
  // Each type is built from a public name and a field list of the schema. The make() calls below
  // pass values by position, so a field added or moved in the schema needs the same change in the
  // matching call.
  host::RecordType table{schema::fields("_scoring.Table", schema::kTableFields)};
  host::RecordType refusal{schema::fields("_scoring.Refusal", schema::kRefusalFields)};
  host::RecordType annotations{schema::fields("_scoring.Annotations", schema::kAnnotationsFields)};
  host::RecordType object_texts{schema::fields("_scoring.ObjectTexts", schema::kObjectTextsFields)};
  host::RecordType pair_bests{schema::fields("_scoring.PairBests", schema::kPairBestsFields)};
  host::RecordType suspects{schema::fields("_scoring.Suspects", schema::kSuspectsFields)};
  host::RecordType class_detections{schema::fields("_scoring.ClassDetections", schema::kClassDetectionsFields)};
  host::RecordType detection_file{schema::fields("_scoring.DetectionFile", schema::kDetectionFileFields)};
  host::RecordType host_lines{schema::fields("_scoring.HostLines", schema::kHostLinesFields)};
  host::RecordType verified_table{schema::fields("_scoring.VerifiedTable", schema::kVerifiedTableFields)};
  host::RecordType confidence_curves{schema::fields("_scoring.ConfidenceCurves", schema::kConfidenceCurvesFields)};
  host::RecordType class_result{schema::fields("_scoring.ClassResult", schema::kClassResultFields)};
  host::RecordType box_form{schema::fields("_scoring.BoxForm", schema::kBoxFormFields)};
  host::RecordType error_count{schema::fields("_scoring.ErrorCount", schema::kErrorCountFields)};
  host::RecordType file_status{schema::fields("_scoring.FileStatus", schema::kFileStatusFields)};
  host::RecordType batch{schema::fields("_scoring.Batch", schema::kBatchFields)};
  host::RecordType tolerant_object{schema::fields("_scoring.TolerantObject", schema::kTolerantObjectFields)};
  host::RecordType tolerant_read{schema::fields("_scoring.TolerantRead", schema::kTolerantReadFields)};
  host::RecordType coco_truth{schema::fields("_scoring.CocoTruth", schema::kCocoTruthFields)};
  host::RecordType coco_results{schema::fields("_scoring.CocoResults", schema::kCocoResultsFields)};
  host::RecordType coco_evaluation{schema::fields("_scoring.CocoEvaluation", schema::kCocoEvaluationFields)};
};
// The functions below use this without a null test: export_schema fills it before the module is
// handed to the host, and a load that fails there returns no module.
Records* records = nullptr;  // made once, at the first load; lives as long as the process

// ---- host values in and out --------------------------------------------

// ---- the functions -------------------------------------------------------

// read_annotation_files(paths, tolerant, threads) -> Annotations(table, refused)
// paths: bytes, each path followed by a NUL (so for all the calls here).
// refused: a list of Refusal(index, message or None).
host::Ref read_annotation_files(PyObject* args, PyObject* kwargs) {
  // Arguments are turned into native values first, as no host object may be touched once the lock
  // is released. The results go back to host objects after the lock is held again.
  const host::Keywords given(args, kwargs, "read_annotation_files", schema::kReadAnnotationFilesArguments);
  const std::vector<std::string> paths = paths_of(given["paths"]);
  const Reading rules = host::truth(given["tolerant"]) ? Reading::kTolerant : Reading::kStrict;
  const unsigned threads = thread_count(given["threads"]);
  std::vector<ReadImage> images;
  bool finished;
  {
    // The reader is given a callback that tells it whether a signal handler has raised, which lets
    // a long read end early with false instead of holding the error back until the last file.
    host::WithoutLock unlocked;
    finished = readers::read_annotation_files(paths, rules, threads, &images,
                                              [&] { return unlocked.signal_raised(); });
  }
  if (!finished) host::fail();  // a signal handler raised: its error is set
  cache::FlatObjects flat;
  host::Ref refused = host::new_list();
  std::vector<double> sizes;
  // Two numbers per image, refused ones included, so image i has its width at 2 * i and its height
  // at 2 * i + 1. For the third path these are entries 4 and 5.
  sizes.reserve(2 * images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const ReadImage& image = images[i];
    sizes.push_back(image.width);
    sizes.push_back(image.height);
    // A refused image adds no objects but keeps its index, so the positions of the images after it
    // do not shift. An empty refusal text becomes None in place of a message.
    if (!image.read) {
      host::Ref index = host::new_int(static_cast<long>(i));
      host::Ref message = image.refusal.empty() ? host::Ref::none()
                                                : host::new_str(image.refusal.data(), image.refusal.size());
      host::Ref entry = records->refusal.make({index, message});
      host::append(refused, entry);
      continue;
    }
    for (const ReadObject& o : image.objects)
      flat.add(static_cast<std::int64_t>(i), o.has_name, o.name, o.difficult, o.box);
  }
  // The objects were added image by image in path order, so the table's image column is grouped
  // and ascending, the order that truth_view later demands of its ground truth.
  host::Ref table = table_of(flat, records->table);
  host::Ref dimensions = bytes_of(sizes);
  return records->annotations.make({table, refused, dimensions});
}

// read_object_texts(paths, names, threads) -> ObjectTexts(counts, values):
// the texts of named elements of every object, for slices by them.
host::Ref read_object_texts(PyObject* args, PyObject* kwargs) {
  // The native reader gives texts per file and object; the loops below turn them round into one
  // list per name, each running over the objects of all files in path order. The counts let the
  // caller cut such a list back into files.
  const host::Keywords given(args, kwargs, "read_object_texts", schema::kReadObjectTextsArguments);
  const std::vector<std::string> paths = paths_of(given["paths"]);
  const std::vector<std::string> names = texts_of(given["names"]);
  const unsigned threads = thread_count(given["threads"]);
  std::vector<readers::ObjectTexts> files;
  bool finished;
  {
    host::WithoutLock unlocked;
    finished = readers::read_object_texts(paths, names, threads, &files, [&] { return unlocked.signal_raised(); });
  }
  if (!finished) host::fail();  // a signal handler raised: its error is set
  std::vector<std::int64_t> counts;
  counts.reserve(files.size());
  // A file that was not read is marked -1, which keeps it apart from one that was read and holds
  // no objects, marked 0.
  for (const readers::ObjectTexts& file : files)
    counts.push_back(file.read ? static_cast<std::int64_t>(file.objects) : -1);
  host::Ref values = host::new_list();
  for (std::size_t j = 0; j < names.size(); ++j) {
    host::Ref column = host::new_list();
    for (const readers::ObjectTexts& file : files)
      for (std::size_t k = 0; k < file.objects; ++k) {
        // A file's texts lie object by object, with one slot per name in each. With two names, the
        // second name (j = 1) of object k = 3 is at 3 * 2 + 1 = 7.
        const readers::Text& text = file.texts[k * names.size() + j];
        // An absent element gives None, while an element that is present with an empty text gives
        // an empty str.
        host::Ref value = text.present ? host::new_str(text.utf8.data(), text.utf8.size()) : host::Ref::none();
        host::append(column, value);
      }
    host::append(values, column);
  }
  host::Ref count_bytes = bytes_of(counts);
  return records->object_texts.make({count_bytes, values});
}

// file_status(file, now_ns) -> FileStatus(identity, settled): one stat of
// `file` (bytes: a path, followed through symlinks; or an int: an open
// descriptor). OSError as the host's os.stat raises it; ValueError for a
// NUL in the path. `now_ns`: the clock the settled rule is taken at.
host::Ref file_status(PyObject* args, PyObject* kwargs) {
  // One stat call supplies both the identity and the settled answer, so the two describe the same
  // state of the file even if it changes right afterwards.
  const host::Keywords given(args, kwargs, "file_status", schema::kFileStatusArguments);
  const std::int64_t now_ns = host::as_long(given["now_ns"]);  // a C long is 64 bits on the platforms built for
  struct stat status;
  std::string path;
  int failed;
  long descriptor;
  // Only an exact int is taken as a descriptor. Any other object has to give a byte buffer holding
  // a path.
  if (host::small_int(given["file"], &descriptor)) {
    // For a descriptor this text serves only as the file name in the error below.
    path = std::to_string(descriptor);
    failed = ::fstat(static_cast<int>(descriptor), &status);
  } else {
    host::BufferView view(given["file"]);
    path.assign(view.data(), view.size());
    // The system call stops at the first NUL, so a path with one inside would otherwise name a
    // different, shorter path.
    if (path.find('\0') != std::string::npos) host::raise_value_error("embedded null byte");
    failed = ::stat(path.c_str(), &status);
  }
  // errno is used directly after the failed call, before another call can overwrite it.
  if (failed != 0) host::raise_os_error(errno, path);
  const cache::FileIdentity identity = cache::identity_of(status);
  // Device, inode, size, modification time and change time, in that fixed order. A caller that
  // compares two such tuples depends on it.
  host::Ref fields = host::new_tuple({host::new_int(identity.device), host::new_int(identity.inode),
                                      host::new_int(identity.size), host::new_int(identity.mtime_ns),
                                      host::new_int(identity.ctime_ns)});
  return records->file_status.make({fields, host::new_bool(cache::is_settled(identity, now_ns))});
}

// read_image_list(path) -> the names of the image list file (str, each line
// stripped), or None where the host's own reading decides: a file that is
// not a regular one, cannot be read, or holds a byte whose reading differs
// between the hosts' text modes.
host::Ref read_image_list(PyObject* args) {
  PyObject* path_arg;
  host::unpack(args, "read_image_list", {&path_arg});
  // Asked before the file is touched: where the host's text mode might not keep ASCII bytes as
  // they are, the native reading could differ from the host's, so the host reads.
  if (!host::text_reading_keeps_ascii()) return host::Ref::none();
  std::string path;
  {
    // The path is copied within this block, so the host's buffer is released before the lock is
    // given up.
    host::BufferView view(path_arg);
    path.assign(view.data(), view.size());
  }
  std::vector<std::string> names;
  bool read;
  {
    host::WithoutLock unlocked;
    std::string bytes;
    // The list is parsed only when the whole file was read. Both failures end in the same None,
    // with no error set, since the host's own reading then reports what is wrong.
    read = io::read_regular_file(path, &bytes) && readers::read_image_list(bytes.data(), bytes.size(), &names);
  }
  if (!read) return host::Ref::none();
  return host::new_ascii_str_list(names);  // read_image_list takes ASCII bytes only
}

// read_detection_files(paths, image_ids, threads) -> per path a DetectionFile
host::Ref read_detection_files(PyObject* args, PyObject* kwargs) {
  // The paths and ids are copied to native strings before the lock is dropped. This pass takes no
  // signal callback, so it always runs to its end.
  const host::Keywords given(args, kwargs, "read_detection_files", schema::kReadDetectionFilesArguments);
  const std::vector<std::string> paths = paths_of(given["paths"]);
  const std::vector<std::string> ids = texts_of(given["image_ids"]);
  const unsigned threads = thread_count(given["threads"]);
  std::vector<ReadDetections> files;
  {
    host::WithoutLock unlocked;
    readers::read_detection_files(paths, ids, threads, &files);
  }
  host::Ref out = host::new_list();
  for (ReadDetections& f : files) {
    host::Ref status = host::new_int(static_cast<long long>(f.status));
    // All fields start as None and the status decides which are filled: a read file has its
    // columns and their width, an unknown image has the line and the name, and any other status
    // leaves the record with the status alone.
    host::Ref image = host::Ref::none(), confidence = host::Ref::none(), boxes = host::Ref::none();
    host::Ref columns = host::Ref::none(), line = host::Ref::none(), name = host::Ref::none();
    if (f.status == ReadDetections::kRead) {
      // The columns are moved into column_of, so f's vectors must not be read after this point.
      image = column_of(std::move(f.image));
      confidence = column_of(std::move(f.confidence));
      boxes = column_of(std::move(f.boxes));
      columns = host::new_int(static_cast<long long>(f.columns));
    } else if (f.status == ReadDetections::kUnknownImage) {
      line = host::new_int(static_cast<long long>(f.unknown_line));
      name = host::new_str(f.unknown_name.data(), f.unknown_name.size());
    }
    f = ReadDetections();  // where the host got copies: one file's worth of both at a time
    host::Ref entry = records->detection_file.make({status, image, confidence, boxes, columns, line, name});
    host::append(out, entry);
  }
  return out;
}

// What read_host_lines finds: the lines read, or the first in doubt.
enum HostLinesStatus { kLinesRead, kOneField, kBadNumber, kTooNarrow, kOtherWidth, kUnlisted };

// The lines of read_host_lines, each checked in the order the host's own
// reading of a line checks it: its fields, each number (the confidence,
// then the box fields), the line's width, then its image.
class HostLineReader : public readers::LineVisitor {
 public:
  // The dict is borrowed, not owned: the reader must not outlive the call whose argument it is.
  HostLineReader(PyObject* index, bool skip_unlisted) : index_(index), skip_unlisted_(skip_unlisted) {}

  // A line with a single field ends the reading, as it has a name but no confidence.
  void one_field(std::size_t line) override { stop(kOneField, line); }
  // Only keeps the name. The lookup waits for end_line because a bad number or a wrong width on
  // the same line has to be reported before an unlisted image.
  bool name(std::size_t, const char* begin, const char* end) override {
    name_ = host::new_str(begin, static_cast<std::size_t>(end - begin));
    row_boxes_.clear();
    return true;
  }
  // Field 0 is the name, field 1 the confidence and the rest are box fields. For a field that is
  // not a plain decimal, the value passed in is replaced by what the host's float() gives before
  // it is stored.
  bool value(std::size_t line, std::size_t field, bool plain, double value, const char* begin,
             const char* end) override {
    if (!plain && !host_float(begin, end, &value)) return stop(kBadNumber, line);
    if (field == 1)
      confidence_ = value;
    else
      row_boxes_.push_back(value);
    return true;
  }
  // Nothing reaches the result columns before both checks and the lookup have passed, so image,
  // confidence and boxes always describe the same lines.
  bool end_line(std::size_t line, std::size_t fields) override {
    // The name and the confidence are not box fields: a line of six fields, such as `a 0.9 10 20
    // 30 40`, has four.
    box_fields_ = fields - 2;
    // The first line sets the width for all lines and needs at least four box fields; later lines
    // must match it exactly. The width is tested before the image, so a line that is going to be
    // skipped as unlisted still has to fit, and the first one still sets the width.
    if (line == 0) {
      first_box_fields_ = box_fields_;
      if (box_fields_ < 4) return stop(kTooNarrow, line);
    } else if (box_fields_ != first_box_fields_) {
      return stop(kOtherWidth, line);
    }
    const host::Ref at = host::dict_get(index_, name_);
    // With skip_unlisted_ this returns true, and the reading goes on without adding the line.
    // Otherwise stop() records the status and gives false.
    if (!at) return skip_unlisted_ || stop(kUnlisted, line);
    image.push_back(host::as_long(at));
    confidence.push_back(confidence_);
    boxes.insert(boxes.end(), row_boxes_.begin(), row_boxes_.end());
    return true;
  }

  // These fields are read by read_host_lines once the visit is over. The columns may hold earlier
  // lines even when the status names a doubt, and are handed out only for kLinesRead.
  HostLinesStatus status = kLinesRead;
  std::size_t line = 0;  // the line in doubt, from 0
  std::size_t box_fields_ = 0, first_box_fields_ = 0;
  host::Ref name_, number_error;
  std::vector<std::int64_t> image;
  std::vector<double> confidence, boxes;

 private:
  // The host's float() of a field: false, with its message kept, where it
  // says the text is no number (any other error is passed on).
  bool host_float(const char* begin, const char* end, double* value) {
    // The text goes through the host's own float(), so which odd spellings count as numbers, and
    // how the error is worded, is up to the running host.
    host::Ref text = host::new_str(begin, static_cast<std::size_t>(end - begin));
    host::Ref number = host::Ref::steal_maybe(PyNumber_Float(text.get()));
    if (number) {
      *value = PyFloat_AS_DOUBLE(number.get());
      return true;
    }
    // Only a ValueError says that the text is no number. An interrupt or a lack of memory must
    // reach the caller as it is, not as a bad line.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) host::fail();
    number_error = host::take_exception_text();
    return false;
  }
  // Always false, so a visitor method can record the doubt and end the visit with one return
  // statement.
  bool stop(HostLinesStatus found, std::size_t at) {
    status = found;
    line = at;
    return false;
  }

  PyObject* index_;
  bool skip_unlisted_;
  double confidence_ = 0.0;
  std::vector<double> row_boxes_;
};

// The visit works on host objects and so keeps the lock. It is given this function to let a
// pending interrupt be noticed in a long text.
void poll_host_interrupts() { host::check_interrupts(); }

// read_host_lines(**schema::kReadHostLinesArguments) -> HostLines: the one
// line reader's rules (fields at single spaces, plain decimals natively and
// any other field by the host's float(), one width, listed images) over
// lines that the host's text reading gave and stripped.
host::Ref read_host_lines(PyObject* args, PyObject* kwargs) {
  // The host has already decoded and split the text, so this path takes str lines rather than a
  // file. It answers with a status where the input is in doubt and raises only for arguments of
  // the wrong type.
  const host::Keywords given(args, kwargs, "read_host_lines", schema::kReadHostLinesArguments);
  PyObject* index = given["index"];
  if (!PyDict_CheckExact(index)) host::raise_type_error("index: a dict");
  std::string text;
  // The lines are joined into one text with a newline after each, the last included, so the
  // visitor's line number equals the position in the caller's list.
  host::for_each(given["lines"], [&](const host::Ref& line) {
    const char* data;
    Py_ssize_t size;
    if (!host::is_str(line) || !host::str_view(line, &data, &size)) host::raise_type_error("lines: a list of str");
    text.append(data, static_cast<std::size_t>(size));
    text.push_back('\n');
  });
  HostLineReader reader(index, host::truth(given["skip_unlisted"]));
  // The reader is both the callback and the store of the result; its status says whether the visit
  // got to the end.
  readers::visit_lines(text.data(), text.size(), &reader, poll_host_interrupts);
  auto none = [] { return host::Ref::none(); };
  auto count = [](std::size_t n) { return host::new_int(static_cast<long long>(n)); };
  // Two flags pick the filled fields. The columns come only with a full reading, the line number
  // only with a doubt, and the two widths only where the width itself is the doubt.
  const bool read = reader.status == kLinesRead;
  const bool width = reader.status == kTooNarrow || reader.status == kOtherWidth;
  return records->host_lines.make(
      {host::new_int(reader.status), read ? column_from(reader.image) : none(),
       read ? column_from(reader.confidence) : none(), read ? column_from(reader.boxes) : none(),
       read ? count(reader.image.empty() ? 4 : reader.first_box_fields_) : none(),
       read ? none() : count(reader.line + 1), width ? count(reader.box_fields_) : none(),
       width ? count(reader.first_box_fields_) : none(),
       reader.status == kBadNumber ? std::move(reader.number_error) : none(),
       reader.status == kUnlisted ? std::move(reader.name_) : none()});
}

// The ground truth that the Python half hands over: (image_count,
// listed_times, object_image, object_class, difficult, boxes), the arrays
// as buffers. The views borrow from `buffers`, which keeps them alive.
GroundTruthView truth_view(PyObject* truth_arg, std::vector<std::unique_ptr<host::BufferView>>* buffers) {
  // The pointers in the view are only good while `buffers` lives, so callers declare `buffers`
  // first and keep it until the engine is done. Each BufferView sits behind a unique_ptr and so
  // stays in place when the vector grows.
  GroundTruthView truth;
  // Needed first, since listed_times has one entry per image and the object images are checked
  // against it.
  truth.image_count = host::as_size(host::field(truth_arg, "image_count"));
  truth.listed_times =
      typed<std::int64_t>(held_field(buffers, truth_arg, "listed_times"), truth.image_count, "listed_times");
  const host::BufferView& classes = held_field(buffers, truth_arg, "object_class");
  // The class column sets the number of objects at four bytes each: 40 bytes are 10 objects. The
  // other columns are then asked for with that count, the boxes with four times as many numbers.
  truth.object_count = classes.size() / sizeof(std::int32_t);
  truth.object_class = typed<std::int32_t>(classes, truth.object_count, "object_class");
  truth.object_image =
      typed<std::int64_t>(held_field(buffers, truth_arg, "object_image"), truth.object_count, "object_image");
  truth.difficult = typed<std::uint8_t>(held_field(buffers, truth_arg, "difficult"), truth.object_count, "difficult");
  truth.boxes = typed<double>(held_field(buffers, truth_arg, "boxes"), 4 * truth.object_count, "boxes");
  // Images must be in range and must not go down: 0, 0, 2 is taken, 0, 2, 1 is refused. Each
  // image's objects therefore form one unbroken run.
  for (std::size_t o = 0; o < truth.object_count; ++o) {
    const std::int64_t image = truth.object_image[o];
    if (image < 0 || static_cast<std::size_t>(image) >= truth.image_count || (o > 0 && image < truth.object_image[o - 1]))
      host::raise_value_error("object_image: not grouped by image in list order");
  }
  return truth;
}

// One class's job: (class_id, count, image, boxes, columns, order), with
// its outcomes' bytearray (levels rows of packed_row_bytes(count)) made here, in `outcomes`.
ClassJob class_job(PyObject* job, const GroundTruthView& truth, std::size_t levels,
                   std::vector<std::unique_ptr<host::BufferView>>* buffers, std::vector<host::Ref>* outcomes) {
  // Called with the lock held, as it reads host fields and allocates the bytearray that the engine
  // fills later without the lock.
  ClassJob j;
  j.class_id = static_cast<std::int32_t>(host::as_long(host::field(job, "class_id")));
  DetectionsView& d = j.detections;
  d.count = host::as_size(host::field(job, "count"));
  // Tested before the count is used in any product or allocation below.
  if (d.count > engine::kMostDetectionsOfAClass) host::raise_value_error("count: more detections than a class may have");
  d.columns = host::as_size(host::field(job, "columns"));
  // A row may be wider than the four corners, so the boxes buffer is asked for with count *
  // columns numbers: 100 rows of 5 columns are 500.
  if (d.columns < 4) host::raise_value_error("columns: at least 4");
  d.image = typed<std::int64_t>(held_field(buffers, job, "image"), d.count, "image");
  d.boxes = typed<double>(held_field(buffers, job, "boxes"), d.count * d.columns, "detection boxes");
  d.order = typed<std::int64_t>(held_field(buffers, job, "order"), d.count, "order");
  // Optional: with None the pointer keeps its default, and results_of uses it to decide whether a
  // box form is reported.
  const host::Ref confidence = host::field(job, "confidence");
  if (confidence.get() != Py_None) d.confidence = typed<double>(held_view(buffers, confidence.get()), d.count, "confidence");
  // Every rank and every detection's image in range, each column read in
  // sequence (the images in rank order would be a cache miss each).
  for (std::size_t r = 0; r < d.count; ++r)
    if (d.order[r] < 0 || static_cast<std::size_t>(d.order[r]) >= d.count || d.image[r] < 0 ||
        static_cast<std::size_t>(d.image[r]) >= truth.image_count)
      host::raise_value_error("order or image: out of range");
  // The zero-argument data pointer asks for size alone. The engine writes through the raw pointer
  // taken next; it stays valid when the vector grows, because only the Ref is moved and the
  // bytearray it owns is not.
  outcomes->push_back(host::new_bytearray(nullptr, levels * engine::packed_row_bytes(d.count)));
  j.outcomes = host::bytearray_bytes(outcomes->back());
  return j;
}

// Per threshold and type an ErrorCount.
host::Ref error_counts_of(const std::vector<engine::TypeSummary>& errors) {
  // The list is flat and in the engine's order, so a caller finds an entry by its position over
  // thresholds and types.
  host::Ref out = host::new_list();
  for (const engine::TypeSummary& e : errors) {
    const host::Ref count = host::new_int(e.count);
    const host::Ref in_first_npos = host::new_int(e.count_in_first_npos);
    const host::Ref dap = host::new_float(e.dap);
    host::Ref entry = records->error_count.make({count, in_first_npos, dap});
    host::append(out, entry);
  }
  return out;
}

// The errors of one class with diagnosis; None without.
host::Ref errors_of(const ClassJob& job) {
  // The pointer to the type buffer doubles as the sign that this job ran with diagnosis; score
  // sets it only then.
  if (job.error_types == nullptr) return host::Ref::none();
  return error_counts_of(job.result.errors);
}

// A BoxForm record: see engine/box_form.h.
host::Ref box_form_record(const engine::BoxForm& form) {
  // Shared by box_form and the per-class results, so both give the same fields in the same order.
  host::Ref within_one = host::new_int(static_cast<long long>(form.within_one));
  host::Ref largest = host::new_float(form.largest);
  host::Ref reversed = host::new_int(static_cast<long long>(form.reversed));
  return records->box_form.make({within_one, largest, reversed});
}

// Per job a ClassResult: aps per view and threshold a float, or None.

host::Ref results_of(const std::vector<ClassJob>& jobs, std::vector<host::Ref>* outcomes,
                     std::vector<host::Ref>* error_types) {
  // One record per job, in job order. outcomes[k] and error_types[k] belong to jobs[k] because
  // score pushed them in the same step.
  host::Ref out = host::new_list();
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    host::Ref npos = host::new_list();
    for (long long n : jobs[k].result.npos) {
      host::Ref count = host::new_int(n);
      host::append(npos, count);
    }
    host::Ref aps = host::new_list();
    host::Ref recalls = host::new_list();
    // Each threshold adds one entry to both lists, so they stay in step. An AP that does not exist
    // is None, while the recall is a float in every case.
    for (const ThresholdResult& t : jobs[k].result.by_threshold) {
      host::Ref ap = t.has_ap ? host::new_float(t.ap) : host::Ref::none();
      host::append(aps, ap);
      host::Ref recall = host::new_float(t.recall);
      host::append(recalls, recall);
    }
    host::Ref errors = errors_of(jobs[k]);
    // A named Ref, since the Borrowed made on the next line must not outlive the object it points
    // at.
    const host::Ref none = host::Ref::none();
    // Without diagnosis error_types is empty, so it is indexed only after the job's own pointer
    // has shown that an entry exists.
    const host::Borrowed types = jobs[k].error_types != nullptr ? host::Borrowed((*error_types)[k]) : host::Borrowed(none);
    const host::Ref tied = host::new_bool(jobs[k].result.tied);
    const host::Ref repeated = host::new_int(static_cast<long long>(jobs[k].result.repeated));
    const host::Ref form =
        jobs[k].detections.confidence != nullptr ? box_form_record(jobs[k].result.box_form) : host::Ref::none();
    // The bytearray the engine wrote into is handed over as it is, with no copy of the outcomes.
    host::Ref entry =
        records->class_result.make({npos, (*outcomes)[k], aps, recalls, types, errors, tied, repeated, form});
    host::append(out, entry);
  }
  return out;
}

// The views: area ranges (each None for every area, or (lo, hi)) and caps
// (each None, or a count of detections kept per image).
engine::Views views_of(PyObject* areas_arg, PyObject* caps_arg) {
  // Area ranges and caps are kept as two separate lists; views.count(), which the callers size
  // their outcome rows by, is taken from both.
  engine::Views views;
  host::for_each(areas_arg, [&](const host::Ref& range) {
    if (range.get() == Py_None) {
      // The flag marks a range without limits, and the two zeros beside it are only placeholders.
      views.areas.push_back(engine::AreaRange{true, 0.0, 0.0});
      return;
    }
    PyObject *lo, *hi;
    // The two items are borrowed from the range object, which the loop's Ref keeps alive until
    // both are converted.
    host::unpack(range.get(), "area range", {&lo, &hi});
    views.areas.push_back(engine::AreaRange{false, host::as_double(lo), host::as_double(hi)});
  });
  host::for_each(caps_arg, [&](const host::Ref& cap) {
    // No cap is stored as -1, which no real count can be: the list None, 100 becomes -1, 100.
    views.caps.push_back(cap.get() == Py_None ? -1 : static_cast<long long>(host::as_size(cap.get())));
  });
  // An empty list of either kind would leave no view to score, so it is an error rather than an
  // empty result.
  if (views.areas.empty() || views.caps.empty()) host::raise_value_error("areas and caps: at least one each");
  return views;
}

// The AP rule of a call: `method`, an index of AP_METHODS; `recall_points`,
// None or a float64 buffer of points in [0, 1] (the 101-point method's).
engine::ApRule ap_rule_of(PyObject* method_arg, PyObject* points_arg) {
  // Used by both score and bootstrap, so the two refuse the same combinations of method and
  // points.
  const long method = host::as_long(method_arg);
  // The bound comes from the length of the schema's name table. The index is then cast straight to
  // ApMethod, so the enum has to keep the order of that table.
  if (method < 0 || method >= static_cast<long>(sizeof(schema::kApMethods) / sizeof(*schema::kApMethods)))
    host::raise_value_error("method: an index of AP_METHODS");
  engine::ApRule rule{static_cast<ApMethod>(method), {}};
  if (points_arg != Py_None) {
    // Points given for a method that does not use them are refused rather than ignored.
    if (rule.method != ApMethod::kHundredOnePoint && rule.method != ApMethod::kCoco)
      host::raise_value_error("recall_points: for the 101-point and COCO methods only");
    host::BufferView view(points_arg);
    const double* points = typed<double>(view, view.size() / sizeof(double), "recall_points");
    // Copied out because the view ends with this block while the rule lives on in the caller.
    rule.recall_points.assign(points, points + view.size() / sizeof(double));
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    for (double r : rule.recall_points)
      if (!(r >= 0.0 && r <= 1.0)) host::raise_value_error("recall_points: each in [0, 1]");
    if (rule.recall_points.empty()) host::raise_value_error("recall_points: at least one");
  }
  // Only the COCO method insists on points. For the 101-point method None is allowed and leaves
  // the list empty for the engine to deal with.
  if (rule.method == ApMethod::kCoco && rule.recall_points.empty())
    host::raise_value_error("recall_points: the COCO method's are given");
  return rule;
}

// score(**schema::kScoreArguments) -> per job a ClassResult. method: an
// index of AP_METHODS; background: None, or the background threshold of a
// diagnosis.
host::Ref score(PyObject* args, PyObject* kwargs) {
  // Everything the engine needs is gathered under the lock: views into the caller's buffers,
  // copies of the small lists, and output bytearrays allocated up front. The engine then only
  // reads and writes raw memory.
  const host::Keywords given(args, kwargs, "score", schema::kScoreArguments);
  // Declared before the views and jobs that point into it, so it is destroyed after them.
  std::vector<std::unique_ptr<host::BufferView>> buffers;  // every view below borrows from these
  const GroundTruthView truth = truth_view(given["truth"], &buffers);
  std::vector<double> thresholds;
  host::for_each(given["thresholds"], [&](const host::Ref& t) { thresholds.push_back(host::as_double(t)); });
  const engine::ApRule rule = ap_rule_of(given["method"], given["recall_points"]);
  const std::size_t sum_block = host::as_size(given["sum_block"]);
  const unsigned threads = thread_count(given["threads"]);
  const engine::Views views = views_of(given["areas"], given["caps"]);
  std::vector<host::Ref> outcomes;  // per job, written by the native pass
  std::vector<ClassJob> jobs;
  engine::DiagnosisSettings diagnosis;
  // The same argument switches the diagnosis on and gives its threshold; None leaves it off, and
  // no error type buffers are made.
  if (given["background"] != Py_None) {
    diagnosis.enabled = true;
    diagnosis.background = host::as_double(given["background"]);
  }
  std::vector<host::Ref> error_types;  // per job with diagnosis, written by the native pass
  host::for_each(given["jobs"], [&](const host::Ref& job) {
    // A level is one view at one threshold: 2 views and 10 thresholds give each job 20 rows of
    // outcomes.
    jobs.push_back(class_job(job.get(), truth, views.count() * thresholds.size(), &buffers, &outcomes));
    if (diagnosis.enabled) {
      // One byte per threshold and detection, with no factor for the views: 10 thresholds and 500
      // detections take 5000 bytes. This follows the class_job call because it needs the count
      // read there.
      error_types.push_back(host::new_bytearray(nullptr, thresholds.size() * jobs.back().detections.count));
      jobs.back().error_types = host::bytearray_bytes(error_types.back());
    }
  });
  bool finished;
  {
    host::WithoutLock unlocked;
    // The engine fills the bytearrays through the pointers in `jobs` and puts the figures into
    // each job's result, so `jobs`, `outcomes` and `error_types` must stay untouched until it
    // returns.
    finished = engine::score_classes(truth, thresholds, views, rule, sum_block, threads,
                                     &jobs, diagnosis, [&] { return unlocked.signal_raised(); });
    std::size_t detections = 0;
    for (const ClassJob& j : jobs) detections += j.detections.count;
    // An estimate of the bytes the pass has used and freed. With 1000 detections and 20 levels it
    // is 1000 * (20 / 4 + 12) = 17000. The division is on whole numbers, so fewer than 4 levels
    // add nothing.
    return_free_memory(detections * (views.count() * thresholds.size() / 4 + 12));  // outcomes and overlaps
  }
  if (!finished) host::fail();  // a signal handler raised: its error is set
  // Reached only after a finished pass. An interrupted one has raised above, and the partly
  // written bytearrays were released with it.
  return results_of(jobs, &outcomes, &error_types);
}

// One class of the bootstrap's or the removal's (kBootstrapClassFields),
// its outcomes `levels` rows of its count; the views held in `buffers`.
engine::BootstrapClass bootstrap_class_of(std::vector<std::unique_ptr<host::BufferView>>* buffers, PyObject* entry,
                                          std::size_t levels, std::size_t image_count) {
  // Unlike the packed rows that score writes, the outcomes here are one byte each, so `levels`
  // rows take levels * count bytes.
  engine::BootstrapClass c;
  c.count = host::as_size(host::field(entry, "count"));
  c.outcomes = typed<std::uint8_t>(held_field(buffers, entry, "outcomes"), levels * c.count, "outcomes");
  c.image = typed<std::int64_t>(held_field(buffers, entry, "image"), c.count, "image");
  // One number per image, not per detection, so it is sized by image_count.
  c.counted = typed<std::int64_t>(held_field(buffers, entry, "counted"), image_count, "counted");
  // Checked here once, as the engine runs without the lock and uses these values as positions
  // among the images.
  for (std::size_t r = 0; r < c.count; ++r)
    if (c.image[r] < 0 || static_cast<std::size_t>(c.image[r]) >= image_count) host::raise_value_error("image: out of range");
  return c;
}

// bootstrap(classes, image_count, thresholds, method, sum_block, samples,
// seed, weights, threads) -> bytearray of float64, samples x classes x
// thresholds: each class's AP in each bootstrap sample. classes: per class
// (count, outcomes, image, counted) as engine::BootstrapClass; weights:
// None (drawn from seed) or int32, samples x image_count.
host::Ref bootstrap(PyObject* args, PyObject* kwargs) {
  // One call serves all classes, samples and thresholds, and its whole output is one flat array
  // allocated before the engine starts.
  const host::Keywords given(args, kwargs, "bootstrap", schema::kBootstrapArguments);
  std::vector<std::unique_ptr<host::BufferView>> buffers;  // every view below borrows from these
  const std::size_t image_count = host::as_size(given["image_count"]), levels = host::as_size(given["thresholds"]);
  const engine::ApRule rule = ap_rule_of(given["method"], given["recall_points"]);
  const std::size_t samples = host::as_size(given["samples"]);
  std::vector<engine::BootstrapClass> classes;
  // Each entry is checked and turned into pointers under the lock; the class objects' own memory
  // is not copied.
  host::for_each(given["classes"], [&](const host::Ref& entry) {
    classes.push_back(bootstrap_class_of(&buffers, entry.get(), levels, image_count));
  });
  // Left null when the caller gives no weights, which tells the engine to draw them from the seed.
  // Given weights need one number per sample and image: 1000 samples of 500 images are 500000.
  const std::int32_t* weights = nullptr;
  if (given["weights"] != Py_None) weights = typed<std::int32_t>(held_view(&buffers, given["weights"]), samples * image_count, "weights");
  const std::uint64_t seed = static_cast<std::uint64_t>(host::as_size(given["seed"]));
  const std::size_t sum_block = host::as_size(given["sum_block"]);
  const unsigned threads = thread_count(given["threads"]);
  // Sample by class by threshold, eight bytes each: 1000 samples, 20 classes and 1 threshold take
  // 160000 bytes. `out` owns the memory that `ap` points into and must outlive the pass.
  host::Ref out = host::new_bytearray(nullptr, samples * classes.size() * levels * sizeof(double));
  double* ap = reinterpret_cast<double*>(host::bytearray_bytes(out));
  bool finished;
  {
    host::WithoutLock unlocked;
    finished = engine::bootstrap_ap(classes, image_count, levels, rule, sum_block, samples,
                                    seed, weights, threads, ap, [&] { return unlocked.signal_raised(); });
  }
  if (!finished) host::fail();  // a signal handler raised: its error is set
  return out;
}

// area_ap_without_each(**schema::kWithoutEachArguments) -> per class a
// bytearray of float64: its area AP without each image taken out (see
// engine::area_ap_without_each), every class on one team.
host::Ref area_ap_without_each(PyObject* args, PyObject* kwargs) {
  // Takes two parallel lists, the classes and the images to remove from each, and pairs them by
  // position.
  const host::Keywords given(args, kwargs, "area_ap_without_each", schema::kWithoutEachArguments);
  std::vector<std::unique_ptr<host::BufferView>> buffers;  // every view below borrows from these
  const std::size_t image_count = host::as_size(given["image_count"]);
  std::vector<engine::BootstrapClass> classes;
  host::for_each(given["jobs"], [&](const host::Ref& entry) {
    // One level only, so each class brings a single row of outcomes. All classes are added before
    // any address is taken: the jobs below keep pointers to the elements, and a growing vector
    // would move them.
    classes.push_back(bootstrap_class_of(&buffers, entry.get(), 1, image_count));
  });
  std::vector<engine::WithoutEach> jobs;
  host::Ref out = host::new_list();
  host::for_each(given["removed"], [&](const host::Ref& images) {
    // The number of jobs so far is the position in `removed`. It is tested before classes[k] is
    // used, so an extra array raises instead of reading past the end.
    const std::size_t k = jobs.size();
    if (k >= classes.size()) host::raise_value_error("removed: one array per job");
    const host::BufferView& view = held_view(&buffers, images.get());
    const std::size_t count = view.size() / sizeof(std::int64_t);
    const std::int64_t* removed = typed<std::int64_t>(view, count, "removed");
    // A removed image is named by its position among the image_count images, so each one is
    // checked against that range.
    for (std::size_t j = 0; j < count; ++j)
      if (removed[j] < 0 || static_cast<std::size_t>(removed[j]) >= image_count)
        host::raise_value_error("removed: out of range");
    // One result per removed image, in the order given. The engine writes into this bytearray
    // directly.
    host::Ref aps = host::new_bytearray(nullptr, count * sizeof(double));
    jobs.push_back({&classes[k], removed, count, reinterpret_cast<double*>(host::bytearray_bytes(aps))});
    host::append(out, aps);  // the list holds each buffer while the team writes into it
  });
  // The test in the loop catches too many arrays; this one catches too few.
  if (jobs.size() != classes.size()) host::raise_value_error("removed: one array per job");
  const std::size_t sum_block = host::as_size(given["sum_block"]);
  const unsigned threads = thread_count(given["threads"]);
  bool finished;
  {
    host::WithoutLock unlocked;
    finished = engine::area_ap_without_each(jobs, image_count, sum_block, threads,
                                            [&] { return unlocked.signal_raised(); });
  }
  if (!finished) host::fail();  // a signal handler raised: its error is set
  return out;
}

// counted_objects(**schema::kCountedObjectsArguments) -> bytearray of uint8:
// per object 1 where it counts under the area range (engine::counts_under),
// the rule the matching applies.
host::Ref counted_objects(PyObject* args, PyObject* kwargs) {
  // Works per object with no engine pass or threads, and keeps the lock throughout.
  const host::Keywords given(args, kwargs, "counted_objects", schema::kCountedObjectsArguments);
  std::vector<std::unique_ptr<host::BufferView>> buffers;
  const host::BufferView& flags = held_view(&buffers, given["difficult"]);
  // The flags are one byte each, so their size in bytes is the number of objects, and the boxes
  // must then hold four numbers for each.
  const std::size_t count = flags.size();
  const double* boxes = typed<double>(held_view(&buffers, given["boxes"]), 4 * count, "boxes");
  const std::uint8_t* difficult = typed<std::uint8_t>(flags, count, "difficult");
  // Starts as the range without limits and is replaced only when the caller gives a pair.
  engine::AreaRange range{true, 0.0, 0.0};
  PyObject* area = given["area"];
  if (area != Py_None) {
    PyObject *lo, *hi;
    host::unpack(area, "area range", {&lo, &hi});
    range = engine::AreaRange{false, host::as_double(lo), host::as_double(hi)};
  }
  host::Ref out = host::new_bytearray(nullptr, count);
  std::uint8_t* counts = reinterpret_cast<std::uint8_t*>(host::bytearray_bytes(out));
  // Each box is four numbers, so object o starts at 4 * o. Any nonzero flag counts as difficult,
  // and the answer is stored as 0 or 1.
  for (std::size_t o = 0; o < count; ++o) counts[o] = engine::counts_under(range, difficult[o] != 0, boxes + 4 * o);
  return out;
}

// The pairs of two boxes arrays (4 float64 a box) by two index arrays
// (int64) of one length, each index checked against its array.
struct BoxPairs {
  // The struct owns its views, and a caller may add further ones, as pair_bests does. The vector
  // then grows, but each view stays where it is behind its unique_ptr and the pointers remain
  // good.
  std::vector<std::unique_ptr<host::BufferView>> buffers;  // every pointer below borrows from these
  const double* boxes = nullptr;
  const double* others = nullptr;
  const std::int64_t* first = nullptr;
  const std::int64_t* second = nullptr;
  std::size_t count = 0, box_count = 0;

  // All checks are done while constructing, so a BoxPairs that exists has indices in range on both
  // sides. A failed check throws, and the views already held are released.
  explicit BoxPairs(const host::Keywords& given) {
    const host::BufferView& boxes_view = held_view(&buffers, given["boxes"]);
    const host::BufferView& others_view = held_view(&buffers, given["others"]);
    const host::BufferView& first_view = held_view(&buffers, given["first"]);
    // `first` sets the number of pairs and `second` is asked for with the same count. A box is
    // four doubles, 32 bytes, so a buffer of 96 bytes holds 3 boxes.
    count = first_view.size() / sizeof(std::int64_t);
    box_count = boxes_view.size() / (4 * sizeof(double));
    const std::size_t other_count = others_view.size() / (4 * sizeof(double));
    boxes = typed<double>(boxes_view, 4 * box_count, "boxes");
    others = typed<double>(others_view, 4 * other_count, "others");
    first = typed<std::int64_t>(first_view, count, "first");
    second = typed<std::int64_t>(held_view(&buffers, given["second"]), count, "second");
    // `first` is checked against the boxes and `second` against the others; the two arrays may
    // differ in length, so one limit would not do.
    for (std::size_t k = 0; k < count; ++k)
      if (first[k] < 0 || static_cast<std::size_t>(first[k]) >= box_count || second[k] < 0 ||
          static_cast<std::size_t>(second[k]) >= other_count)
        host::raise_value_error("pairs: an index out of range");
  }
};

// pair_overlaps(**schema::kPairOverlapsArguments) -> bytearray of float64:
// per pair k the classic overlap of boxes[first[k]] with others[second[k]]
// (engine::pair_overlaps).
host::Ref pair_overlaps(PyObject* args, PyObject* kwargs) {
  // BoxPairs has checked the input by the time the output is allocated, so the engine can index
  // the boxes without tests of its own.
  const host::Keywords given(args, kwargs, "pair_overlaps", schema::kPairOverlapsArguments);
  const BoxPairs pairs(given);
  host::Ref out = host::new_bytearray(nullptr, pairs.count * sizeof(double));
  engine::pair_overlaps(pairs.boxes, pairs.first, pairs.others, pairs.second, pairs.count,
                        reinterpret_cast<double*>(host::bytearray_bytes(out)));
  return out;
}

// confidence_curves(**schema::kConfidenceCurvesArguments) ->
// ConfidenceCurves: every class's operating points in one pass
// (engine::confidence_curves).
host::Ref confidence_curves(PyObject* args, PyObject* kwargs) {
  // The classes lie one after another in shared arrays, and `counts` says how many entries belong
  // to each.
  const host::Keywords given(args, kwargs, "confidence_curves", schema::kConfidenceCurvesArguments);
  std::vector<std::unique_ptr<host::BufferView>> buffers;
  const host::BufferView& counts_view = held_view(&buffers, given["counts"]);
  const std::size_t classes = counts_view.size() / sizeof(std::int64_t);
  const std::int64_t* counts = typed<std::int64_t>(counts_view, classes, "counts");
  const std::int64_t* npos = typed<std::int64_t>(held_view(&buffers, given["npos"]), classes, "npos");
  std::size_t total = 0;
  for (std::size_t c = 0; c < classes; ++c) {
    // Refused before the cast, since a negative count would become a huge unsigned one and spoil
    // the total.
    if (counts[c] < 0) host::raise_value_error("counts: none below 0");
    total += static_cast<std::size_t>(counts[c]);
  }
  // The total is the length that the confidences and the outcomes must both have.
  const double* confidences = typed<double>(held_view(&buffers, given["confidences"]), total, "confidences");
  const std::uint8_t* outcomes = typed<std::uint8_t>(held_view(&buffers, given["outcomes"]), total, "outcomes");
  std::vector<engine::ClassDetectionsOutcomes> input;
  std::size_t at = 0;
  // Cuts the shared arrays into classes by a running start. Counts of 3, 0 and 2 give starts of 0,
  // 3 and 3, and an empty class still gets its entry, so positions keep matching the classes.
  for (std::size_t c = 0; c < classes; ++c) {
    const std::size_t n = static_cast<std::size_t>(counts[c]);
    input.push_back({n, confidences + at, outcomes + at, static_cast<long long>(npos[c])});
    at += n;
  }
  // The input only points into the caller's buffers, so these must stay held until this call has
  // returned its own columns.
  engine::ConfidenceCurves curves = engine::confidence_curves(input, host::truth(given["best_only"]));
  return records->confidence_curves.make({column_from(curves.confidence), column_from(curves.precision),
                                          column_from(curves.recall), column_from(curves.f1),
                                          column_from(curves.levels), column_from(curves.best)});
}

// pair_bests(**schema::kPairBestsArguments) -> PairBests: each row's
// highest overlaps over its pairs (engine::pair_bests); the rows are the
// boxes of `first`, so `rows` must be their number.
host::Ref pair_bests(PyObject* args, PyObject* kwargs) {
  const host::Keywords given(args, kwargs, "pair_bests", schema::kPairBestsArguments);
  // Not const, because the buffer of `same` is added to the views that this object holds.
  BoxPairs pairs(given);
  const std::uint8_t* same = typed<std::uint8_t>(held_view(&pairs.buffers, given["same"]), pairs.count, "same");
  // The caller states the number of rows and it must equal the number of boxes, so every row has a
  // place in the result even if no pair names it.
  if (host::as_size(given["rows"]) != pairs.box_count) host::raise_value_error("rows: one per box of first");
  engine::PairBests b =
      engine::pair_bests(pairs.boxes, pairs.first, pairs.others, pairs.second, same, pairs.count, pairs.box_count);
  // Each column is moved out of the result in turn; b must not be read afterwards.
  host::Ref overlap = column_of(std::move(b.overlap));
  host::Ref any_best = column_of(std::move(b.any_best));
  host::Ref same_best = column_of(std::move(b.same_best));
  host::Ref same_at = column_of(std::move(b.same_at));
  host::Ref other_best = column_of(std::move(b.other_best));
  host::Ref other_at = column_of(std::move(b.other_at));
  return records->pair_bests.make({overlap, any_best, same_best, same_at, other_best, other_at});
}

// ---- the COCO protocol and its files -----------------------------------------

host::Ref str_list(const std::vector<std::string>& texts) {
  // Makes host strings from UTF-8 one at a time; a text that is not valid raises and the partly
  // filled list is released.
  host::Ref list = host::new_list();
  for (const std::string& t : texts) {
    host::Ref text = host::new_str(t.data(), t.size());
    host::append(list, text);
  }
  return list;
}

// read_coco_truth(data) -> CocoTruth: the bytes of a ground truth file.
host::Ref read_coco_truth(PyObject* args, PyObject* kwargs) {
  const host::Keywords given(args, kwargs, "read_coco_truth", schema::kCocoReadArguments);
  // The bytes are not copied: this view keeps the caller's buffer in place while the parser reads
  // it without the lock.
  const host::BufferView data(given["data"]);
  readers::coco::Truth truth;
  std::string refusal;
  bool read;
  {
    host::WithoutLock unlocked;
    // A refusal is an expected answer, given as false with a message, and not an exception.
    read = readers::coco::read_truth(data.data(), data.size(), &truth, &refusal);
  }
  host::Ref none = host::Ref::none();
  // A refused file gives a record with None in all fields but the last, which holds the message. A
  // file that was read has None there, so callers can tell the two apart by that field.
  if (!read) {
    host::Ref message = host::new_str(refusal.data(), refusal.size());
    return records->coco_truth.make(
        {none, none, none, none, none, none, none, none, none, none, none, none, none, none, message});
  }
  host::Ref image_id = column_of(std::move(truth.image_id));
  host::Ref image_name = str_list(truth.image_name);
  host::Ref category_id = column_of(std::move(truth.category_id));
  host::Ref category_name = str_list(truth.category_name);
  host::Ref object_id = column_of(std::move(truth.object_id));
  host::Ref object_image_id = column_of(std::move(truth.object_image_id));
  host::Ref object_category_id = column_of(std::move(truth.object_category_id));
  host::Ref object_box = column_of(std::move(truth.object_box));
  host::Ref object_area = column_of(std::move(truth.object_area));
  // Copied with bytes_of, while the columns around it are moved into column_of.
  host::Ref object_crowd = bytes_of(truth.object_crowd);
  host::Ref element_names = str_list(truth.element_name);
  host::Ref element_texts = host::new_list(), element_ends = host::new_list(), element_present = host::new_list();
  // The three lists get one entry per element name in each turn, so position k means the same
  // element in element_names and in all three of them.
  for (std::size_t k = 0; k < truth.element_name.size(); ++k) {
    host::Ref text = host::new_bytes(truth.element_text[k].data(), truth.element_text[k].size());
    host::append(element_texts, text);
    host::Ref ends = column_of(std::move(truth.element_end[k]));
    host::append(element_ends, ends);
    host::Ref present = bytes_of(truth.element_present[k]);
    host::append(element_present, present);
  }
  // The order must match the refusal record above, with the message field last.
  return records->coco_truth.make({image_id, image_name, category_id, category_name, object_id, object_image_id,
                                   object_category_id, object_box, object_area, object_crowd, element_names,
                                   element_texts, element_ends, element_present, none});
}

// read_coco_results(data, path, threads) -> CocoResults, or None where the
// path is not for the native reader.
host::Ref read_coco_results(PyObject* args, PyObject* kwargs) {
  // The results come either as bytes in `data` or, when that is None, from the file at `path`.
  // Both ways fill the same `results`, `refusal` and `read`, so the code after the branch does not
  // care which was used.
  const host::Keywords given(args, kwargs, "read_coco_results", schema::kCocoResultsArguments);
  const unsigned threads = thread_count(given["threads"]);
  readers::coco::Results results;
  std::string refusal;
  bool read;
  if (given["data"] == Py_None) {
    const host::BufferView path(given["path"]);
    const std::string name(path.data(), path.size());
    // A path with a NUL is left to the host, like a file that the reader does not take: None, with
    // no error.
    if (name.find('\0') != std::string::npos) return host::Ref::none();
    readers::coco::ResultsFile outcome;
    {
      host::WithoutLock unlocked;
      outcome = readers::coco::read_results_file(name, &results, &refusal, threads);
    }
    // Three outcomes are told apart: not read natively gives None, refused gives a record with a
    // message, and read gives the columns.
    if (outcome == readers::coco::ResultsFile::kNotRead) return host::Ref::none();
    read = outcome == readers::coco::ResultsFile::kRead;
  } else {
    // The view is declared before the lock is released. Locals are destroyed in reverse order, so
    // the lock is held again by the time the host buffer is let go.
    const host::BufferView data(given["data"]);
    host::WithoutLock unlocked;
    read = readers::coco::read_results(data.data(), data.size(), &results, &refusal, threads);
  }
  host::Ref none = host::Ref::none();
  // The message sits in the last field, where a successful result has None.
  if (!read) {
    host::Ref message = host::new_str(refusal.data(), refusal.size());
    return records->coco_results.make({none, none, none, none, message});
  }
  host::Ref image_id = column_of(std::move(results.image_id));
  host::Ref category_id = column_of(std::move(results.category_id));
  host::Ref box = column_of(std::move(results.box));
  host::Ref score = column_of(std::move(results.score));
  return records->coco_results.make({image_id, category_id, box, score, none});
}

// Positions in [0, limit), checked.
const std::int64_t* positions(const host::BufferView& view, std::size_t count, std::size_t limit, const char* what) {
  // Every index column of the COCO, confusion and suspect calls goes through here before the
  // engine uses it. For a limit of 5 the values 0 to 4 pass. The pointer returned is borrowed from
  // the view, so the view must be held by the caller.
  const std::int64_t* values = typed<std::int64_t>(view, count, what);
  for (std::size_t i = 0; i < count; ++i)
    if (values[i] < 0 || static_cast<std::size_t>(values[i]) >= limit)
      host::raise_value_error(std::string(what) + ": a position out of range");
  return values;
}

// coco_evaluate(**schema::kCocoEvaluateArguments) -> CocoEvaluation.
host::Ref coco_evaluate(PyObject* args, PyObject* kwargs) {
  // Fills three native structures from the arguments (settings, objects and detections), runs the
  // protocol without the lock, and then moves the result out column by column. The sizes have to
  // be read first, as the later checks depend on them.
  const host::Keywords given(args, kwargs, "coco_evaluate", schema::kCocoEvaluateArguments);
  std::vector<std::unique_ptr<host::BufferView>> buffers;  // every view below borrows from these
  engine::coco::Settings settings;
  // These two are the limits for all image and category positions below.
  settings.images = host::as_size(given["images"]);
  settings.categories = host::as_size(given["categories"]);
  host::for_each(given["thresholds"], [&](const host::Ref& t) { settings.thresholds.push_back(host::as_double(t)); });
  host::for_each(given["recall_points"],
                 [&](const host::Ref& r) { settings.recall_points.push_back(host::as_double(r)); });
  // Each range must be a pair here; unlike in views_of, None is not taken for the whole area. Low
  // and high ends go to two lists that stay the same length.
  host::for_each(given["areas"], [&](const host::Ref& range) {
    PyObject *lo, *hi;
    host::unpack(range.get(), "area range", {&lo, &hi});
    settings.area_lo.push_back(host::as_double(lo));
    settings.area_hi.push_back(host::as_double(hi));
  });
  // A cap is a plain count here and None is not accepted.
  host::for_each(given["caps"], [&](const host::Ref& c) { settings.caps.push_back(host::as_size(c)); });
  if (settings.caps.empty()) host::raise_value_error("caps: at least one");
  PyObject* o = given["objects"];
  // The area column sets the number of objects, eight bytes each. The other columns are asked for
  // with the same number, so one that does not fit is caught before the engine runs.
  const host::BufferView& object_area = held_field(&buffers, o, "area");
  engine::coco::Objects objects;
  objects.count = object_area.size() / sizeof(double);
  objects.area = typed<double>(object_area, objects.count, "objects.area");
  objects.image = positions(held_field(&buffers, o, "image"), objects.count, settings.images, "objects.image");
  objects.category =
      positions(held_field(&buffers, o, "category"), objects.count, settings.categories, "objects.category");
  objects.boxes = typed<double>(held_field(&buffers, o, "boxes"), 4 * objects.count, "objects.boxes");
  objects.crowd = typed<std::uint8_t>(held_field(&buffers, o, "crowd"), objects.count, "objects.crowd");
  objects.ignored = typed<std::uint8_t>(held_field(&buffers, o, "ignored"), objects.count, "objects.ignored");
  objects.claims = typed<std::uint8_t>(held_field(&buffers, o, "claims"), objects.count, "objects.claims");
  PyObject* d = given["detections"];
  // The scores do the same for the detections.
  const host::BufferView& score_view = held_field(&buffers, d, "score");
  engine::coco::Detections detections;
  detections.count = score_view.size() / sizeof(double);
  detections.score = typed<double>(score_view, detections.count, "detections.score");
  detections.image =
      positions(held_field(&buffers, d, "image"), detections.count, settings.images, "detections.image");
  detections.category = positions(held_field(&buffers, d, "category"), detections.count, settings.categories,
                                  "detections.category");
  detections.boxes = typed<double>(held_field(&buffers, d, "boxes"), 4 * detections.count, "detections.boxes");
  const unsigned threads = thread_count(given["threads"]);
  // The diagnosis looks at one view only, named by its place in the area and cap lists. With three
  // caps given, a diagnosed_cap of 2 means the last of them.
  if (given["background"] != Py_None) {
    settings.diagnosis.enabled = true;
    settings.diagnosis.background = host::as_double(given["background"]);
    settings.diagnosis.area = host::as_size(given["diagnosed_area"]);
    settings.diagnosis.cap = host::as_size(given["diagnosed_cap"]);
    // Can only be tested now that both lists are filled.
    if (settings.diagnosis.area >= settings.area_lo.size() || settings.diagnosis.cap >= settings.caps.size())
      host::raise_value_error("diagnosed_area, diagnosed_cap: a view of the areas and caps given");
  }
  // A second optional output, picked by an area and a threshold position, again checked against
  // the lists given.
  if (given["claims_at"] != Py_None) {
    PyObject *area, *threshold;
    host::unpack(given["claims_at"], "claims_at", {&area, &threshold});
    settings.claims.enabled = true;
    settings.claims.area = host::as_size(area);
    settings.claims.threshold = host::as_size(threshold);
    if (settings.claims.area >= settings.area_lo.size() || settings.claims.threshold >= settings.thresholds.size())
      host::raise_value_error("claims_at: an area and a threshold of those given");
  }
  engine::coco::Result result;
  bool finished;
  {
    host::WithoutLock unlocked;
    // `result` is written by native threads and holds no host objects, so it can be filled without
    // the lock.
    finished = engine::coco::evaluate(objects, detections, settings, threads, &result,
                                      [&] { return unlocked.signal_raised(); });
  }
  if (!finished) host::fail();  // a signal handler raised: its error is set
  host::Ref precision = column_of(std::move(result.precision));
  host::Ref scores = column_of(std::move(result.scores));
  host::Ref recall = column_of(std::move(result.recall));
  host::Ref counted = column_of(std::move(result.counted));
  host::Ref order = host::new_list();
  host::Ref outcomes = host::new_list();
  // One entry per category in each list, also for a category without detections, so a list
  // position is the category number.
  for (std::size_t k = 0; k < settings.categories; ++k) {
    host::Ref ranked = column_of(std::move(result.order[k]));
    host::append(order, ranked);
    host::Ref packed = host::new_bytearray(result.outcomes[k].data(), result.outcomes[k].size());
    // Swapping with an empty vector frees the memory at once, which clear() would not. Only one
    // category's outcomes then exist twice at any time.
    std::vector<std::uint8_t>().swap(result.outcomes[k]);
    host::append(outcomes, packed);
  }
  // None, rather than an empty list, says that no diagnosis was asked for. The engine's
  // per-category vectors are read only when it was.
  host::Ref error_types = host::Ref::none(), errors = host::Ref::none();
  if (settings.diagnosis.enabled) {
    error_types = host::new_list();
    errors = host::new_list();
    for (std::size_t k = 0; k < settings.categories; ++k) {
      host::Ref types = host::new_bytearray(result.error_types[k].data(), result.error_types[k].size());
      host::append(error_types, types);
      host::Ref counts = error_counts_of(result.errors[k]);
      host::append(errors, counts);
    }
  }
  // Follows the same rule: a list over the categories when claims were asked for, and None
  // otherwise.
  host::Ref claimed = host::Ref::none();
  if (settings.claims.enabled) {
    claimed = host::new_list();
    for (std::size_t k = 0; k < settings.categories; ++k) {
      host::Ref objects_of = column_of(std::move(result.claimed[k]));
      host::append(claimed, objects_of);
    }
  }
  return records->coco_evaluation.make(
      {precision, scores, recall, counted, order, outcomes, error_types, errors, claimed});
}

// split_by_class(**schema::kSplitArguments) -> a list of ClassDetections.
host::Ref split_by_class(PyObject* args, PyObject* kwargs) {
  // Turns one set of mixed detections into separate columns for each class, ranked too when `rank`
  // is true.
  const host::Keywords given(args, kwargs, "split_by_class", schema::kSplitArguments);
  std::vector<std::unique_ptr<host::BufferView>> buffers;  // every view below borrows from these
  const host::BufferView& label_view = held_view(&buffers, given["label"]);
  engine::GivenDetections columns;
  // The labels are 32-bit, so a buffer of 400 bytes means 100 detections, and the boxes must then
  // hold 400 numbers.
  columns.count = label_view.size() / sizeof(std::int32_t);
  columns.label = typed<std::int32_t>(label_view, columns.count, "label");
  columns.image = typed<std::int64_t>(held_view(&buffers, given["image"]), columns.count, "image");
  columns.confidence = typed<double>(held_view(&buffers, given["confidence"]), columns.count, "confidence");
  columns.boxes = typed<double>(held_view(&buffers, given["boxes"]), 4 * columns.count, "boxes");
  const std::size_t class_count = host::as_size(given["class_count"]);
  const bool rank = host::truth(given["rank"]);
  const unsigned threads = thread_count(given["threads"]);
  std::vector<engine::ClassColumns> classes;
  bool labelled;
  {
    host::WithoutLock unlocked;
    // The labels are checked inside the pass and reported by its return value, because a host
    // error cannot be raised while the lock is released.
    labelled = engine::split_and_rank(columns, class_count, rank, threads, &classes);
  }
  if (!labelled) host::raise_value_error("label: out of range");
  host::Ref out = host::new_list();
  // Taken by non-const reference so that the columns can be moved out, which leaves each class
  // empty once its record is made.
  for (engine::ClassColumns& c : classes) {
    host::Ref image_column = column_of(std::move(c.image));
    host::Ref score_column = column_of(std::move(c.confidence));
    host::Ref box_column = column_of(std::move(c.boxes));
    host::Ref order_column = column_of(std::move(c.order));
    host::Ref entry = records->class_detections.make({image_column, score_column, box_column, order_column});
    host::append(out, entry);
  }
  return out;
}

// confusion(**schema::kConfusionArguments) -> int64 array, (classes + 1)^2.
host::Ref confusion(PyObject* args, PyObject* kwargs) {
  // The checks on labels, images and lengths are all made here under the lock, since the matrix
  // function returns only its cells and has no way to report a refusal.
  const host::Keywords given(args, kwargs, "confusion", schema::kConfusionArguments);
  std::vector<std::unique_ptr<host::BufferView>> buffers;  // every view below borrows from these
  const std::size_t images = host::as_size(given["images"]), classes = host::as_size(given["classes"]);
  engine::ConfusionObjects objects;
  const host::BufferView& object_label = held_view(&buffers, given["object_label"]);
  objects.count = object_label.size() / sizeof(std::int32_t);
  objects.label = typed<std::int32_t>(object_label, objects.count, "object_label");
  objects.image = positions(held_view(&buffers, given["object_image"]), objects.count, images, "object_image");
  objects.difficult = typed<std::uint8_t>(held_view(&buffers, given["object_difficult"]), objects.count,
                                          "object_difficult");
  objects.boxes = typed<double>(held_view(&buffers, given["object_boxes"]), 4 * objects.count, "object_boxes");
  // Without crowd flags the pointer keeps its default; there is no array of zeros made in its
  // place.
  if (given["object_crowd"] != Py_None)
    objects.crowd = typed<std::uint8_t>(held_view(&buffers, given["object_crowd"]), objects.count, "object_crowd");
  // An object's label is held to the upper limit only and may be below 0, while a detection's
  // label, tested further down, must be within 0 to classes - 1.
  for (std::size_t o = 0; o < objects.count; ++o)
    if (objects.label[o] >= static_cast<std::int32_t>(classes)) host::raise_value_error("object_label: out of range");
  engine::ConfusionDetections detections;
  const host::BufferView& detection_label = held_view(&buffers, given["detection_label"]);
  detections.count = detection_label.size() / sizeof(std::int32_t);
  detections.label = typed<std::int32_t>(detection_label, detections.count, "detection_label");
  for (std::size_t d = 0; d < detections.count; ++d)
    if (detections.label[d] < 0 || detections.label[d] >= static_cast<std::int32_t>(classes))
      host::raise_value_error("detection_label: out of range");
  detections.image =
      positions(held_view(&buffers, given["detection_image"]), detections.count, images, "detection_image");
  detections.confidence = typed<double>(held_view(&buffers, given["detection_confidence"]), detections.count,
                                        "detection_confidence");
  detections.rank = typed<std::int64_t>(held_view(&buffers, given["detection_rank"]), detections.count,
                                        "detection_rank");
  detections.boxes =
      typed<double>(held_view(&buffers, given["detection_boxes"]), 4 * detections.count, "detection_boxes");
  std::vector<double> kept_from;
  host::for_each(given["kept_from"], [&](const host::Ref& c) { kept_from.push_back(host::as_double(c)); });
  // The list is used by class number, so it needs exactly one limit for each.
  if (kept_from.size() != classes) host::raise_value_error("kept_from: one per class");
  const double threshold = host::as_double(given["iou"]);
  const unsigned threads = thread_count(given["threads"]);
  std::vector<std::int64_t> cells;
  {
    host::WithoutLock unlocked;
    cells = engine::confusion_matrix(objects, detections, images, classes, threshold, kept_from, threads);
  }
  // The cells are one flat row of numbers: 3 classes give (3 + 1) * (3 + 1) = 16 of them.
  return column_of(std::move(cells));
}

// Each class's ranking: a permutation of its own rows, or a ValueError.
const std::int64_t* class_orders(const host::BufferView& view, const engine::SuspectDetections& d, std::size_t rows) {
  // Ranks are counted within each class, not over all rows. For counts 2 and 3, the order 1, 0, 2,
  // 0, 1 is right: the first two entries rank rows 0 and 1 of class 0, the other three rank those
  // of class 1.
  const std::int64_t* order = typed<std::int64_t>(view, rows, "detection_order");
  std::vector<std::uint8_t> seen(rows, 0);
  std::size_t start = 0;
  for (std::size_t c = 0; c < d.classes; ++c) {
    const std::int64_t n = d.counts[c];
    for (std::size_t rank = start; rank < start + static_cast<std::size_t>(n); ++rank) {
      // The range test comes first, so `seen` is only indexed with a valid row. The increment
      // gives the old value: 0 at the first use, 1 at a repeat, which raises. As n entries in
      // range without a repeat use each row once, no further test for missing rows is needed.
      if (order[rank] < 0 || order[rank] >= n || seen[start + static_cast<std::size_t>(order[rank])]++)
        host::raise_value_error("detection_order: not a ranking of each class's rows");
    }
    start += static_cast<std::size_t>(n);
  }
  return order;
}

// find_suspects(**schema::kSuspectsArguments) -> Suspects (engine::find_suspects).
host::Ref find_suspects(PyObject* args, PyObject* kwargs) {
  // The objects come first and then the detections, which lie class by class in shared arrays, as
  // for confidence_curves. Each optional array leaves its pointer at the default when it is None.
  const host::Keywords given(args, kwargs, "find_suspects", schema::kSuspectsArguments);
  std::vector<std::unique_ptr<host::BufferView>> buffers;  // every view below borrows from these
  const std::size_t images = host::as_size(given["images"]);
  engine::SuspectObjects objects;
  const host::BufferView& object_label = held_view(&buffers, given["object_label"]);
  // Object labels are 64-bit in this call, while confusion takes 32-bit ones, so the two do not
  // accept the same buffer.
  objects.count = object_label.size() / sizeof(std::int64_t);
  objects.label = typed<std::int64_t>(object_label, objects.count, "object_label");
  objects.image = positions(held_view(&buffers, given["object_image"]), objects.count, images, "object_image");
  objects.boxes = typed<double>(held_view(&buffers, given["object_boxes"]), 4 * objects.count, "object_boxes");
  objects.counted = typed<std::uint8_t>(held_view(&buffers, given["object_counted"]), objects.count,
                                        "object_counted");
  if (given["object_crowd"] != Py_None)
    objects.crowd = typed<std::uint8_t>(held_view(&buffers, given["object_crowd"]), objects.count, "object_crowd");
  engine::SuspectDetections detections;
  const host::BufferView& counts = held_view(&buffers, given["counts"]);
  detections.classes = counts.size() / sizeof(std::int64_t);
  detections.counts = typed<std::int64_t>(counts, detections.classes, "counts");
  detections.npos = typed<std::int64_t>(held_view(&buffers, given["npos"]), detections.classes, "npos");
  // The sum of the counts is the length of all detection columns. The counts must be known to be
  // nonnegative before class_orders walks over them by the same sums.
  std::size_t rows = 0;
  for (std::size_t c = 0; c < detections.classes; ++c) {
    if (detections.counts[c] < 0) host::raise_value_error("counts: none below 0");
    rows += static_cast<std::size_t>(detections.counts[c]);
  }
  detections.image = positions(held_view(&buffers, given["detection_image"]), rows, images, "detection_image");
  detections.boxes = typed<double>(held_view(&buffers, given["detection_boxes"]), 4 * rows, "detection_boxes");
  detections.confidence =
      typed<double>(held_view(&buffers, given["detection_confidence"]), rows, "detection_confidence");
  detections.order = class_orders(held_view(&buffers, given["detection_order"]), detections, rows);
  detections.outcome = typed<std::uint8_t>(held_view(&buffers, given["detection_outcome"]), rows, "detection_outcome");
  if (given["detection_claimed"] != Py_None) {
    // Claims are accepted only together with crowd flags, so this test has to follow the reading
    // of object_crowd.
    if (objects.crowd == nullptr) host::raise_value_error("detection_claimed: only with object_crowd (COCO)");
    detections.claimed = typed<std::int64_t>(held_view(&buffers, given["detection_claimed"]), rows,
                                             "detection_claimed");
    // A claim is the position of an object, or -1, the one value allowed outside the range of
    // objects.
    for (std::size_t r = 0; r < rows; ++r)
      if (detections.claimed[r] < -1 || detections.claimed[r] >= static_cast<std::int64_t>(objects.count))
        host::raise_value_error("detection_claimed: out of range");
  }
  // The limits are filled by position, so the order of these five values has to be that of the
  // members of SuspectLimits.
  const engine::SuspectLimits limits{host::as_double(given["threshold"]), host::as_double(given["nothing_below"]),
                                     host::as_double(given["wrong_label_above"]),
                                     host::as_double(given["loose_above"]), host::as_double(given["duplicate_above"])};
  const unsigned threads = thread_count(given["threads"]);
  engine::Suspects found;
  {
    host::WithoutLock unlocked;
    found = engine::find_suspects(objects, detections, images, limits, threads);
  }
  // All columns are moved out, and those with a common first word in their name describe the same
  // findings row by row.
  host::Ref missing = column_of(std::move(found.missing));
  host::Ref wrong = column_of(std::move(found.wrong));
  host::Ref wrong_object = column_of(std::move(found.wrong_object));
  host::Ref wrong_overlap = column_of(std::move(found.wrong_overlap));
  host::Ref loose_object = column_of(std::move(found.loose_object));
  host::Ref loose_detection = column_of(std::move(found.loose_detection));
  host::Ref loose_overlap = column_of(std::move(found.loose_overlap));
  host::Ref duplicate_first = column_of(std::move(found.duplicate_first));
  host::Ref duplicate_second = column_of(std::move(found.duplicate_second));
  host::Ref duplicate_overlap = column_of(std::move(found.duplicate_overlap));
  return records->suspects.make({missing, wrong, wrong_object, wrong_overlap, loose_object, loose_detection,
                                 loose_overlap, duplicate_first, duplicate_second, duplicate_overlap});
}

// A text the host's parser found, or absent (None).
readers::Text element_text(PyObject* value, bool* seen) {
  // Two facts are kept apart. `seen` says that the element exists, `present` that it has a text:
  // an element with an empty text is seen but not present, and None is neither.
  readers::Text text;
  *seen = value != Py_None;
  if (*seen && !host::str_bytes(value, &text.utf8)) host::raise_type_error("tolerant_objects: texts are str");
  text.present = *seen && !text.utf8.empty();
  return text;
}

// tolerant_objects(objects) -> TolerantRead: the tolerant rules on the
// elements that the host's parser found (each a kTolerantElementsFields
// record), the same rules and messages as the native reader's.
host::Ref tolerant_objects(PyObject* args, PyObject* kwargs) {
  // Converts all objects first and applies the rules afterwards to the whole image, so a refusal
  // covers the image and not a single object.
  const host::Keywords given(args, kwargs, "tolerant_objects", schema::kTolerantObjectsArguments);
  std::vector<readers::ObjectElements> elements;
  host::for_each(given["objects"], [&](const host::Ref& object) {
    readers::ObjectElements e;
    const host::Ref name = host::field(object, "name");
    const host::Ref difficult = host::field(object, "difficult");
    const host::Ref corners = host::field(object, "corners");
    // Only slots 0 and 3 of the leaves are filled, for the name and the difficult flag. The others
    // stay as they were made.
    e.leaves[0] = element_text(name.get(), &e.seen[0]);
    e.leaves[3] = element_text(difficult.get(), &e.seen[3]);
    e.has_box = corners.get() != Py_None;
    if (e.has_box) {
      // Extra corners are counted but not stored, so a list of five leaves the array of four
      // intact and then fails the test below. A shorter list fails there too.
      int j = 0;
      host::for_each(corners, [&](const host::Ref& corner) {
        if (j < 4) e.corners[j] = element_text(corner.get(), &e.corner_seen[j]);
        ++j;
      });
      if (j != 4) host::raise_value_error("tolerant_objects: four corners");
    }
    elements.push_back(std::move(e));
  });
  const ReadImage image = readers::tolerant_image(elements);
  // The record has the objects or the message, never both; the other one is None.
  if (!image.read) {
    host::Ref message = host::new_str(image.refusal.data(), image.refusal.size());
    host::Ref none = host::Ref::none();
    return records->tolerant_read.make({none, message});
  }
  host::Ref objects = host::new_list();
  for (const ReadObject& o : image.objects) {
    host::Ref name = host::new_str(o.name.data(), o.name.size());
    // Given as the int 0 or 1, not as a bool.
    host::Ref difficult = host::new_int(o.difficult ? 1 : 0);
    host::Ref bbox = host::new_list();
    for (int j = 0; j < 4; ++j) {
      host::Ref corner = host::new_float(o.box[j]);
      host::append(bbox, corner);
    }
    host::Ref entry = records->tolerant_object.make({name, difficult, bbox});
    host::append(objects, entry);
  }
  host::Ref none = host::Ref::none();
  return records->tolerant_read.make({objects, none});
}

// has_table_shape(data) -> whether the bytes have the shape of a genuine
// annotation table: the check that every reader runs before any unpickler.
host::Ref has_table_shape(PyObject* args) {
  PyObject* data_arg;
  host::unpack(args, "has_table_shape", {&data_arg});
  host::BufferView data(data_arg);
  // Whether a put may follow a mark depends on the host that runs, so the check is told this
  // host's form and can differ between hosts for the same bytes.
  return host::new_bool(cache::has_table_shape(data.data(), data.size(), host::load_forms().put_may_follow_mark));
}

// curve(outcomes, npos) -> (rec, prec), bytearrays of float64: the engine's
// curve of one threshold's outcomes (a buffer of OUTCOME_* codes).
host::Ref curve(PyObject* args, PyObject* kwargs) {
  // Runs the engine's curve on a single row of outcomes with one byte each, not on packed rows.
  const host::Keywords given(args, kwargs, "curve", schema::kCurveArguments);
  host::BufferView outcomes(given["outcomes"]);
  const double npos = host::as_double(given["npos"]);
  const std::size_t n = outcomes.size();
  const std::uint8_t* codes = reinterpret_cast<const std::uint8_t*>(outcomes.data());
  // Counted before anything is allocated: the curve has a point only for each kept outcome, so
  // both arrays may be shorter than the input. curve_of must write exactly this many.
  const std::size_t points = engine::kept_count(codes, n);
  host::Ref rec = host::new_bytearray(nullptr, points * sizeof(double));
  host::Ref prec = host::new_bytearray(nullptr, points * sizeof(double));
  engine::curve_of(codes, n, npos, reinterpret_cast<double*>(host::bytearray_bytes(rec)),
                   reinterpret_cast<double*>(host::bytearray_bytes(prec)));
  return host::new_tuple({rec, prec});
}

// box_form(boxes, columns) -> (within_one, largest, reversed) of the rows of
// `boxes` (a buffer of float64, `columns` per row, at least four).
host::Ref box_form(PyObject* args, PyObject* kwargs) {
  const host::Keywords given(args, kwargs, "box_form", schema::kBoxFormArguments);
  host::BufferView boxes(given["boxes"]);
  const std::size_t columns = host::as_size(given["columns"]);
  // The test for fewer than four columns comes first, so the remainder is never taken with a
  // divisor of zero.
  if (columns < 4 || boxes.size() % (columns * sizeof(double)) != 0)
    host::raise_value_error("box_form: rows of at least four float64 columns");
  // For 5 columns a row is 40 bytes, and a buffer of 120 bytes holds 3 rows.
  const std::size_t rows = boxes.size() / (columns * sizeof(double));
  return box_form_record(engine::box_form_of(reinterpret_cast<const double*>(boxes.data()), columns, 0, rows));
}

// numpy_sum_block(major, minor) -> the block of that numpy's np.sum, 0 if unknown.
host::Ref numpy_sum_block(PyObject* args, PyObject* kwargs) {
  // The version is passed in by the caller rather than looked up, and an unknown one gives 0
  // instead of an error.
  const host::Keywords given(args, kwargs, "numpy_sum_block", schema::kNumpySumBlockArguments);
  const std::size_t block = metric::numpy_sum_block_of(static_cast<int>(host::as_long(given["major"])),
                                                       static_cast<int>(host::as_long(given["minor"])));
  return host::new_int(static_cast<long long>(block));
}

// retire_workers() -> None: ends the kept worker threads that are idle
// (the next native pass starts them again). Run before each fork.
host::Ref retire_workers(PyObject* args) {
  // The empty list means that no arguments are taken.
  host::unpack(args, "retire_workers", {});
  threads::retire_idle_workers();
  return host::Ref::none();
}

// share_process_state(capsule) -> bool: this module's native passes and
// readers serve through the process state of the module that made the
// capsule (the classic module's _process_state()), so the kept workers and
// each thread's parser exist once. False where that module is of another
// build: each then keeps its own.
host::Ref share_process_state(PyObject* args) {
  PyObject* capsule;
  host::unpack(args, "share_process_state", {&capsule});
  // The pointer is asked for under the capsule's expected name, which guards the cast below: a
  // void pointer carries no type of its own.
  const void* owner = host::capsule_pointer(capsule, state::kProcessStateCapsule);
  return host::new_bool(state::share_process_state(static_cast<const state::ProcessState*>(owner)));
}

// serves_through(capsule) -> bool: whether this module's passes and readers
// serve through that capsule's process state now.
host::Ref serves_through(PyObject* args) {
  // Only asks and changes nothing, so the caller can confirm what share_process_state did earlier.
  PyObject* capsule;
  host::unpack(args, "serves_through", {&capsule});
  const void* owner = host::capsule_pointer(capsule, state::kProcessStateCapsule);
  return host::new_bool(state::serves_through(static_cast<const state::ProcessState*>(owner)));
}

// A thin adapter: batch.cpp does not know the record types of this module, so the right one is
// added here and the function gets the signature that by_name needs.
host::Ref gather(PyObject* args, PyObject* kwargs) { return gather_batch(args, kwargs, records->batch); }

// The same for the cache's owner, which needs two types: one for its answer and one for the tables
// it reads.
host::Ref cache_owner(PyObject* args, PyObject* kwargs) {
  return verified_table(args, kwargs, records->verified_table, records->table);
}

// The host calls C functions that must not let a C++ exception out. The body runs inside
// host::boundary for that reason, and noexcept makes a leak end the process instead of unwinding
// through the host.
template <host::Ref (*Body)(PyObject*)>
PyObject* exported(PyObject*, PyObject* args) noexcept {
  host::Trace trace{"_scoring", kBindingLine};
  return host::boundary(trace, [&] { return Body(args); });
}

// A function that takes keyword arguments (its schema's names).
template <host::Ref (*Body)(PyObject*, PyObject*)>
PyObject* exported_by_name(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  host::Trace trace{"_scoring", kBindingLine};
  return host::boundary(trace, [&] { return Body(args, kwargs); });
}

// The method table has one pointer type for all functions, so the three-argument form is cast to
// it, by way of a neutral function type. The entry must carry METH_KEYWORDS, or the host would
// call it with two arguments.
template <host::Ref (*Body)(PyObject*, PyObject*)>
PyCFunction by_name() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(exported_by_name<Body>));
}

// The host keeps pointers into this table instead of copying it, so it has static storage. An
// `exported` entry takes positional arguments only, a `by_name` entry also takes keywords, and the
// flags have to agree with that. The null entry marks the end.
PyMethodDef methods[] = {
    {"read_annotation_files", by_name<read_annotation_files>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"read_object_texts", by_name<read_object_texts>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"read_detection_files", by_name<read_detection_files>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"read_image_list", exported<read_image_list>, METH_VARARGS, nullptr},
    {"score", by_name<score>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"numpy_sum_block", by_name<numpy_sum_block>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"curve", by_name<curve>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"box_form", by_name<box_form>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"has_table_shape", exported<has_table_shape>, METH_VARARGS, nullptr},
    {"file_status", by_name<file_status>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"gather_batch", by_name<gather>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"bootstrap", by_name<bootstrap>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"area_ap_without_each", by_name<area_ap_without_each>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"counted_objects", by_name<counted_objects>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"pair_overlaps", by_name<pair_overlaps>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"read_host_lines", by_name<read_host_lines>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"verified_table", by_name<cache_owner>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"confidence_curves", by_name<confidence_curves>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"pair_bests", by_name<pair_bests>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"tolerant_objects", by_name<tolerant_objects>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"read_coco_truth", by_name<read_coco_truth>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"read_coco_results", by_name<read_coco_results>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"coco_evaluate", by_name<coco_evaluate>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"confusion", by_name<confusion>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"find_suspects", by_name<find_suspects>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"split_by_class", by_name<split_by_class>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"retire_workers", exported<retire_workers>, METH_VARARGS, nullptr},
    {"share_process_state", exported<share_process_state>, METH_VARARGS, nullptr},
    {"serves_through", exported<serves_through>, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The length is taken from the array's type, so a name added to the schema needs no count to be
// changed here.
template <std::size_t N>
host::Ref names_tuple(const char* const (&names)[N]) {
  host::Ref tuple = host::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(N)));
  // PyTuple_SET_ITEM takes over the reference, hence the release. If a later name fails, the tuple
  // is freed with its remaining slots still null, which the host allows.
  for (std::size_t i = 0; i < N; ++i) PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), host::new_str(names[i]).release());
  return tuple;
}

// PyModule_AddObject takes the reference only when it succeeds. The Ref therefore gives it up
// after the test, and still releases the number when the call fails.
void export_int(PyObject* module, const char* name, long long value) {
  host::Ref number = host::new_int(value);
  if (PyModule_AddObject(module, name, number.get()) < 0) host::fail();
  number.release();  // the module took it
}

// Takes the Ref by value, so the caller hands over a reference of its own, under the same rule as
// in export_int.
void export_object(PyObject* module, const char* name, host::Ref value) {
  if (PyModule_AddObject(module, name, value.get()) < 0) host::fail();
  value.release();  // the module took it
}

// The schema, as the module's attributes.
void export_schema(PyObject* module) {
  // Tested so that loading the module again reuses the same record types instead of making new
  // ones.
  if (records == nullptr) records = new Records();
  export_object(module, "TRUTH_FIELDS", names_tuple(schema::kTruthFields));
  export_object(module, "JOB_FIELDS", names_tuple(schema::kJobFields));
  export_object(module, "BOOTSTRAP_CLASS_FIELDS", names_tuple(schema::kBootstrapClassFields));
  export_object(module, "TOLERANT_ELEMENTS_FIELDS", names_tuple(schema::kTolerantElementsFields));
  export_object(module, "COCO_OBJECTS_FIELDS", names_tuple(schema::kCocoObjectsFields));
  export_object(module, "COCO_DETECTIONS_FIELDS", names_tuple(schema::kCocoDetectionsFields));
  export_object(module, "AP_METHODS", names_tuple(schema::kApMethods));
  export_object(module, "ERROR_TYPES", names_tuple(schema::kErrorTypes));
  // The type stays owned by `records`, and borrow gives the module a further reference. Only the
  // types listed here are made public by name; the others are reached through the values the
  // functions return.
  export_object(module, "Table", host::Ref::borrow(records->table.type()));
  export_object(module, "DetectionFile", host::Ref::borrow(records->detection_file.type()));
  export_object(module, "ClassResult", host::Ref::borrow(records->class_result.type()));
  export_object(module, "BoxForm", host::Ref::borrow(records->box_form.type()));
  export_object(module, "ErrorCount", host::Ref::borrow(records->error_count.type()));
  export_object(module, "FileStatus", host::Ref::borrow(records->file_status.type()));
  export_object(module, "Batch", host::Ref::borrow(records->batch.type()));
  export_object(module, "CocoTruth", host::Ref::borrow(records->coco_truth.type()));
  export_object(module, "CocoResults", host::Ref::borrow(records->coco_results.type()));
  export_object(module, "CocoEvaluation", host::Ref::borrow(records->coco_evaluation.type()));
  // The codes are exported from the native enums, so the Python half can compare by name and need
  // not repeat the numbers.
  export_int(module, "OUTCOME_IGNORED", engine::kIgnored);
  export_int(module, "OUTCOME_TRUE_POSITIVE", engine::kTruePositive);
  export_int(module, "OUTCOME_FALSE_POSITIVE", engine::kFalsePositive);
  export_int(module, "OUTCOME_REMOVED", engine::kRemoved);
  export_int(module, "DETECTIONS_READ", ReadDetections::kRead);
  export_int(module, "DETECTIONS_FOR_HOST", ReadDetections::kForHost);
  export_int(module, "DETECTIONS_UNKNOWN_IMAGE", ReadDetections::kUnknownImage);
  export_int(module, "HOST_LINES_READ", kLinesRead);
  export_int(module, "HOST_LINES_ONE_FIELD", kOneField);
  export_int(module, "HOST_LINES_BAD_NUMBER", kBadNumber);
  export_int(module, "HOST_LINES_TOO_NARROW", kTooNarrow);
  export_int(module, "HOST_LINES_OTHER_WIDTH", kOtherWidth);
  export_int(module, "HOST_LINES_UNLISTED", kUnlisted);
  export_int(module, "EXACT_COORDINATE_LIMIT", schema::kExactCoordinateLimit);
}

// On failure this returns null with the host's error set, which is how a host learns that a load
// has failed.
PyObject* make_module() noexcept {
  PyObject* module = host::create_module_with_methods("_scoring", methods);
  if (module == nullptr) return nullptr;
  try {
    host::set_module_identity(module);
    export_schema(module);
  } catch (...) {
    // The C++ exception becomes the host's error before the half-filled module is dropped, and
    // nothing is thrown further from this noexcept function.
    host::set_host_error_from_current();
    host::drop_reference_maybe(module);
    return nullptr;
  }
  return module;
}

}  // namespace

}  // namespace scoring
}  // namespace detscore

// The entry point sits outside the namespaces, where the host's loader looks for it by the
// module's name.
HOST_MODULE_ENTRY(_scoring, detscore::scoring::make_module)
