"""Scoring inside a training loop: an evaluator fed per batch with the
model's outputs, whose state merges exactly across processes.

    ev = Evaluator(classes=['cat', 'dog'], iou='0.5:0.95')
    for images, targets in loader:
        ev.update(model(images), targets)   # per image: dicts of boxes, scores, labels
    report = ev.compute()                   # the same Report as score()

Equal scores rank by image id (ints numerically, strs by their text; the
order of update where no id is given), then in the order given within the
image, so the report depends neither on the batch order nor on how the
images were split across processes.
"""
from __future__ import division, print_function

import itertools
import numbers
import operator
import struct
import zlib

import numpy as np

from .arguments import ScoringError, _Images, _method_of, _thread_count, iou_thresholds
from .columns import label_indices, numeric, split_by_class
from .engine import background_of, report_of
from .ground_truth import VOC_CLASSES, _GroundTruth, default_classes
from .hints import announce, announce_slices, label_shift_warning
from .native import AP_METHODS, PYTHON3, _native, _text_types
from .views import PROTOCOL_DEFAULT, area_ranges, detection_caps, protocol_of, summary_settings, voc_recall_points
from .coco import coco_areas, coco_caps, coco_recall_points, coco_report, coco_thresholds, voc_as_coco

# The state's layout: MAGIC, then little-endian: the format version (u32),
# the header's length (u64) and the header (UTF-8 JSON: settings, classes,
# image ids), then each of STATE_ARRAYS as its byte length (u64) and its
# bytes, then the CRC-32 of everything before it (u32).
# The native gather of plain batches; the tests turn it off to run the same
# cases through the image-by-image reading.
NATIVE_BATCHES = True

# The forms update() takes boxes in; the state holds them as corners.
BOX_FORMATS = ('xyxy', 'xywh', 'cxcywh')

STATE_MAGIC = b'detscore evaluator state\n'
STATE_VERSION = 1
STATE_ARRAYS = (('detections_per_image', '<i8'), ('objects_per_image', '<i8'), ('detection_label', '<i4'),
                ('detection_score', '<f8'), ('detection_boxes', '<f8'), ('object_label', '<i4'),
                ('object_boxes', '<f8'), ('object_difficult', 'u1'))


class Evaluator(object):
    """Accumulates per-image predictions and targets; compute() scores them.

    classes          the class names that int labels index (None: labels are
                     names, and the classes are those seen)
    box_format       how the boxes are given: 'xyxy' (xmin, ymin, xmax, ymax),
                     'xywh' (xmin, ymin, width, height) or 'cxcywh' (centre x,
                     centre y, width, height); the last two become corners as
                     xmax = xmin + width (the tensor libraries' conversion),
                     then VOC's +1 widths apply as to any box
    iou, metric, areas, max_detections, threads, diagnose, background
                     as score() takes them
    summary          score what report.summary() needs, as score(summary=True)
                     (under the COCO protocol its defaults already do)
    protocol         'voc' (the default) or 'coco': the COCO protocol, as score()
                     has it; boxes are then (x, y, xmax - xmin, ymax - ymin), the
                     tensor libraries' conversion without VOC's +1, the area is
                     the box's, and a target's difficult objects are crowd regions
    """

    def __init__(self, classes=None, iou=PROTOCOL_DEFAULT, metric='area', areas=None, max_detections=None,
                 threads=None, diagnose=False, background=0.1, box_format='xyxy', protocol='voc', summary=False,
                 recall_points=None):
        if box_format not in BOX_FORMATS:
            raise ScoringError('box_format: one of %s, got %r' % (', '.join(BOX_FORMATS), box_format))
        self._box_format = box_format
        self._protocol = protocol_of(protocol, False)
        self._method = _method_of(metric)
        if self._protocol == 'coco':
            if metric != 'area':
                raise ScoringError("metric: the COCO protocol has its own (101 recall points); leave metric out")
            self._thresholds = coco_thresholds(iou)
            self._ranges = coco_areas(areas)
            self._caps = coco_caps(max_detections)
            self._recall_points = coco_recall_points(recall_points)
        elif summary:  # what report.summary() needs, as score(summary=True) selects it
            self._thresholds, self._ranges, self._caps = summary_settings(
                0.5 if iou is PROTOCOL_DEFAULT else iou, areas, max_detections)
        else:
            self._thresholds = iou_thresholds(0.5 if iou is PROTOCOL_DEFAULT else iou)
            self._ranges = area_ranges(areas)
            self._caps = detection_caps(max_detections)
        if self._protocol == 'voc':
            self._recall_points = voc_recall_points(recall_points, self._method)
        self._threads = _thread_count(threads)
        self._background = background_of(background) if diagnose else None
        if classes is not None:
            classes = [classes] if isinstance(classes, _text_types) else list(classes)
            for c in classes:
                if not isinstance(c, _text_types):
                    raise ScoringError('classes: class names must be str, got %r' % (c,))
            if len(set(classes)) != len(classes):
                raise ScoringError('classes: a name is given twice in %r' % (classes,))
        self._given_classes = classes
        self.reset()

    def reset(self):
        """Forgets every image."""
        self._names = list(self._given_classes or [])
        self._ids = []          # per image: its id, or its position where none was given
        self._rising = 1        # the ids' first ones known to rise (ids are only appended)
        self._seen = {}         # id -> position
        self._ids_given = None  # whether images carry image_id: fixed by the first
        self._detections = []   # per update: (detections per image, label, score, boxes)
        self._objects = []      # per update: (objects per image, label, boxes, difficult)
        self._difficult_given = False  # whether any target gave its difficult flags

    def __len__(self):
        return len(self._ids)

    def update(self, predictions, targets):
        """Adds one batch: per image a prediction (boxes (n, 4) as xmin, ymin,
        xmax, ymax in pixels, scores (n,), labels (n,)) and a target (boxes,
        labels, optionally difficult; absent: all 0); either may carry
        image_id (an int or a str). The arrays are copied. A bad image is a
        ScoringError naming it and its field, and the evaluator stays as it was."""
        for name, given in (('predictions', predictions), ('targets', targets)):
            if isinstance(given, dict):
                raise ScoringError('update: %s is one dict; update takes a list of per-image dicts '
                                   '(give [%s] for one image)' % (name, name))
        predictions, targets = list(predictions), list(targets)
        if len(predictions) != len(targets):
            raise ScoringError('update: %d predictions for %d targets' % (len(predictions), len(targets)))
        gathered = (_native.gather_batch(predictions=predictions, targets=targets, classes=len(self._names))
                    if NATIVE_BATCHES else None)
        if gathered is not None and self._plain_ids(gathered.image_ids):
            names, ids_given, new_ids = self._names, self._ids_given, list(gathered.image_ids)
            if new_ids and new_ids[0] is None:
                new_ids = list(range(len(self._ids), len(self._ids) + len(new_ids)))
                ids_given = False
            elif new_ids:
                ids_given = True
            batch = _gathered_columns(gathered)
        else:
            names, ids_given, new_ids, batch = self._read_batch(predictions, targets)
        # Committed only now: a bad image above leaves the evaluator as it was.
        self._difficult_given = self._difficult_given or any(
            isinstance(t, dict) and t.get('difficult') is not None for t in targets)
        self._names = names
        self._ids_given = ids_given
        self._seen.update(zip(new_ids, range(len(self._ids), len(self._ids) + len(new_ids))))
        self._ids.extend(new_ids)
        self._detections.append(_with_corners(batch[0], 3, self._box_format))
        self._objects.append(_with_corners(batch[1], 2, self._box_format))

    def _plain_ids(self, ids):
        """Whether the native gather's ids need no word: all given or none (as
        before), of one type (as before), each new."""
        if not ids:
            return True
        if ids[0] is None:
            return ids.count(None) == len(ids) and self._ids_given is not True
        kinds = set(map(type, ids))
        if None.__class__ in kinds or self._ids_given is False or len(set(ids)) != len(ids):
            return False
        if self._ids and set(map(type, self._ids[:1])) != kinds or len(kinds) != 1:
            return False
        return self._seen.keys().isdisjoint(ids) if PYTHON3 else not any(i in self._seen for i in ids)

    def _read_batch(self, predictions, targets):
        """The batch read image by image in Python: what converts (tensors
        without a buffer, names as labels) and what names a bad field."""
        names = list(self._names)
        learn = names if self._given_classes is None else None
        seen = {}
        ids_given = self._ids_given
        new_ids = []
        for k, (prediction, target) in enumerate(zip(predictions, targets)):
            position = len(self._ids) + k
            image_id = _image_id(prediction, target, k)
            where = 'image %d%s' % (k, '' if image_id is None else ' (image_id %r)' % (image_id,))
            if ids_given is None:
                ids_given = image_id is not None
            elif ids_given != (image_id is not None):
                raise ScoringError('%s: %s image_id; give it on every image or on none' % (
                    where, 'has no' if ids_given else 'has an'))
            if image_id is None:
                image_id = position
            elif image_id in self._seen or image_id in seen:
                raise ScoringError('%s: this image_id was given before' % where)
            elif (self._ids or new_ids) and isinstance(image_id, _text_types) != isinstance(
                    (self._ids or new_ids)[0], _text_types):
                raise ScoringError('%s: image ids are all ints or all strs' % where)
            seen[image_id] = position
            new_ids.append(image_id)
        detections, objects = [], []
        for k, (prediction, target) in enumerate(zip(predictions, targets)):
            where = 'image %d%s' % (k, '' if not ids_given else ' (image_id %r)' % (new_ids[k],))
            detections.append(_prediction_columns(prediction, names, learn, where))
            objects.append(_target_columns(target, names, learn, where))
        return names, ids_given, new_ids, (_stacked(detections, ('float', 'box')), _stacked(objects, ('box', 'flag')))

    # ---- scoring ------------------------------------------------------------

    def compute(self, slices=None, tags=None):
        """The Report of every image so far (the same as score()'s). slices
        and tags as score() takes them, on the targets' `difficult` flags
        and on tags of the image ids (report.at(slice=name))."""
        count = len(self._ids)
        det_counts, det_label, det_score, det_boxes = _joined(self._detections)
        obj_counts, obj_label, obj_boxes, obj_difficult = _joined(self._objects)
        # Kept joined: the next compute() joins only what came since.
        self._detections = [(det_counts, det_label, det_score, det_boxes)]
        self._objects = [(obj_counts, obj_label, obj_boxes, obj_difficult)]
        truth = _GroundTruth(self._names, np.repeat(np.arange(count, dtype=np.int64), obj_counts), obj_label,
                             obj_difficult, obj_boxes)
        det_image = np.repeat(np.arange(count, dtype=np.int64), det_counts)
        by_id = self._images_by_id(det_counts)
        if by_id is not None:  # the detections in the order of their images' ids
            det_image, det_label, det_score, det_boxes = (det_image[by_id], det_label[by_id], det_score[by_id],
                                                          det_boxes[by_id])
        ranked = split_by_class(self._names, det_image, det_label, det_score, det_boxes, self._threads, rank=True)
        if self._protocol == 'coco':
            return self._coco_report(truth, ranked, slices, tags)
        # Ranked as split: a stable sort of the falling scores keeps equal
        # ones in image-id order, and within an image in the order given.
        classes = self._classes(truth, ranked)
        images = _Images(list(self._ids))
        report = self._report_of(truth, images, classes, ranked)
        self._add_hints(report, truth, ranked)
        if slices is not None or tags is not None:
            report.slices = self._slices(slices, tags, truth, images, classes, ranked)
        announce(report)
        announce_slices(report)
        return report

    def _report_of(self, truth, images, classes, ranked):
        return report_of(truth, images, classes, ranked, self._thresholds, self._method, self._ranges, self._caps,
                         self._threads, 'image', background=self._background, recall_points=self._recall_points)

    def _slices(self, slices, tags, truth, images, classes, ranked):
        """Each slice's report. A part's detections keep the rows' order (by
        image id, then as given), so a stable sort ranks them as compute() does."""
        from .detections import _rank_all
        from .slices import slice_reports
        return slice_reports(slices, tags, None, images, truth, ranked, self._threads,
                             lambda part_truth, part_images, part_ranked: self._report_of(
                                 part_truth, part_images, classes, part_ranked),
                             lambda part_ranked: _rank_all([part_ranked[c] for c in classes], self._threads, 'file'))

    def _coco_report(self, truth, ranked, slices, tags):
        """compute() under the COCO protocol: the images in id order (in the
        order given without ids), each one's detections in the order given;
        slices as on a VOC layout (the pass ranks each part itself)."""
        classes = self._classes(truth, ranked)
        count = len(self._ids)
        position = np.arange(count, dtype=np.int64)
        ordered = list(self._ids)
        if self._ids_given and count > 1:
            by_id = sorted(range(count), key=self._ids.__getitem__)
            position[np.array(by_id, dtype=np.int64)] = np.arange(count, dtype=np.int64)
            ordered = [self._ids[k] for k in by_id]
        truth.image = position[truth.image] if len(truth.image) else truth.image
        for d in ranked.values():
            d.image = position[d.image] if len(d.image) else d.image

        def report_of_part(part_truth, part_images, part_ranked):
            objects, detections = voc_as_coco(part_truth, classes, part_ranked, 'crowd', plus_one=False)
            # Positions stand for the ids in the pass (ids of any kind), as on a VOC layout.
            part = coco_report(objects, detections, classes, np.arange(1, len(classes) + 1),
                               np.arange(1, len(part_images.ids) + 1), self._thresholds, self._recall_points,
                               self._ranges, self._caps, self._threads, background=self._background)
            part.image_ids = list(part_images.ids)
            return part
        images = _Images(ordered)
        report = report_of_part(truth, images, ranked)
        if slices is not None or tags is not None:
            from .slices import slice_reports
            report.slices = slice_reports(slices, tags, None, images, truth, ranked, self._threads, report_of_part,
                                          lambda part_ranked: None)
        announce(report)
        announce_slices(report)
        return report

    def _add_hints(self, report, truth, ranked):
        """The evaluator's own signs of a figure that may not be meant: a
        shifted label map, and VOC's classes without difficult flags."""
        found = []
        if self._given_classes is not None:  # int labels index the classes
            found.append(label_shift_warning(self._given_classes, truth, ranked))
        if (len(self._ids) and not self._difficult_given and self._names and
                all(n in VOC_CLASSES for n in self._names)):
            found.append("no target gave 'difficult': every object counts, where VOC's own figures leave its "
                         "difficult objects out (give each target its 'difficult' flags to match them)")
        found = [w for w in [report.warnings.get(None)] + found if w]
        if found:
            report.warnings[None] = '; '.join(found)

    def _images_by_id(self, det_counts):
        """The detections' order that puts their images in id order (each
        image's detections together, in the order given); None where the
        images already are: no ids, or ids given in their order."""
        if not self._ids_given or len(self._ids) < 2:
            return None
        ids = self._ids
        # Only what came since the last call is looked at, each pair by the
        # host's own comparison (of ints, or of texts).
        since = ids[self._rising - 1:]
        if all(map(operator.lt, since, itertools.islice(since, 1, None))):
            self._rising = len(ids)
            return None
        order = np.array(sorted(range(len(ids)), key=ids.__getitem__), dtype=np.int64)
        starts = np.concatenate([[0], np.cumsum(det_counts)[:-1]]).astype(np.int64)
        counts = det_counts[order]
        firsts = np.repeat(starts[order], counts)
        offsets = np.arange(int(counts.sum()), dtype=np.int64) - np.repeat(np.cumsum(counts) - counts, counts)
        return firsts + offsets

    def _classes(self, truth, ranked):
        if self._given_classes is not None:
            return list(self._given_classes)
        counts = truth.class_counts()
        with_objects = default_classes([n for n in self._names if counts[n] > 0])
        return with_objects + sorted(n for n in self._names if counts[n] == 0 and len(ranked[n].image))

    # ---- merging across processes ------------------------------------------

    def _settings(self):
        settings = {'iou': self._thresholds, 'metric': AP_METHODS[self._method],
                    'areas': [[n, None if r is None else list(r)] for n, r in self._ranges],
                    'max_detections': self._caps, 'classes': self._given_classes, 'background': self._background}
        if self._protocol != 'voc':  # a VOC state's bytes as before
            settings['protocol'] = self._protocol
        if self._recall_points is not None:
            settings['recall_points'] = [float(r) for r in self._recall_points]
        return settings

    def state(self):
        """The evaluator's images as compact bytes (versioned and checked when
        read), for Evaluator.merged in another process."""
        import json
        det = _joined(self._detections)
        obj = _joined(self._objects)
        ids = [i if isinstance(i, _text_types) else int(i) for i in self._ids] if self._ids_given else None
        header = json.dumps({'settings': self._settings(), 'names': self._names, 'ids': ids,
                             'images': len(self._ids), 'difficult_given': self._difficult_given}).encode('utf-8')
        parts = [STATE_MAGIC, struct.pack('<IQ', STATE_VERSION, len(header)), header]
        arrays = {'detections_per_image': det[0], 'detection_label': det[1], 'detection_score': det[2],
                  'detection_boxes': det[3], 'objects_per_image': obj[0], 'object_label': obj[1],
                  'object_boxes': obj[2], 'object_difficult': obj[3]}
        for name, dtype in STATE_ARRAYS:
            data = np.ascontiguousarray(arrays[name], dtype=dtype).tobytes()
            parts += [struct.pack('<Q', len(data)), data]
        blob = b''.join(parts)
        return blob + struct.pack('<I', zlib.crc32(blob) & 0xffffffff)

    @classmethod
    def merged(cls, shards, threads=None):
        """One evaluator holding the images of every shard (states or
        evaluators), in any order: its report is, bit for bit, that of one
        evaluator fed every image. Every image must carry image_id, and no
        image may be in two shards."""
        shards = [s if isinstance(s, Evaluator) else _read_state(s, k) for k, s in enumerate(shards)]
        if not shards:
            raise ScoringError('merged: no shard given')
        first = shards[0]
        merged = cls.__new__(cls)
        merged.__dict__.update(first.__dict__)
        merged._threads = _thread_count(threads) if threads is not None else first._threads
        merged.reset()
        for k, shard in enumerate(shards):
            differs = [key for key, value in shard._settings().items() if first._settings()[key] != value]
            if differs:
                raise ScoringError('merged: shard %d was scored with other settings (%s)' % (k, ', '.join(sorted(differs))))
            if len(shard) and not shard._ids_given:
                raise ScoringError('merged: shard %d has images without image_id: merging needs it on every image' % k)
            merged._take(shard, k)
        return merged

    def synced(self, all_gather):
        """The evaluator of every rank's images, on every rank: `all_gather`
        takes this rank's state() and returns every rank's, in rank order (any
        engine's gather of Python objects; see the docs for each one's line).
        Each rank's images must carry image_id, and no image may be on two
        ranks. Nothing is imported for it."""
        gathered = all_gather(self.state())
        try:
            states = list(gathered)
        except TypeError:
            raise ScoringError('synced: all_gather returned %r, not a list of states' % (type(gathered).__name__,))
        if not states:
            raise ScoringError('synced: all_gather returned no state')
        return Evaluator.merged(states, threads=self._threads)

    def _take(self, shard, k):
        """Appends the images of `shard`, its labels renamed to this evaluator's classes."""
        if self._ids and shard._ids and (isinstance(self._ids[0], _text_types) !=
                                         isinstance(shard._ids[0], _text_types)):
            kinds = ('str', 'int') if isinstance(shard._ids[0], _text_types) else ('int', 'str')
            raise ScoringError('merged: shard %d has %s image ids, the shards before it %s: image ids are all ints '
                               'or all strs' % ((k,) + kinds))
        for image_id in shard._ids:
            if image_id in self._seen:
                raise ScoringError('merged: the image_id %r is in two shards (the second: shard %d)' % (image_id, k))
        index = dict((n, i) for i, n in enumerate(self._names))
        for n in shard._names:
            if n not in index:
                index[n] = len(self._names)
                self._names.append(n)
        rename = np.array([index[n] for n in shard._names], dtype=np.int32)
        det_counts, det_label, det_score, det_boxes = _joined(shard._detections)
        obj_counts, obj_label, obj_boxes, obj_difficult = _joined(shard._objects)
        self._detections.append((det_counts, rename[det_label] if len(det_label) else det_label, det_score, det_boxes))
        self._objects.append((obj_counts, rename[obj_label] if len(obj_label) else obj_label, obj_boxes, obj_difficult))
        self._difficult_given = self._difficult_given or shard._difficult_given
        for image_id in shard._ids:
            self._seen[image_id] = len(self._ids)
            self._ids.append(image_id)
        if len(shard):
            self._ids_given = True


# ---- one image's fields ------------------------------------------------------

def _field(item, key, where, side):
    try:
        return item[key]
    except (KeyError, TypeError, IndexError):
        raise ScoringError('%s: %s has no %r' % (where, side, key))


def _image_id(prediction, target, k):
    ids = []
    for side, item in (('prediction', prediction), ('target', target)):
        try:
            value = item.get('image_id') if hasattr(item, 'get') else None
        except (TypeError, ValueError):
            value = None
        if value is None:
            continue
        value = _id_value(value)
        if value is None or isinstance(value, bool):
            raise ScoringError('image %d: the %s image_id %r is not an int or a str' % (k, side, item.get('image_id')))
        ids.append(value)
    if len(ids) == 2 and ids[0] != ids[1]:
        raise ScoringError('image %d: the prediction image_id %r is not the target one %r' % (k, ids[0], ids[1]))
    return ids[0] if ids else None


def _id_value(value):
    if isinstance(value, _text_types):
        return value
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        return int(value)
    if isinstance(value, np.ndarray) or hasattr(value, '__array__'):  # a 0-d array, a one-element tensor
        try:
            array = np.asarray(value)
        except Exception:
            return None
        if array.size == 1 and array.dtype.kind in 'iu':
            return int(array.reshape(-1)[0])
    return None


def _prediction_columns(prediction, names, learn, where):
    boxes = numeric(_field(prediction, 'boxes', where, 'the prediction'), where + ': prediction boxes', 2, 4)
    scores = numeric(_field(prediction, 'scores', where, 'the prediction'), where + ': prediction scores', 1)
    labels = label_indices(_field(prediction, 'labels', where, 'the prediction'), names,
                           where + ': prediction labels', learn)
    if not len(boxes) == len(scores) == len(labels):
        raise ScoringError('%s: the prediction has %d boxes, %d scores and %d labels' % (
            where, len(boxes), len(scores), len(labels)))
    if scores.dtype.kind == 'f' and not np.isfinite(scores).all():
        raise ScoringError('%s: prediction scores: %r is not finite' % (where, float(scores[~np.isfinite(scores)][0])))
    return (len(scores), labels, scores, boxes)


def _target_columns(target, names, learn, where):
    boxes = numeric(_field(target, 'boxes', where, 'the target'), where + ': target boxes', 2, 4)
    labels = label_indices(_field(target, 'labels', where, 'the target'), names, where + ': target labels', learn)
    difficult = target.get('difficult') if hasattr(target, 'get') else None
    if difficult is None:
        difficult = np.zeros(len(boxes), dtype=np.uint8)
    else:
        difficult = numeric(difficult, where + ': target difficult', 1, kinds='biu')
    if not len(boxes) == len(labels) == len(difficult):
        raise ScoringError('%s: the target has %d boxes, %d labels and %d difficult flags' % (
            where, len(boxes), len(labels), len(difficult)))
    return (len(boxes), labels, boxes, difficult)


_EMPTY = {'box': lambda: np.zeros((0, 4)), 'float': lambda: np.zeros(0), 'flag': lambda: np.zeros(0, np.uint8)}


def _gathered_columns(gathered):
    """The native gather's bytearrays as the evaluator's two column sets."""
    g = gathered
    return ((np.frombuffer(g.detections_per_image, np.int64), np.frombuffer(g.detection_label, np.int32),
             np.frombuffer(g.detection_score, np.float64), np.frombuffer(g.detection_boxes, np.float64).reshape(-1, 4)),
            (np.frombuffer(g.objects_per_image, np.int64), np.frombuffer(g.object_label, np.int32),
             np.frombuffer(g.object_boxes, np.float64).reshape(-1, 4), np.frombuffer(g.object_difficult, np.uint8)))


def _with_corners(columns, at, box_format):
    """An update's columns with the boxes (field `at`, (n, 4)) as corners."""
    if box_format == 'xyxy':
        return columns
    boxes = np.asarray(columns[at], dtype=np.float64).reshape(-1, 4)
    corners = np.empty_like(boxes)
    if box_format == 'xywh':
        corners[:, :2] = boxes[:, :2]
    else:  # cxcywh
        corners[:, :2] = boxes[:, :2] - boxes[:, 2:] / 2.0
    corners[:, 2:] = corners[:, :2] + boxes[:, 2:]
    return tuple(corners if k == at else c for k, c in enumerate(columns))


def _stacked(columns, kinds):
    """One update's columns, copied: the counts per image, the labels (int32),
    then the two other fields, each of its kind: 'box' (float64, (n, 4)),
    'float' (float64) or 'flag' (uint8, 0 or 1)."""
    joined = [np.array([c[0] for c in columns], dtype=np.int64),
              np.concatenate([c[1] for c in columns]).astype(np.int32) if columns else np.zeros(0, np.int32)]
    for field, kind in zip((2, 3), kinds):
        if not columns:
            joined.append(_EMPTY[kind]())
            continue
        parts = np.concatenate([c[field] for c in columns])
        joined.append((parts != 0).astype(np.uint8) if kind == 'flag' else parts.astype(np.float64))
    return tuple(joined)


def _joined(chunks):
    """The updates' columns as one set of arrays."""
    if not chunks:
        return (np.zeros(0, np.int64), np.zeros(0, np.int32), np.zeros(0), np.zeros((0, 4)))
    if len(chunks) == 1:  # read only by the callers: no copy
        return tuple(chunks[0][f] for f in range(4))
    out = [np.concatenate([c[f] for c in chunks]) for f in range(4)]
    return tuple(out)


# ---- reading a state -----------------------------------------------------------

def _read_state(blob, k):
    where = 'merged: shard %d' % k
    if not isinstance(blob, (bytes, bytearray, memoryview)):
        raise ScoringError('%s: an Evaluator or the bytes of Evaluator.state(), got %s' % (where, type(blob).__name__))
    blob = blob.tobytes() if isinstance(blob, memoryview) else bytes(blob)  # 2.7's bytes(memoryview) is its repr
    if not blob.startswith(STATE_MAGIC):
        raise ScoringError('%s: not an evaluator state (it does not start as one)' % where)
    if len(blob) < len(STATE_MAGIC) + 16 or struct.unpack('<I', blob[-4:])[0] != zlib.crc32(blob[:-4]) & 0xffffffff:
        raise ScoringError('%s: the state is truncated or damaged (its checksum does not match)' % where)
    at = len(STATE_MAGIC)
    version, header_length = struct.unpack('<IQ', blob[at:at + 12])
    if version != STATE_VERSION:
        raise ScoringError('%s: a state of format %d; this version reads format %d' % (where, version, STATE_VERSION))
    at += 12
    try:
        header = _state_header(blob[at:at + header_length])
        at += header_length
        arrays = {}
        for name, dtype in STATE_ARRAYS:
            (size,) = struct.unpack('<Q', blob[at:at + 8])
            at += 8
            if at + size > len(blob) - 4 or size % np.dtype(dtype).itemsize:
                raise ValueError(name)
            arrays[name] = np.frombuffer(blob[at:at + size], dtype=dtype).astype(np.dtype(dtype).newbyteorder('='))
            at += size
        settings = header['settings']
        if not isinstance(settings, dict):
            raise ValueError('settings')
        evaluator = Evaluator(classes=settings['classes'], iou=settings['iou'], metric=settings['metric'],
                              areas=_areas_of(settings['areas']), max_detections=settings['max_detections'],
                              diagnose=settings['background'] is not None,
                              background=0.1 if settings['background'] is None else settings['background'],
                              protocol=settings.get('protocol', 'voc'),
                              # A state of an earlier release has the default points.
                              recall_points=settings.get('recall_points'))
        return _filled(evaluator, header, arrays)
    except (ValueError, KeyError, TypeError, IndexError, AttributeError, struct.error, ScoringError) as error:
        raise ScoringError('%s: the state does not hold a consistent evaluator (%s)' % (where, error))


# json raises this for a header nested past the interpreter's recursion limit.
_TOO_DEEP = RecursionError if PYTHON3 else RuntimeError


def _state_header(data):
    """The header's JSON object; a ValueError for anything else."""
    import json
    try:
        header = json.loads(data.decode('utf-8'))
    except _TOO_DEEP:
        raise ValueError('the header is nested too deep')
    if not isinstance(header, dict):
        raise ValueError('the header is not an object')
    return header


def _areas_of(pairs):
    from collections import OrderedDict
    return OrderedDict((n, r if r is None else tuple(r)) for n, r in pairs)


def _counts_fit(counts, total):
    """Whether per-image counts are each in 0..total and add up to total
    (partial sums checked, so that no wrapped int64 sum passes)."""
    if not len(counts):
        return total == 0
    if counts.min() < 0 or counts.max() > total:
        return False
    partial = np.cumsum(counts)
    return partial.min() >= 0 and partial.max() <= total and int(partial[-1]) == total


def _state_ids(ids, images):
    if ids is None:
        return None
    if not isinstance(ids, list) or len(ids) != images:
        raise ValueError('image ids')
    kinds = set(isinstance(i, _text_types) for i in ids)
    if len(kinds) > 1:
        raise ValueError('image ids of both ints and strs')
    for i in ids:
        if not isinstance(i, _text_types) and not (isinstance(i, numbers.Integral) and not isinstance(i, bool)):
            raise ValueError('the image_id %r is not an int or a str' % (i,))
    ids = [i if isinstance(i, _text_types) else int(i) for i in ids]
    if len(set(ids)) != len(ids):
        raise ValueError('an image_id twice')
    return ids


def _state_names(names):
    if not isinstance(names, list) or not all(isinstance(n, _text_types) for n in names):
        raise ValueError('class names must be a list of str')
    if len(set(names)) != len(names):
        raise ValueError('a class name twice')
    return list(names)


def _filled(evaluator, header, arrays):
    images = header['images']
    if not isinstance(images, numbers.Integral) or isinstance(images, bool) or images < 0:
        raise ValueError('image count')
    ids = _state_ids(header['ids'], images)
    names = _state_names(header['names'])
    det_counts, obj_counts = arrays['detections_per_image'], arrays['objects_per_image']
    if len(det_counts) != images or len(obj_counts) != images:
        raise ValueError('per-image counts')
    det_label, obj_label = arrays['detection_label'], arrays['object_label']
    n_det, n_obj = len(det_label), len(obj_label)
    if not _counts_fit(det_counts, n_det) or not _counts_fit(obj_counts, n_obj):
        raise ValueError('per-image counts')
    if (len(arrays['detection_score']) != n_det or len(arrays['detection_boxes']) != 4 * n_det or
            len(arrays['object_boxes']) != 4 * n_obj or len(arrays['object_difficult']) != n_obj):
        raise ValueError('array lengths')
    for labels in (det_label, obj_label):
        if len(labels) and (labels.min() < 0 or labels.max() >= len(names)):
            raise ValueError('labels')
    if not np.isfinite(arrays['detection_score']).all():
        raise ValueError('scores')
    evaluator._names = names
    # States written before the flag was kept say nothing: taken as given, so no warning is made up.
    evaluator._difficult_given = bool(header.get('difficult_given', True))
    evaluator._detections = [(det_counts, det_label, arrays['detection_score'],
                              arrays['detection_boxes'].reshape(-1, 4))]
    evaluator._objects = [(obj_counts, obj_label, arrays['object_boxes'].reshape(-1, 4), arrays['object_difficult'])]
    if ids is not None:
        evaluator._ids = ids
        evaluator._rising = 1
        evaluator._seen = dict((i, k) for k, i in enumerate(ids))
        evaluator._ids_given = True
    else:
        evaluator._ids = list(range(images))
        evaluator._rising = 1
        evaluator._ids_given = False if images else None
    return evaluator
