/*
 * Turns two parallel lists of per-image dicts into flat columns in one pass, or gives None so that
 * the caller can read the batch another way. For each image the id is settled first, then the
 * prediction and the target are checked and appended to one shared Batch, whose per-image counts
 * tell later readers where each image's rows end. A failed check leaves that Batch half filled, so
 * the whole of it is dropped, not just the image. Errors that the host has already set are passed
 * on rather than turned into None.
 */
#include "scoring/batch.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/columns/numeric_column.h"
#include "host/buffers.h"
#include "host/dialect.h"
#include "host/keywords.h"
#include "host/ops.h"
#include "scoring/schema.h"

namespace detscore {
namespace scoring {

namespace {

using columns::Kind;

struct Keys {
  // Interned once, so each lookup of a field reuses the same str object instead of making a new
  // one per image.
  host::Ref boxes = host::intern("boxes");
  host::Ref scores = host::intern("scores");
  host::Ref labels = host::intern("labels");
  host::Ref difficult = host::intern("difficult");
  host::Ref image_id = host::intern("image_id");
};
// A plain pointer that is not deleted, so no destructor releases host strings after the
// interpreter has shut down.
Keys* keys = nullptr;  // made at the first call; lives as long as the process

// The batch's columns as they are gathered.
struct Batch {
  std::vector<std::int64_t> detections_per_image, objects_per_image;
  std::vector<std::int32_t> detection_label, object_label;
  std::vector<double> detection_score, detection_boxes, object_boxes;
  std::vector<std::uint8_t> object_difficult;
};

// A field's buffer, with its kind; `rows` and `columns` (0: one axis) it must have.
struct Column {
  // An object that gives no usable buffer is no error here: its kind is kNone, which makes
  // has_shape false and rows 0.
  explicit Column(PyObject* field) : buffer(field, host::Source::kArrayLike) {
    kind = buffer.valid() ? columns::kind_of(buffer.code()) : Kind::kNone;
  }
  // The test is exact: has_shape(3, 4) takes only a 3 by 4 array and has_shape(3, 0) only a flat
  // one of length 3. An image without boxes must still give shape (0, 4); a flat empty array sends
  // the whole batch back as None.
  bool has_shape(std::size_t rows, std::size_t columns) const {
    if (kind == Kind::kNone) return false;
    if (columns == 0) return buffer.ndim() == 1 && buffer.extent(0) == rows;
    return buffer.ndim() == 2 && buffer.extent(0) == rows && buffer.extent(1) == columns;
  }
  std::size_t rows() const { return kind != Kind::kNone && buffer.ndim() >= 1 ? buffer.extent(0) : 0; }
  bool numeric() const { return kind == Kind::kFloat || kind == Kind::kSigned || kind == Kind::kUnsigned; }
  bool integral() const { return kind == Kind::kSigned || kind == Kind::kUnsigned; }
  host::ShapedBuffer buffer;
  Kind kind;
};

// `count` is in elements, not rows: n boxes are 4 * n elements read in flat order, which relies on
// the buffer being contiguous.
bool append_doubles(const Column& c, std::size_t count, std::vector<double>* out) {
  if (!c.numeric()) return false;
  for (std::size_t i = 0; i < count; ++i) out->push_back(columns::element<double>(c.buffer.data(), c.kind, c.buffer.itemsize(), i));
  return true;
}

// Float labels are refused even where they hold whole numbers. Each value is tested against
// class_count in its own type before it is narrowed to 32 bits, so a large label cannot wrap into
// a valid one.
bool append_labels(const Column& c, std::size_t count, std::size_t class_count, std::vector<std::int32_t>* out) {
  if (!c.integral()) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!columns::is_index(c.buffer.data(), c.kind, c.buffer.itemsize(), i, class_count)) return false;
    out->push_back(columns::element<std::int32_t>(c.buffer.data(), c.kind, c.buffer.itemsize(), i));
  }
  return true;
}

// The Refs keep the field values alive while their buffers are read. False may come after some
// columns have grown, so the caller must not go on using the batch.
bool append_prediction(PyObject* prediction, std::size_t class_count, Batch* batch) {
  const host::Ref boxes = host::dict_get(prediction, keys->boxes);
  const host::Ref scores = host::dict_get(prediction, keys->scores);
  const host::Ref labels = host::dict_get(prediction, keys->labels);
  if (!boxes || !scores || !labels) return false;
  const Column score_column(scores.get());
  // The scores set the row count n; boxes and labels must then agree with it.
  const std::size_t n = score_column.rows();
  const Column box_column(boxes.get()), label_column(labels.get());
  if (!score_column.has_shape(n, 0) || !box_column.has_shape(n, 4) || !label_column.has_shape(n, 0)) return false;
  const std::size_t first_score = batch->detection_score.size();
  if (!append_doubles(score_column, n, &batch->detection_score) ||
      !append_doubles(box_column, 4 * n, &batch->detection_boxes) ||
      !append_labels(label_column, n, class_count, &batch->detection_label))
    return false;
  // Starts at this image's first score, as the earlier ones were tested when their own images were
  // added.
  for (std::size_t i = first_score; i < batch->detection_score.size(); ++i)
    if (!std::isfinite(batch->detection_score[i])) return false;
  batch->detections_per_image.push_back(static_cast<std::int64_t>(n));
  return true;
}

// The counterpart of append_prediction, with the labels setting the row count since a target has
// no scores.
bool append_target(PyObject* target, std::size_t class_count, Batch* batch) {
  const host::Ref boxes = host::dict_get(target, keys->boxes);
  const host::Ref labels = host::dict_get(target, keys->labels);
  const host::Ref difficult = host::dict_get(target, keys->difficult);
  if (!boxes || !labels) return false;
  const Column label_column(labels.get());
  const std::size_t m = label_column.rows();
  const Column box_column(boxes.get());
  if (!label_column.has_shape(m, 0) || !box_column.has_shape(m, 4)) return false;
  if (!append_doubles(box_column, 4 * m, &batch->object_boxes) ||
      !append_labels(label_column, m, class_count, &batch->object_label))
    return false;
  // A missing field and None mean the same: m zeros, so the column keeps one flag per object.
  if (!difficult || difficult.get() == Py_None) {
    batch->object_difficult.insert(batch->object_difficult.end(), m, 0);
  } else {
    // Integer flags only, as the image-by-image reader takes them.
    const Column flags(difficult.get());
    if (!flags.has_shape(m, 0) || !flags.integral()) return false;
    // Any nonzero flag becomes 1: flags 0, 2, 1 are stored as 0, 1, 1.
    for (std::size_t i = 0; i < m; ++i)
      batch->object_difficult.push_back(
          columns::element<double>(flags.buffer.data(), flags.kind, flags.buffer.itemsize(), i) != 0.0);
  }
  batch->objects_per_image.push_back(static_cast<std::int64_t>(m));
  return true;
}

// An image id given as a one-element array of integers (a tensor(7) or
// tensor([7])) as the host's int; an empty Ref where it is not one.
host::Ref one_integer(PyObject* value) {
  const Column c(value);
  if (!c.integral() || (c.buffer.ndim() != 0 && !(c.buffer.ndim() == 1 && c.buffer.extent(0) == 1))) return host::Ref();
  // An unsigned value above INT64_MAX would turn negative in the signed read below.
  if (c.kind == Kind::kUnsigned &&
      columns::element<std::uint64_t>(c.buffer.data(), c.kind, c.buffer.itemsize(), 0) > INT64_MAX)
    return host::Ref();  // the image-by-image reader takes it
  return host::new_int(columns::element<std::int64_t>(c.buffer.data(), c.kind, c.buffer.itemsize(), 0));
}

// The image's id (a new reference, None where neither side gives one); an
// empty Ref where the two differ or one is not an exact str or int (or a
// one-element array of integers).
host::Ref image_id_of(PyObject* prediction, PyObject* target) {
  // A missing key and an explicit None are both treated as no id given.
  const host::Ref mine_ref = host::dict_get(prediction, keys->image_id);
  const host::Ref theirs_ref = host::dict_get(target, keys->image_id);
  PyObject* mine = mine_ref.get() == Py_None ? nullptr : mine_ref.get();
  PyObject* theirs = theirs_ref.get() == Py_None ? nullptr : theirs_ref.get();
  PyObject* id = mine != nullptr ? mine : theirs;
  if (id == nullptr) return host::Ref::none();
  host::Ref mine_plain, theirs_plain;
  if (mine != nullptr && !host::is_exact_str_or_int(mine)) {
    mine_plain = one_integer(mine);
    if (!mine_plain) return host::Ref();
    mine = mine_plain.get();
  }
  if (theirs != nullptr && !host::is_exact_str_or_int(theirs)) {
    theirs_plain = one_integer(theirs);
    if (!theirs_plain) return host::Ref();
    theirs = theirs_plain.get();
  }
  // Chosen again because a converted id is a new object: for tensor([7]) the earlier pointer names
  // the array, not the int 7.
  id = mine != nullptr ? mine : theirs;
  if (mine != nullptr && theirs != nullptr) {
    const int same = PyObject_RichCompareBool(mine, theirs, Py_EQ);  // exact str or int: runs no caller code
    if (same != 1) {
      PyErr_Clear();
      return host::Ref();
    }
  }
  // Takes its own reference before the local Refs, which may be the only owners of a converted id,
  // are released.
  return host::Ref::borrow(id);
}

template <class T>
host::Ref bytes_of(const std::vector<T>& values) {
  return host::new_bytearray(values.data(), values.size() * sizeof(T));
}

}  // namespace

host::Ref gather_batch(PyObject* args, PyObject* kwargs, const host::RecordType& batch_record) {
  const host::Keywords given(args, kwargs, "gather_batch", schema::kGatherBatchArguments);
  PyObject* predictions = given["predictions"];
  PyObject* targets = given["targets"];
  PyObject* count_arg = given["classes"];
  if (!PyList_CheckExact(predictions) || !PyList_CheckExact(targets) ||
      PyList_GET_SIZE(predictions) != PyList_GET_SIZE(targets))
    host::raise_type_error("gather_batch: two lists of the same length");
  const std::size_t class_count = host::as_size(count_arg);
  if (keys == nullptr) keys = new Keys();
  const Py_ssize_t images = PyList_GET_SIZE(predictions);
  Batch batch;
  // Made at full length; each slot is filled once below, in image order.
  host::Ref ids = host::new_list(images);
  for (Py_ssize_t k = 0; k < images; ++k) {
    // Held, and the lengths looked at again: a key's __eq__ may change the lists.
    if (k >= PyList_GET_SIZE(predictions) || k >= PyList_GET_SIZE(targets)) return host::Ref::none();
    const host::Ref prediction = host::Ref::borrow(PyList_GET_ITEM(predictions, k));
    const host::Ref target = host::Ref::borrow(PyList_GET_ITEM(targets, k));
    if (!PyDict_CheckExact(prediction.get()) || !PyDict_CheckExact(target.get())) return host::Ref::none();
    host::Ref id = image_id_of(prediction.get(), target.get());
    // The id is settled before any column grows, and the target is read only after its prediction
    // was accepted.
    if (!id || !append_prediction(prediction.get(), class_count, &batch) ||
        !append_target(target.get(), class_count, &batch)) {
      if (PyErr_Occurred()) host::fail();  // a KeyboardInterrupt in a tensor's __array__
      return host::Ref::none();
    }
    PyList_SET_ITEM(ids.get(), k, id.release());  // the list takes it
  }
  // The values go by position, so their order here has to follow schema::kBatchFields.
  return batch_record.make({ids, bytes_of(batch.detections_per_image), bytes_of(batch.detection_label),
                            bytes_of(batch.detection_score), bytes_of(batch.detection_boxes),
                            bytes_of(batch.objects_per_image), bytes_of(batch.object_label),
                            bytes_of(batch.object_boxes), bytes_of(batch.object_difficult)});
}

}  // namespace scoring
}  // namespace detscore
