// Every value that crosses between the scoring API's native half and its
// Python half, written once here. The module exports each: the record
// types of what it returns, the field names of what it takes, and the
// codes and limits as attributes; the Python half reads them from there.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/engine/class_scoring.h"
#include "core/engine/diagnosis.h"
#include "core/engine/matching.h"
#include "core/readers/detection_files.h"
#include "host/records.h"

namespace detscore {
namespace scoring {
namespace schema {

template <std::size_t N>
constexpr host::RecordFields fields(const char* type_name, const char* const (&names)[N]) {
  return host::RecordFields{type_name, names, N};
}

// ---- what the Python half hands over (named tuples; each field read by name)

// The data set's ground truth, flat (see engine::GroundTruthView): the
// arrays as buffers of int64, int64, int32, uint8 and float64 (4 per object).
constexpr const char* kTruthFields[] = {"image_count", "listed_times", "object_image", "object_class", "difficult",
                                        "boxes"};
// One class's detections: its class id (-2: a class no object has), the
// count, per detection its image (int64) and `columns` float64 values, and
// the ranking (int64, rank -> detection).
constexpr const char* kJobFields[] = {"class_id", "count", "image", "boxes", "columns", "order", "confidence"};
// One class of a bootstrap: its detections' count, their outcomes (uint8,
// thresholds x count, one code each), their images (int64) and the objects
// that count per image (int64).
constexpr const char* kBootstrapClassFields[] = {"count", "outcomes", "image", "counted"};

// One object's elements as the host's XML parser found them, for the
// tolerant rules: the texts of <name> and <difficult> (None: no such
// element; '' for an empty one) and of the four corners of <bndbox> (None:
// no bndbox; else a list of four, None where a corner is missing).
constexpr const char* kTolerantElementsFields[] = {"name", "difficult", "corners"};

// The COCO protocol's ground truth (see engine::coco::Objects): per object
// its image and category (positions, int64), box (x, y, width, height:
// float64, 4 each), annotated area (float64), and uint8 flags: crowd
// region, never counts, and claims (0: a match to it is scored unmatched).
constexpr const char* kCocoObjectsFields[] = {"image", "category", "boxes", "area", "crowd", "ignored", "claims"};
// The COCO protocol's detections: image and category (int64), box (float64,
// 4 each) and score (float64, finite).
constexpr const char* kCocoDetectionsFields[] = {"image", "category", "boxes", "score"};

// ---- the keyword arguments of the functions that take many -----------------

// score(): the ground truth (kTruthFields), the jobs (kJobFields), the
// thresholds, the method (an index of kApMethods), numpy's sum block, the
// threads, the area ranges (None or (lo, hi) each), the caps (None or N
// each), the background threshold of a diagnosis (None: none) and the
// recall points of the 101-point method (None: its own 101; else float64).
constexpr const char* kScoreArguments[] = {"truth", "jobs", "thresholds", "method", "sum_block", "threads",
                                           "areas", "caps", "background", "recall_points"};
// bootstrap(): the classes (kBootstrapClassFields), the distinct images,
// the number of thresholds, the method, numpy's sum block, the samples,
// the seed, the weights (None: drawn from the seed), the threads and the
// recall points (as score() takes them).
constexpr const char* kBootstrapArguments[] = {"classes", "image_count", "thresholds", "method", "sum_block",
                                               "samples", "seed", "weights", "threads", "recall_points"};

// area_ap_without_each(): the classes (a list of kBootstrapClassFields, one
// threshold each), the distinct images, per class the images to take out
// one at a time (a list of int64 arrays), numpy's sum block and the
// threads; it returns per class a bytearray of float64, one per image.
constexpr const char* kWithoutEachArguments[] = {"jobs", "image_count", "removed", "sum_block", "threads"};

// counted_objects(): the objects' boxes (float64, 4 each) and difficult
// flags (uint8), and the area range (None: every area, or (lo, hi)).
constexpr const char* kCountedObjectsArguments[] = {"boxes", "difficult", "area"};
// pair_overlaps(): the overlap of boxes[first[k]] with others[second[k]]:
// two boxes arrays (float64, 4 each) and two index arrays (int64) of one length.
constexpr const char* kPairOverlapsArguments[] = {"boxes", "first", "others", "second"};
// pair_bests(): pair_overlaps' arguments, the pairs' same-class flags
// (uint8) and the number of rows (detections); it returns a PairBests
// (kPairBestsFields: float64 columns, the two `_at` ones int64).
constexpr const char* kPairBestsArguments[] = {"boxes", "first", "others", "second", "same", "rows"};
constexpr const char* kPairBestsFields[] = {"overlap", "any_best", "same_best", "same_at", "other_best", "other_at"};
// tolerant_objects(): the objects' elements (kTolerantElementsFields each).
constexpr const char* kTolerantObjectsArguments[] = {"objects"};

// coco_evaluate(): the objects (kCocoObjectsFields) and detections
// (kCocoDetectionsFields), the numbers of images and categories, the IoU
// thresholds, the recall points, the area ranges ((lo, hi) each), the caps
// (ints; the last one is kept before matching) and the threads; with
// diagnosis the background threshold (None: no diagnosis) and the view it
// types (indices of the areas and the caps); claims_at: None, or (area
// index, threshold index) for the objects that detections claimed there.
constexpr const char* kCocoEvaluateArguments[] = {"objects",    "detections",    "images",        "categories",
                                                  "thresholds", "recall_points", "areas",         "caps",
                                                  "threads",    "background",    "diagnosed_area", "diagnosed_cap",
                                                  "claims_at"};
// confusion(): the objects (image int64, label int32, difficult uint8,
// boxes float64 x 4), the detections (image int64, label int32, confidence
// float64, rank int64, boxes float64 x 4), the numbers of images and
// classes, the overlap threshold, each class's lowest confidence kept and
// the threads to use.
// split_by_class(**kSplitArguments) -> per class a ClassDetections
// (kClassDetectionsFields): its image indices (int64), confidences
// (float64), boxes (float64, 4 per detection), each in the order given, and
// its ranking (int64 indices into them, falling confidence, equal ones in
// the order given; empty unless `rank`).
constexpr const char* kSplitArguments[] = {"image", "label", "confidence", "boxes", "class_count", "rank", "threads"};
constexpr const char* kClassDetectionsFields[] = {"image", "confidence", "boxes", "order"};
// Under the COCO protocol object_crowd (uint8 per object) too, else None.
constexpr const char* kConfusionArguments[] = {"object_image", "object_label", "object_difficult", "object_boxes",
                                               "detection_image", "detection_label", "detection_confidence",
                                               "detection_rank", "detection_boxes", "images", "classes",
                                               "iou", "kept_from", "object_crowd", "threads"};
// find_suspects(): the objects (image int64, label int64 (-1: a class not
// scored), boxes float64 x 4, counted uint8, crowd uint8 under the COCO
// protocol else None); every class's detections back to back (counts and
// npos int64 per class; image int64, boxes float64 x 4 and confidence
// float64 per row; order int64 per class's row, within the class; outcome
// uint8 and, under the COCO protocol, claimed int64 per rank, else None:
// see engine::SuspectDetections); the number of images, the threshold and
// the four limits of engine::SuspectLimits, and the threads to use. It returns a Suspects record
// (kSuspectsFields: int64 index columns, detections by global row; float64
// overlaps; see engine::Suspects).
constexpr const char* kSuspectsArguments[] = {
    "object_image",    "object_label",    "object_boxes",       "object_counted",    "object_crowd",
    "counts",          "npos",            "detection_image",    "detection_boxes",   "detection_confidence",
    "detection_order", "detection_outcome", "detection_claimed", "images",           "threshold",
    "nothing_below",   "wrong_label_above", "loose_above",      "duplicate_above",   "threads"};
constexpr const char* kSuspectsFields[] = {"missing",         "wrong",           "wrong_object",
                                           "wrong_overlap",   "loose_object",    "loose_detection",
                                           "loose_overlap",   "duplicate_first", "duplicate_second",
                                           "duplicate_overlap"};
// read_coco_truth(): the file's bytes, and threads (unused: one document).
constexpr const char* kCocoReadArguments[] = {"data", "threads"};
// read_coco_results(): the file's bytes, or its path (bytes as the host's
// open() takes them; data None), and the threads it is parsed on.
constexpr const char* kCocoResultsArguments[] = {"data", "path", "threads"};

// ---- what the native half hands back (records) ----------------------------

// The objects read: class names in first-seen order, and per object its
// image index, class id (-1: no name), difficult flag and box (bytearrays).
constexpr const char* kTableFields[] = {"class_names", "object_image", "object_class", "difficult", "boxes"};
// A file that the native annotation reader refused: its index in the list,
// and a message (None: the host's reader decides the file).
constexpr const char* kRefusalFields[] = {"index", "message"};
// The annotation files read: the table, the refusals, and per listed file
// its size (bytearray of float64: width and height; NaN where absent or not
// a number, and always NaN under the strict rules).
constexpr const char* kAnnotationsFields[] = {"table", "refused", "sizes"};
// read_object_texts(): per listed file its object count (bytearray of
// int64; -1 where the host's reader decides the file), and per element
// named a list over every object of the files read, in file order, of its
// first such child's text as written, or None.
constexpr const char* kObjectTextsFields[] = {"counts", "values"};
// One detection file: `status` (a DETECTIONS_* code); when read, its image
// indices, confidences and boxes (bytearrays) and box columns; with an
// unknown image, the first such line (from 1) and its image name. Fields
// that do not apply are None.
constexpr const char* kDetectionFileFields[] = {"status", "image", "confidence", "boxes", "columns", "line",
                                                "image_name"};
// confidence_curves(): classes side by side: `confidences` (float64) and
// `outcomes` (uint8, OUTCOME_* codes) of each class's detections that its
// cap keeps, in rank order, back to back; `counts` (int64) of them per
// class and `npos` (int64) per class. It returns a ConfidenceCurves
// (engine/operating_points.h): float64 columns of every class's levels
// back to back, int64 `levels` per class and `best` (-1: none) per class;
// with `best_only` (a bool) only each class's best level.
constexpr const char* kConfidenceCurvesArguments[] = {"confidences", "outcomes", "counts", "npos", "best_only"};
constexpr const char* kConfidenceCurvesFields[] = {"confidence", "precision", "recall", "f1", "levels", "best"};
// verified_table(): the ground truth to score for the listed images with
// the annotation cache in `cachedir` (bytes): `paths` (the listed annotation
// files, each followed by a NUL), `image_ids`, `key` (the list's key, hex),
// `threads`, `reread` (nothing taken on a file's identity alone), `now_ns`
// (the clock of the settled rule), `kept` (the last call's table: a pair
// (None, None) or ((identity, key), truth)), and the host's steps, each
// called where the rules need it: `bring_up_to_date()` (the classic
// function's stage 1, with the caller's progress), `truth_of(Table)` (the
// Python half's ground truth of a table read natively), `from_host(data)`
// (the host's own reading of cache bytes the native reader leaves to it)
// and `compare(truth)` ((fresh, alike): the files read now, and per image a
// byte, 1 where `truth` holds the same objects). It returns a
// VerifiedTable: the truth, the pair to keep for the next call, and
// whether annots.pkl's bytes were parsed in this call.
constexpr const char* kVerifiedTableArguments[] = {"cachedir", "paths", "image_ids", "key", "threads", "reread",
                                                   "now_ns", "kept", "bring_up_to_date", "truth_of", "from_host",
                                                   "compare"};
constexpr const char* kVerifiedTableFields[] = {"truth", "kept", "parsed"};
// The arguments of the readers, the curve, the box form, the batch gather
// and numpy's sum block, by name (each function's comment says what they are).
constexpr const char* kReadAnnotationFilesArguments[] = {"paths", "tolerant", "threads"};
constexpr const char* kReadObjectTextsArguments[] = {"paths", "names", "threads"};
constexpr const char* kReadDetectionFilesArguments[] = {"paths", "image_ids", "threads"};
constexpr const char* kCurveArguments[] = {"outcomes", "npos"};
constexpr const char* kBoxFormArguments[] = {"boxes", "columns"};
constexpr const char* kNumpySumBlockArguments[] = {"major", "minor"};
constexpr const char* kGatherBatchArguments[] = {"predictions", "targets", "classes"};
// read_host_lines(): the lines of a detection file as the host's text
// reading gave them, each stripped by the host (a list of str), the listed
// images' index (a dict: image id -> its place), and whether lines of
// unlisted images are left out. It returns a HostLines: `status` (a
// HOST_LINES_* code) and `line` (from 1) of the first line in doubt; when
// read, the image indices, confidences and boxes (kDetectionFileFields'
// forms) and box columns; `box_fields` the line's and `first_box_fields`
// the first line's; `number_error` the host's message for a field it could
// not convert; `image_name` an unlisted image's name. Fields that do not
// apply are None.
constexpr const char* kReadHostLinesArguments[] = {"lines", "index", "skip_unlisted"};
constexpr const char* kHostLinesFields[] = {"status",     "image",            "confidence",   "boxes",     "columns",
                                            "line",       "box_fields",       "first_box_fields",
                                            "number_error", "image_name"};
// One class scored: its positives per area range, its outcomes (bytearray,
// views x thresholds rows of an OUTCOME_* code per detection, four to a
// byte: the code at rank k in bits 2 * (k % 4) of the row's byte k // 4,
// each row (detections + 3) // 4 bytes; view v is area v // caps, cap v % caps), and per view and threshold (view-major) its AP,
// or None where the Python half computes it, and its recall (NaN without
// objects that count).
// With diagnosis also: error_types (bytearray, thresholds x detections, an
// index of ERROR_TYPES plus 1 per false positive, else 0) and errors (per
// threshold and type, threshold-major: an ErrorCount); None without.
// box_form: a BoxForm of the boxes, as box_form() gives it, or None where
// the job had no confidences.
constexpr const char* kClassResultFields[] = {"npos", "outcomes", "aps", "recalls", "error_types", "errors", "tied",
                                             "repeated", "box_form"};

// What the boxes look like (see engine/box_form.h): coordinates within
// [-1, 1], the largest magnitude that is not NaN, boxes that end before
// they start.
constexpr const char* kBoxFormFields[] = {"within_one", "largest", "reversed"};
// One type of false positive of one class at one threshold: how many, how
// many of them fall in the first npos ranks, and the AP they cost (dAP).
constexpr const char* kErrorCountFields[] = {"count", "in_first_npos", "dap"};
// One file's identity (a tuple of the kIdentityFields int64s: device,
// inode, size, modification and change times in ns) and whether it is
// settled: old enough to stand for the file's content.
constexpr const char* kFileStatusFields[] = {"identity", "settled"};
constexpr const char* kFileStatusArguments[] = {"file", "now_ns"};
// One batch of the evaluator: each image's image_id (None where neither
// side gives one), then bytearrays of int64, int32, float64, float64 (4 per
// detection), int64, int32, float64 (4 per object) and uint8 (0 or 1).
constexpr const char* kBatchFields[] = {"image_ids", "detections_per_image", "detection_label", "detection_score",
                                        "detection_boxes", "objects_per_image", "object_label", "object_boxes",
                                        "object_difficult"};

// The false positives' types, in engine::ErrorType order (from 1).
constexpr const char* kErrorTypes[] = {"duplicate", "classification", "localisation", "both", "background"};

// What the tolerant rules made of a document's objects: per object a
// TolerantObject (name, difficult 0 or 1, bbox: four floats), or the
// refusal's message naming the object and element (objects then None).
constexpr const char* kTolerantObjectFields[] = {"name", "difficult", "bbox"};
constexpr const char* kTolerantReadFields[] = {"objects", "refusal"};

// A COCO ground truth file read (numpy arrays; names as lists of str):
// images' ids and file names, categories' ids and names, and per
// annotation its id, image id, category id, box (4 each), area and crowd
// flag (uint8); the other elements of the annotations (lists, one entry
// per key: its name as str, its texts joined (bytes, UTF-8), per object the
// end of its text (int64) and whether it has the key (bytes of 0 or 1);
// see readers::coco::Truth); or, where the file is not one, only `refusal`
// (else None).
constexpr const char* kCocoTruthFields[] = {"image_id",      "image_name",      "category_id",
                                           "category_name", "object_id",       "object_image_id",
                                           "object_category_id", "object_box", "object_area",
                                           "object_crowd",  "element_names",   "element_texts",
                                           "element_ends",  "element_present", "refusal"};
// A COCO results file read: per detection image id, category id, box (4
// each) and score; or only `refusal`. read_coco_results() gives None for
// a path the native reader does not take (the host then reads the bytes).
constexpr const char* kCocoResultsFields[] = {"image_id", "category_id", "box", "score", "refusal"};
// The COCO protocol's figures (see engine::coco::Result): precision and
// scores (float64, T x R x K x A x M), recall (T x K x A x M), counted
// (int64, K x A), and per category its detections in rank order (int64)
// and their packed outcomes (rows [a][m][t]); with diagnosis per category
// error_types (bytearray, thresholds x detections in rank order, as
// kClassResultFields has them) and errors (per threshold and type, an
// ErrorCount), else None; with claims_at per category `claimed` (int64
// per detection in rank order: the object index it matched there, -1 for
// none; see engine::coco::Result), else None.
constexpr const char* kCocoEvaluationFields[] = {"precision", "scores",      "recall", "counted", "order",
                                                 "outcomes",  "error_types", "errors", "claimed"};

// ---- codes and limits -----------------------------------------------------

// The AP methods, by the name the API takes, in engine::ApMethod order.
// "coco" is a report's metric under the COCO protocol, for its bootstrap;
// score() never takes it as a metric.
constexpr const char* kApMethods[] = {"area", "11point", "101point", "coco"};
static_assert(static_cast<int>(engine::ApMethod::kArea) == 0 &&
                  static_cast<int>(engine::ApMethod::kElevenPoint) == 1 &&
                  static_cast<int>(engine::ApMethod::kHundredOnePoint) == 2 &&
                  static_cast<int>(engine::ApMethod::kCoco) == 3,
              "kApMethods follows engine::ApMethod");

static_assert(engine::kDuplicate == 1 && engine::kClassification == 2 && engine::kLocalisation == 3 &&
                  engine::kBoth == 4 && engine::kBackground == 5 && engine::kErrorTypes == 5,
              "kErrorTypes follows engine::ErrorType");

// Integer coordinates at or beyond this magnitude are not exact as float64
// boxes are used here: such a table is left to the host.
constexpr long long kExactCoordinateLimit = 1LL << 52;

}  // namespace schema
}  // namespace scoring
}  // namespace detscore
