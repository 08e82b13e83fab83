"""One import for users of the usual torch metric of mean AP:
MeanAveragePrecision takes its constructor's arguments, update(preds,
target) and compute() with its keys, on detscore's engine. Importable
without torch: tensors are read as the Evaluator reads them (no framework
import), and compute() gives torch tensors only where torch is already
imported, else floats and numpy arrays.

Under protocol='coco' (the default) the figures are the COCO protocol's at
the torch metric's own float32 thresholds, bit for bit that metric's (its
default backend); with the reference tool's thresholds given, bit for bit
the reference tool's. protocol='voc' gives VOC's matching (the +1 pixel,
difficult objects) through the same keys."""
from __future__ import absolute_import, division, print_function

import collections
import sys

import numpy as np

from .scoring import Evaluator, ScoringError
from .scoring import evaluator as _evaluator
from .scoring.native import _native
from .scoring.columns import as_array

def torch_linspace(start, end, steps):
    """The float32 values of torch.linspace(start, end, steps), as floats,
    without torch: the step rounded to float32, the first half counted up
    from `start` and the rest down from `end`, each value rounded once."""
    low, high = float(np.float32(start)), float(np.float32(end))
    step = float(np.float32((high - low) / (steps - 1))) if steps > 1 else 0.0
    at = np.arange(steps, dtype=np.float64)
    values = np.where(at < steps // 2, low + step * at, high - step * (steps - 1 - at))
    return [float(v) for v in values.astype(np.float32)]


# The torch metric's own defaults: float32 values (its 0.55 is
# 0.550000011920929, its 0.05 recall point 0.04999999701976776), which move
# some figures from the reference tool's float64 ones.
TORCH_IOU_THRESHOLDS = torch_linspace(0.5, 0.95, 10)
TORCH_REC_THRESHOLDS = torch_linspace(0.0, 1.0, 101)

# The twelve numbers, in the reference's order, under the names of the keys.
SUMMARY_KEYS = ('map', 'map_50', 'map_75', 'map_small', 'map_medium', 'map_large', 'mar_1', 'mar_10', 'mar_100',
                'mar_small', 'mar_medium', 'mar_large')


class MeanAveragePrecision(object):
    """Mean AP of boxes over updates. preds: per image a dict of `boxes`
    (n, 4), `scores` (n,) and `labels` (n,) (ints: category ids); target:
    per image `boxes`, `labels` and optionally `iscrowd` (crowd regions
    under the COCO protocol, difficult objects under VOC's). The area ranges
    take each box's own area."""

    def __init__(self, box_format='xyxy', iou_type='bbox', iou_thresholds=None, rec_thresholds=None,
                 max_detection_thresholds=None, class_metrics=False, extended_summary=False, average='macro',
                 protocol='coco', **ignored):
        if iou_type != 'bbox':
            raise ScoringError("iou_type: only 'bbox' (boxes) is scored, got %r" % (iou_type,))
        if average not in ('macro', 'micro'):
            raise ScoringError("average: 'macro' or 'micro', got %r" % (average,))
        if protocol not in ('coco', 'voc'):
            raise ScoringError("protocol: 'coco' or 'voc', got %r" % (protocol,))
        caps = [100] if max_detection_thresholds is None else _numbers(max_detection_thresholds,
                                                                        'max_detection_thresholds', int)
        if max_detection_thresholds is not None and sorted(caps) != [1, 10, 100]:
            raise ScoringError('max_detection_thresholds: only [1, 10, 100] (the twelve numbers\' caps), got %r'
                               % (max_detection_thresholds,))
        self.box_format, self.class_metrics, self.extended_summary = box_format, class_metrics, extended_summary
        self.average, self.protocol = average, protocol
        self.iou_thresholds = None if iou_thresholds is None else _numbers(iou_thresholds, 'iou_thresholds', float)
        self.rec_thresholds = None if rec_thresholds is None else _numbers(rec_thresholds, 'rec_thresholds', float)
        self.reset()

    def reset(self):
        """Forgets every image."""
        # Per update: the images' columns, (detections per image, category
        # ids, scores, boxes (n, 4) as given), (objects per image, category
        # ids, boxes, crowd flags).
        self._chunks = []

    def update(self, preds, target):
        """Adds one batch (lists of per-image dicts); the arrays are copied.
        A bad image is a ScoringError naming it, and nothing is added."""
        if isinstance(preds, dict) or isinstance(target, dict):
            raise ScoringError('update: takes lists of per-image dicts (give [preds] for one image)')
        preds, target = list(preds), list(target)
        if len(preds) != len(target):
            raise ScoringError('update: %d predictions for %d targets' % (len(preds), len(target)))
        chunk = _gathered(preds, target)
        self._chunks.append(chunk if chunk is not None else _read_images(preds, target))

    def compute(self):
        """The figures of every image so far, as a dict of the metric's keys."""
        found, truth = _joined(self._chunks)
        seen = np.unique(np.concatenate([found[1], truth[1]]))
        labels = [int(v) for v in seen]
        names = ['all'] if self.average == 'micro' else [str(c) for c in labels]

        def indices(values):  # category ids -> their class's index
            return np.zeros(len(values), np.int64) if self.average == 'micro' else np.searchsorted(seen, values)
        evaluator = self._evaluator(names)
        if len(found[0]):
            d_ends, o_ends = np.cumsum(found[0]), np.cumsum(truth[0])
            d_labels, o_labels = indices(found[1]), indices(truth[1])
            predictions, targets = [], []
            for k in range(len(found[0])):
                d0, d1, o0, o1 = d_ends[k] - found[0][k], d_ends[k], o_ends[k] - truth[0][k], o_ends[k]
                predictions.append({'boxes': found[3][d0:d1], 'scores': found[2][d0:d1], 'labels': d_labels[d0:d1]})
                targets.append({'boxes': truth[2][o0:o1], 'labels': o_labels[o0:o1], 'difficult': truth[3][o0:o1]})
            evaluator.update(predictions, targets)
        report = evaluator.compute()
        return self._figures(report, labels)

    def _evaluator(self, names):
        settings = dict(classes=names, box_format=self.box_format, protocol=self.protocol)
        if self.protocol == 'coco':
            settings.update(max_detections=[1, 10, 100], iou=self.iou_thresholds or TORCH_IOU_THRESHOLDS,
                            recall_points=self.rec_thresholds or TORCH_REC_THRESHOLDS)
        else:
            settings.update(summary=True)
            if self.rec_thresholds is not None:  # VOC's interpolated method, at these points
                settings.update(metric='101point', recall_points=self.rec_thresholds)
            if self.iou_thresholds is not None:
                raise ScoringError("iou_thresholds: protocol='voc' takes the twelve numbers' own (0.5:0.95)")
        return Evaluator(**settings)

    def _figures(self, report, labels):
        figures = report.summary()
        found = collections.OrderedDict(
            (key, -1.0 if value != value else float(value)) for key, value in zip(SUMMARY_KEYS, figures))
        if self.class_metrics and report.coco is not None:
            found['map_per_class'], found['mar_100_per_class'] = _per_class(report.coco)
        elif self.class_metrics:
            at = report.at('all', 100)
            found['map_per_class'] = np.array([np.mean([at.ap[c][t] for t in at.thresholds]) for c in report.classes])
            found['mar_100_per_class'] = np.array([np.mean([at.recall[c][t] for t in at.thresholds])
                                                   for c in report.classes])
        else:
            found['map_per_class'], found['mar_100_per_class'] = -1.0, -1.0
        found['classes'] = np.array(labels, dtype=np.int64)
        if self.extended_summary and report.coco is not None:
            found['precision'], found['recall'], found['scores'] = (report.coco.precision, report.coco.recall,
                                                                    report.coco.scores)
        return _as_tensors(found) if 'torch' in sys.modules else found


def _gathered(preds, target):
    """A batch read natively (numpy arrays, CPU tensors), or None where the
    image-by-image reader must name what is wrong or convert it."""
    if not _evaluator.NATIVE_BATCHES or not all(isinstance(t, dict) for t in target):
        return None
    # Crowd flags where the native reader looks for its flags; category ids as labels of any class.
    crowd = [dict(t, difficult=t.get('iscrowd')) for t in target]
    g = _native.gather_batch(predictions=preds, targets=crowd, classes=2 ** 31 - 1)
    return None if g is None else _evaluator._gathered_columns(g)


def _read_images(preds, target):
    """The batch read image by image, as the native reader's columns."""
    found, truths = [], []
    for k, (p, t) in enumerate(zip(preds, target)):
        where = 'image %d of the batch' % k
        boxes = _array(p, 'boxes', where, np.float64).reshape(-1, 4)
        scores, labels = _array(p, 'scores', where, np.float64).reshape(-1), _labels(p, where)
        crowd = t.get('iscrowd') if isinstance(t, dict) else None
        t_boxes, t_labels = _array(t, 'boxes', where, np.float64).reshape(-1, 4), _labels(t, where)
        flags = (np.zeros(len(t_labels), np.uint8) if crowd is None else
                 as_array(crowd, '%s: iscrowd' % where).astype(np.uint8).reshape(-1))
        if len(scores) != len(boxes) or len(labels) != len(boxes):
            raise ScoringError('%s: boxes, scores and labels of different lengths' % where)
        if len(t_labels) != len(t_boxes) or len(flags) != len(t_boxes):
            raise ScoringError('%s: target boxes, labels and iscrowd of different lengths' % where)
        found.append((boxes, scores, labels))
        truths.append((t_boxes, t_labels, flags))
    return ((np.array([len(f[1]) for f in found], np.int64), _stacked([f[2] for f in found], np.int64),
             _stacked([f[1] for f in found], np.float64), _stacked([f[0] for f in found], np.float64, 4)),
            (np.array([len(t[1]) for t in truths], np.int64), _stacked([t[1] for t in truths], np.int64),
             _stacked([t[0] for t in truths], np.float64, 4), _stacked([t[2] for t in truths], np.uint8)))


def _stacked(parts, dtype, width=None):
    if not parts:
        return np.zeros((0, width) if width else 0, dtype)
    return np.concatenate([np.asarray(p, dtype) for p in parts])


def _joined(chunks):
    """Every update's columns as one set of each side."""
    return tuple(_evaluator._joined([c[side] for c in chunks]) for side in range(2))


def _numbers(values, what, kind):
    try:
        return [kind(v) for v in values]
    except (TypeError, ValueError):
        raise ScoringError('%s: a list of numbers, got %r' % (what, values))


def _per_class(coco):
    """Each category's AP (every area, the largest cap) and recall at 100
    detections, means over the thresholds of the defined cells; -1 where none."""
    a = coco.areas.index('all')
    m, m100 = len(coco.caps) - 1, coco.caps.index(100)
    aps, ars = [], []
    for k in range(coco.precision.shape[2]):
        p = coco.precision[:, :, k, a, m]
        r = coco.recall[:, k, a, m100]
        aps.append(float(np.mean(p[p > -1])) if (p > -1).any() else -1.0)
        ars.append(float(np.mean(r[r > -1])) if (r > -1).any() else -1.0)
    return np.array(aps), np.array(ars)


def _array(given, key, where, dtype):
    if not isinstance(given, dict) or key not in given:
        raise ScoringError("%s: a dict with '%s'" % (where, key))
    try:
        return np.ascontiguousarray(as_array(given[key], '%s: %s' % (where, key)), dtype=dtype)
    except (TypeError, ValueError) as error:
        raise ScoringError('%s: %s: %s' % (where, key, error))


def _labels(given, where):
    labels = _array(given, 'labels', where, np.float64).reshape(-1)
    if len(labels) and (np.any(labels != np.floor(labels)) or not np.isfinite(labels).all()):
        raise ScoringError('%s: labels must be integers (category ids)' % where)
    return labels.astype(np.int64)


def _as_tensors(found):
    """The figures as the torch metric gives them: float32 tensors, the
    classes int32 (the arrays of extended_summary as they are)."""
    import torch
    kinds = dict(classes=torch.int32, precision=None, recall=None, scores=None)
    return collections.OrderedDict((k, torch.as_tensor(v, dtype=kinds.get(k, torch.float32)))
                                   for k, v in found.items())
