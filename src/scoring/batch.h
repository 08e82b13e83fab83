// The evaluator's fast way in: one batch of per-image predictions and
// targets read straight from their buffers, with no host object per box.
#pragma once
#include "host/records.h"
#include "host/ref.h"

namespace detscore {
namespace scoring {

// gather_batch(predictions, targets, classes) -> None, or the batch as
// a `batch_record` (schema::kBatchFields): a list of each image's image_id
// (None where neither side gives one), then bytearrays of int64, int32,
// float64, float64 (4 per detection), int64, int32, float64 (4 per object)
// and uint8 (0 or 1).
//
// None (and no error) unless every item is a dict whose fields are
// C-contiguous numeric buffers of the usual shapes, every label an int
// index of the `class_count` classes, every score finite, and each image's
// ids (if both sides give one) equal and an exact str or int: the Python
// half then reads the batch image by image, converting or naming what is
// wrong. Both arguments are lists of the same length.
host::Ref gather_batch(PyObject* args, PyObject* kwargs, const host::RecordType& batch_record);

}  // namespace scoring
}  // namespace detscore
