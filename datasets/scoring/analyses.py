"""After the number: operating points and calibration, from a report's
outcomes (the engine's, for the view shown) and its confidences. Each is
defined in docs/api.md word for word.

Detections kept by a cap and ranked (removed ones never count) are either
true positives, false positives, or ignored (they claim an object that does
not count, or fall outside the area range unmatched): ignored ones are in
neither precision's count nor calibration's.
"""
from __future__ import division, print_function

import collections

import numpy as np

from .arguments import ScoringError, _thread_count
from .views import counted_in_view, native_points
from .native import Mapping, OUTCOME_FALSE_POSITIVE, OUTCOME_REMOVED, OUTCOME_TRUE_POSITIVE, _native

# One point of a class's curve: all detections at or above `confidence` kept.
OperatingPoint = collections.namedtuple('OperatingPoint', 'confidence precision recall f1')
# One bin of a calibration: [lo, hi) (the last closed at 1), its detections,
# their mean confidence and the share of them that is correct.
CalibrationBin = collections.namedtuple('CalibrationBin', 'lo hi count mean_confidence correct')


class OperatingPoints(object):
    """A class's precision, recall and F1 at each distinct confidence
    (falling), its best-F1 point (`best`: the highest confidence among equal
    F1s; NaN throughout for a class without detections or counted objects),
    and the point at the confidence asked for (`at`, or None)."""

    def __init__(self, confidences, precision, recall, f1, best, at):
        self.confidences, self.precision, self.recall, self.f1 = confidences, precision, recall, f1
        self.best, self.at = best, at

    def __repr__(self):
        return '<OperatingPoints: %d confidences, best F1 %.4f at %r>' % (
            len(self.confidences), self.best.f1, self.best.confidence)


MeanF1 = collections.namedtuple('MeanF1', 'confidences f1 best')
ConfidenceCurves = collections.namedtuple('ConfidenceCurves', 'confidences precision recall f1')


class Confusion(object):
    """Which class each detection finds: `counts`, rows the object's class
    then 'background' (`rows`), columns the detection's class then 'missed'
    (`columns`); `by_row` and `by_column`, each row or column divided by its
    sum (NaN for an empty one); `confidence[c]`, the lowest confidence kept."""

    def __init__(self, counts, classes, iou, confidence):
        self.counts = counts
        self.rows = list(classes) + ['background']
        self.columns = list(classes) + ['missed']
        self.iou, self.confidence = iou, confidence
        with np.errstate(invalid='ignore', divide='ignore'):
            self.by_row = counts / counts.sum(axis=1, keepdims=True)
            self.by_column = counts / counts.sum(axis=0, keepdims=True)

    def __repr__(self):
        return '<Confusion: %d classes at IoU %r>' % (len(self.rows) - 1, self.iou)


class Calibration(object):
    """Per class and pooled (`classes[c]`, `pooled`): the bins, ECE (the
    count-weighted mean of |correct - mean confidence|) and MCE (the largest
    such gap over non-empty bins; NaN without detections)."""

    def __init__(self, bins, classes, pooled):
        self.bins, self.classes, self.pooled = bins, classes, pooled

    def __repr__(self):
        return '<Calibration: %d bins, ECE %.4f, MCE %.4f>' % (self.bins, self.pooled['ece'], self.pooled['mce'])


def _number(value, what):
    """A number argument, or a ScoringError naming it."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ScoringError('%s: a number, got %r' % (what, value))
    if number != number:
        raise ScoringError('%s: a number, got NaN' % (what,))
    return number


def _ranked(report, classname, iou):
    """The class's detections in rank order that a cap keeps: their
    confidences and outcomes at the threshold, and which are true or false
    positives (not ignored)."""
    outcomes = np.asarray(report.outcomes(classname, iou))
    present = outcomes != OUTCOME_REMOVED
    confidences, outcomes = report.confidences(classname)[present], outcomes[present]
    kept = (outcomes == OUTCOME_TRUE_POSITIVE) | (outcomes == OUTCOME_FALSE_POSITIVE)
    return confidences, outcomes, kept


def _curves_at_confidences(report, classes, iou, best_only=False):
    """Per class of `classes`: (levels, precision, recall, f1) at each of its
    distinct confidences, falling (with `best_only`, its best-F1 level
    alone), and the index of its best-F1 level (None without detections or
    counted objects): one native pass over them all."""
    ranked = [_ranked(report, c, iou) for c in classes]
    counts = np.array([len(r[0]) for r in ranked], dtype=np.int64)
    joined = [np.ascontiguousarray(np.concatenate([r[k] for r in ranked]) if ranked else np.zeros(0), dtype)
              for k, dtype in ((0, np.float64), (1, np.uint8))]
    curves = _native.confidence_curves(confidences=joined[0], outcomes=joined[1], counts=counts,
                                       npos=np.array([report.objects[c] for c in classes], dtype=np.int64),
                                       best_only=best_only)
    columns = [np.frombuffer(getattr(curves, f), np.float64) for f in ('confidence', 'precision', 'recall', 'f1')]
    levels, best = np.frombuffer(curves.levels, np.int64), np.frombuffer(curves.best, np.int64).tolist()
    ends = np.cumsum(levels).tolist()
    return [(tuple(column[end - n:end] for column in columns), None if b < 0 else b)
            for end, n, b in zip(ends, levels.tolist(), best)]


def _best_point(levels, precision, recall, f1, best):
    """The best-F1 point: the highest confidence among equal F1s; NaN
    without detections or counted objects."""
    if best is None:
        return OperatingPoint(float('nan'), float('nan'), float('nan'), float('nan'))
    return OperatingPoint(float(levels[best]), float(precision[best]), float(recall[best]), float(f1[best]))


def best_confidences(report, iou):
    """Each class's best-F1 confidence (NaN: none), in class order."""
    return [_best_point(*(curve + (best,))).confidence for curve, best in
            _curves_at_confidences(report, report.classes, iou, best_only=True)]


def operating_points(report, classname, iou=None, confidence=None):
    (levels, precision, recall, f1), top = _curves_at_confidences(report, [classname], iou)[0]
    best = _best_point(levels, precision, recall, f1, top)
    at = None
    if confidence is not None:
        c = _number(confidence, 'confidence')
        reached = np.flatnonzero(levels >= c)
        if len(reached) == 0:
            at = OperatingPoint(c, 0.0, 0.0, 0.0)
        else:
            j = reached[-1]
            at = OperatingPoint(c, float(precision[j]), float(recall[j]), float(f1[j]))
    return OperatingPoints(levels, precision, recall, f1, best, at)


def confidence_curves(report, iou=None):
    """The means over the classes with counted objects of precision, recall
    and F1 at the confidences k/1000, k = 0..1000 (each class at its last
    distinct confidence at or above the grid's; 0 above its highest): a
    ConfidenceCurves."""
    grid = np.arange(1001) / 1000.0
    classes = [c for c in report.classes if report.objects[c] > 0]
    if not classes:
        nothing = np.full(len(grid), np.nan)
        return ConfidenceCurves(grid, nothing, nothing, nothing)
    totals = [np.zeros(len(grid)) for _ in range(3)]
    for (levels, precision, recall, f1), _ in _curves_at_confidences(report, classes, iou):
        j = np.searchsorted(-levels, -grid, side='right') - 1
        for total, values in zip(totals, (precision, recall, f1)):
            total += np.where(j >= 0, values[np.maximum(j, 0)] if len(values) else 0.0, 0.0)
    return ConfidenceCurves(grid, *[total / len(classes) for total in totals])


def mean_f1(report, iou=None):
    curves = confidence_curves(report, iou)
    if np.isnan(curves.f1).all():
        return MeanF1(curves.confidences, curves.f1, (float('nan'), float('nan')))
    top = np.flatnonzero(curves.f1 == curves.f1.max())[-1]  # the grid rises: the last is the highest confidence
    return MeanF1(curves.confidences, curves.f1, (float(curves.confidences[top]), float(curves.f1[top])))


def confusion(report, iou=0.5, confidence=None):
    """The confusion matrix of the view's classes (see docs/api.md), with
    the classic overlap, or under the COCO protocol with its own."""
    from .native import _native
    given = report._samples_from
    if report.coco is None and (given is None or 'detections' not in given):
        raise ValueError('confusion: a report of score() or the Evaluator')
    t = _number(iou, 'iou')
    classes = list(report.classes)
    if confidence is None:
        if t not in report.thresholds:
            raise ValueError('confusion: each class\'s best-F1 confidence needs IoU %r among the thresholds scored '
                             '(%s), or give confidence=' % (t, ', '.join(repr(x) for x in report.thresholds)))
        # NaN: every detection of the class
        kept_from = [-np.inf if best != best else best for best in best_confidences(report, t)]
    elif isinstance(confidence, dict):
        kept_from = [_number(confidence.get(c, -np.inf), 'confidence[%r]' % (c,)) for c in classes]
    else:
        kept_from = [_number(confidence, 'confidence')] * len(classes)
    if report.coco is not None:
        from .coco import coco_confusion_inputs
        inputs = coco_confusion_inputs(report)
    else:
        inputs = _voc_confusion_inputs(report, given, classes)
    cells = _native.confusion(classes=len(classes), iou=t, kept_from=kept_from, threads=_thread_count(None),
                              **inputs)
    matrix = np.frombuffer(cells, dtype=np.int64).reshape(len(classes) + 1, len(classes) + 1)
    return Confusion(matrix, classes, t, collections.OrderedDict(zip(classes, kept_from)))


def _voc_confusion_inputs(report, given, classes):
    """The confusion's objects and detections of a VOC-protocol report."""
    truth = given['truth']
    ids = dict((n, i) for i, n in enumerate(classes))
    to_label = np.array([ids.get(n, -1) for n in truth.names] + [-1], dtype=np.int32)
    labels = to_label[np.where(truth.object_class >= 0, truth.object_class, len(truth.names))]
    found = [given['detections'][c] for c in classes]
    counts = [len(d.image) for d in found]
    ranks = []
    for d in found:
        rank = np.empty(len(d.image), dtype=np.int64)
        rank[np.asarray(d.order, dtype=np.int64)] = np.arange(len(d.image), dtype=np.int64)
        ranks.append(rank)

    def joined(parts, dtype, width=None):
        if not parts or not sum(counts):
            return np.zeros(0 if width is None else (0, width), dtype=dtype)
        return np.ascontiguousarray(np.concatenate(parts), dtype=dtype)
    return dict(
        object_image=np.ascontiguousarray(truth.image, dtype=np.int64), object_label=labels,
        object_difficult=np.ascontiguousarray(truth.difficult, dtype=np.uint8),
        object_boxes=np.ascontiguousarray(truth.boxes, dtype=np.float64), object_crowd=None,
        detection_image=joined([d.image for d in found], np.int64),
        detection_label=np.repeat(np.arange(len(classes), dtype=np.int32), counts),
        detection_confidence=joined([d.confidence for d in found], np.float64),
        detection_rank=joined(ranks, np.int64),
        detection_boxes=joined([np.asarray(d.boxes, dtype=np.float64).reshape(-1, d.columns)[:, :4] for d in found],
                               np.float64, 4),
        images=len(given['image_ids']))


def calibration(report, iou=None, bins=15):
    if isinstance(bins, bool) or not isinstance(bins, int) or bins < 1:
        raise ScoringError('bins: a positive int, got %r' % (bins,))
    ranked = [_ranked(report, c, iou) for c in report.classes]
    confidences = np.concatenate([r[0] for r in ranked]) if ranked else np.zeros(0)
    outside = np.flatnonzero((confidences < 0) | (confidences > 1) | np.isnan(confidences))
    if len(outside):  # ignored detections' confidences too
        ends = np.cumsum([len(r[0]) for r in ranked])
        c = report.classes[int(np.searchsorted(ends, outside[0], side='right'))]
        raise ScoringError('calibration: %s has confidences outside [0, 1] (%r): they are not probabilities'
                           % (c, float(confidences[outside[0]])))
    kept = np.concatenate([r[2] for r in ranked]) if ranked else np.zeros(0, bool)
    confidence = confidences[kept]
    correct = (np.concatenate([r[1] for r in ranked])[kept] == OUTCOME_TRUE_POSITIVE).astype(np.float64) \
        if ranked else np.zeros(0)
    edges = np.arange(bins + 1) / bins  # bin k is [edges[k], edges[k + 1]); the last holds 1 too
    index = np.minimum(np.searchsorted(edges, confidence, side='right') - 1, bins - 1)
    # Every class's bins in one count: each (class, bin) sums its own
    # detections in their order, as a count of the class alone would.
    sizes = [int(np.count_nonzero(r[2])) for r in ranked]
    key = np.repeat(np.arange(len(sizes), dtype=np.int64), sizes) * bins + index
    counts, sums, hits = [np.bincount(key, weights=w, minlength=len(sizes) * bins).reshape(len(sizes), bins)
                          for w in (None, confidence, correct)]
    per_class = dict((c, _binned(edges, counts[k], sums[k], hits[k], sizes[k]))
                     for k, c in enumerate(report.classes))
    # Pooled: the counts add up exactly; the confidences are summed in their own order.
    pooled = _binned(edges, counts.sum(axis=0), np.bincount(index, weights=confidence, minlength=bins)[:bins],
                     hits.sum(axis=0), len(confidence))
    return Calibration(bins, per_class, pooled)


def _binned(edges, counts, sums, hits, total):
    """A Calibration entry from its bins' counts, confidence sums and correct counts."""
    found, gaps, weighted = [], [], 0.0
    for k, (count, summed, hit) in enumerate(zip(counts.tolist(), sums.tolist(), hits.tolist())):
        count = int(count)
        if count:
            mean_confidence, share = summed / count, hit / count
            gaps.append(abs(share - mean_confidence))
            weighted += count * gaps[-1]
        else:
            mean_confidence = share = float('nan')
        found.append(CalibrationBin(float(edges[k]), float(edges[k + 1]), count, mean_confidence, share))
    return {'bins': found, 'ece': weighted / total if total else float('nan'),
            'mce': max(gaps) if gaps else float('nan'), 'detections': total}


# ---- annotations to check ------------------------------------------------------

# One likely annotation error: the image (its id), the class and box of what
# it is about (the detection, for a missing object; else the annotation),
# the confidence of the detection that points at it (None for a pair of
# annotations), its kind (SUSPECT_KINDS) and a reason in words; `other`: the
# detection's class (a wrong label: what the label may be), the other
# object's box (a duplicate), else None.
Suspect = collections.namedtuple('Suspect', 'image classname box confidence kind reason other')
SUSPECT_KINDS = ('missing object', 'wrong label', 'loose box', 'duplicate annotation')
# The overlaps the definitions name (docs/api.md).
NOTHING_BELOW, WRONG_LABEL_ABOVE, LOOSE_ABOVE, DUPLICATE_ABOVE = 0.1, 0.7, 0.3, 0.9


class _Objects(object):
    """The objects that suspects look at: per object its class position
    (`label`, -1 for a class not scored), image, box, whether it counts in
    the view, and `crowd` (None under the VOC protocol, whose overlap is the
    classic one; else per object, for the COCO protocol's overlap)."""

    def __init__(self, label, image, boxes, counted, crowd, image_count):
        self.label = np.ascontiguousarray(label, dtype=np.int64)
        self.image = np.ascontiguousarray(image, dtype=np.int64)
        self.boxes = np.ascontiguousarray(np.asarray(boxes, dtype=np.float64).reshape(-1, 4))
        self.counted = np.ascontiguousarray(counted, dtype=np.uint8)
        self.crowd = None if crowd is None else np.ascontiguousarray(crowd, dtype=np.uint8)
        self.image_count = image_count


# One class's detections as suspects read them, in the class's file order:
# images, confidences, boxes (4 each: the protocol's form), the ranking
# (positions, most confident first) and, under the COCO protocol, per
# ranked detection the object it claimed at the threshold (-1: none; None
# under the VOC protocol, whose claims follow from the overlaps).
_ClassRows = collections.namedtuple('_ClassRows', 'image confidence boxes order claimed')


def suspects(report, iou=0.5):
    given = report._samples_from
    if report.coco is None and (given is None or 'detections' not in given):
        raise ValueError('suspects: a report of score() or the Evaluator')
    t = _number(iou, 'iou')
    if t not in report.thresholds:
        raise ValueError('suspects: IoU %r is not among the thresholds scored (%s)' % (
            t, ', '.join(repr(x) for x in report.thresholds)))
    if report.coco is not None:
        from .coco import coco_suspect_rows
        objects, rows, ids = coco_suspect_rows(report, t)
        objects, rows = _Objects(*(objects + (len(ids),))), [_ClassRows(*r) for r in rows]
    else:
        objects, rows, ids = _voc_suspect_rows(report, given)
    # Confidence falling (equal ones: class order, then file order; within a
    # class missing objects, wrong labels, then loose boxes), pairs last.
    pointed, pairs = _found_suspects(report, t, rows, objects, ids)
    return [s[1] for s in sorted(pointed, key=lambda s: s[0])] + pairs


def _voc_suspect_rows(report, given):
    truth, ids = given['truth'], given['image_ids']
    names = dict((n, i) for i, n in enumerate(report.classes))
    to_label = np.array([names.get(n, -1) for n in truth.names] + [-1], dtype=np.int64)
    objects = _Objects(to_label[np.where(truth.object_class >= 0, truth.object_class, len(truth.names))],
                       truth.image, truth.boxes, counted_in_view(truth, report.area_ranges[report.area]), None,
                       len(ids))
    rows = []
    for c in report.classes:
        d = given['detections'][c]
        n = len(d.image)
        rows.append(_ClassRows(d.image, d.confidence, np.asarray(d.boxes, dtype=np.float64).reshape(n, d.columns)[:, :4],
                               d.order, None))
    return objects, rows, ids


class _Joined(object):
    """Every class's detections back to back (class order, file order
    within a class), as find_suspects reads them; `label` and `position`
    (the row's place in its class) of global rows."""

    def __init__(self, report, t, rows):
        counts = [len(d.image) for d in rows]
        self.counts = np.array(counts, dtype=np.int64)
        self.starts = np.cumsum([0] + counts[:-1]).astype(np.int64)
        present = [d for d in rows if len(d.image)]

        def joined(parts, dtype, shape=(0,)):
            return np.ascontiguousarray(np.concatenate([np.asarray(p, dtype=dtype) for p in parts]) if parts
                                        else np.zeros(shape, dtype))
        self.image = joined([d.image for d in present], np.int64)
        self.confidence = joined([d.confidence for d in present], np.float64)
        self.boxes = joined([np.asarray(d.boxes, dtype=np.float64).reshape(-1, 4) for d in present], np.float64,
                            (0, 4))
        self.order = joined([d.order for d in present], np.int64)
        self.outcome = joined([report.outcomes(c, t) for c, d in zip(report.classes, rows) if len(d.image)],
                              np.uint8)
        self.claimed = None
        if any(d.claimed is not None for d in rows):
            self.claimed = joined([d.claimed if d.claimed is not None else np.full(len(d.image), -1)
                                   for d in present], np.int64)
        self.npos = np.array([report.objects[c] for c in report.classes], dtype=np.int64)

    def place(self, found):
        """The class and the place within it of each global row, as lists
        (the class: the last whose first row is at or before it)."""
        label = np.searchsorted(self.starts, found, side='right') - 1
        return label.tolist(), (found - self.starts[label]).tolist()


def _found_suspects(report, t, rows, objects, ids):
    """(sort key, Suspect) of every suspect but the pairs of annotations,
    and the pairs in file order: one native pass over every class's
    detections (the confident ones and the true positives) and their
    images' objects."""
    given = _Joined(report, t, rows)
    found = _native.find_suspects(
        object_image=objects.image, object_label=objects.label, object_boxes=objects.boxes,
        object_counted=objects.counted, object_crowd=objects.crowd, counts=given.counts, npos=given.npos,
        detection_image=given.image, detection_boxes=given.boxes, detection_confidence=given.confidence,
        detection_order=given.order, detection_outcome=given.outcome, detection_claimed=given.claimed,
        images=objects.image_count, threshold=t, nothing_below=NOTHING_BELOW, wrong_label_above=WRONG_LABEL_ABOVE,
        loose_above=LOOSE_ABOVE, duplicate_above=DUPLICATE_ABOVE, threads=_thread_count(None))
    column = lambda name, dtype=np.int64: np.frombuffer(getattr(found, name), dtype)  # noqa: E731
    names = list(report.classes)
    entries = []
    missing = column('missing')
    missing_reason = 'a confident detection (%%.4f) that no object of any class overlaps above %g' % NOTHING_BELOW
    for k, position, confidence, image, box in zip(*(list(given.place(missing)) +
                                                     _listed(missing, given.confidence, given.image, given.boxes))):
        entries.append(((-confidence, k, position, 0), Suspect(
            ids[image], names[k], tuple(box), confidence, 'missing object', missing_reason % confidence, None)))
    wrong, other_of = column('wrong'), column('wrong_object')
    for k, position, confidence, image, label, box, overlap_of in zip(*(
            list(given.place(wrong)) + _listed(wrong, given.confidence, given.image) +
            _listed(other_of, objects.label, objects.boxes) + [column('wrong_overlap', np.float64).tolist()])):
        other = names[label] if label >= 0 else 'a class not scored'
        entries.append(((-confidence, k, position, 1), Suspect(
            ids[image], other, tuple(box), confidence, 'wrong label',
            'a confident %s detection (%.4f) overlaps this %s object by %.4f' % (
                names[k], confidence, other, overlap_of), names[k])))
    loose_reason = 'never matched, while a confident detection (%%.4f) overlaps it by %%.4f, %s the threshold %g' % (
        'below' if objects.crowd is not None else 'at most', t)
    loose = column('loose_detection')
    for k, confidence, o, image, box, overlap_of in zip(*(
            [given.place(loose)[0]] + _listed(loose, given.confidence) +
            _listed(column('loose_object'), np.arange(len(objects.label)), objects.image, objects.boxes) +
            [column('loose_overlap', np.float64).tolist()])):
        entries.append(((-confidence, k, o, 2), Suspect(
            ids[image], names[k], tuple(box), confidence, 'loose box', loose_reason % (confidence, overlap_of),
            None)))
    pairs = [Suspect(ids[image], names[label], tuple(box), None, 'duplicate annotation',
                     'two %s objects overlap by %.4f' % (names[label], v), tuple(other))
             for image, label, box, other, v in zip(*(
                 _listed(column('duplicate_first'), objects.image, objects.label, objects.boxes) +
                 _listed(column('duplicate_second'), objects.boxes) +
                 [column('duplicate_overlap', np.float64).tolist()]))]
    return entries, pairs


def _listed(rows, *columns):
    """The columns at `rows`, each as a list of plain values."""
    return [column[rows].tolist() for column in columns]


# ---- the images to look at -------------------------------------------------------

# One image's figures for one class at the threshold: its true and false
# positives (false_positive_types: by type, where the report is diagnosed,
# else None), its counted objects never matched, and its cost: the class's AP
# without the image minus its AP with it (NaN where the AP without it is not
# defined: no counted object left).
ImageClass = collections.namedtuple('ImageClass', 'true_positives false_positives false_positive_types missed cost')
# One image: its id, the mean of its classes' costs (NaN where none is
# defined) and its classes (those it has a detection or counted object of).
ImageCost = collections.namedtuple('ImageCost', 'image cost classes')
# An image's false positives of one class, by type (the fields are ERROR_TYPES).
FalsePositiveTypes = collections.namedtuple('FalsePositiveTypes', 'duplicate classification localisation both background')
# Images whose removal is scored in one native call per class: the weights
# of a call are this many images by the whole list.
_IMAGES_PER_CALL = 256


def _replayed_without_each(report, job, involved, image_count, weights, threads):
    """The class's AP without each involved image, by the bootstrap's replay
    of a sample that weighs the image 0 (the methods other than the area
    one), _IMAGES_PER_CALL images a call."""
    from .arguments import _thread_count
    from .native import AP_METHODS
    costs = np.empty(len(involved))
    for start in range(0, len(involved), _IMAGES_PER_CALL):
        chosen = involved[start:start + _IMAGES_PER_CALL]
        rows = np.arange(len(chosen))
        weights[rows, chosen] = 0
        costs[start:start + len(chosen)] = np.frombuffer(_native.bootstrap(
            classes=[job], image_count=image_count, thresholds=1, method=AP_METHODS.index(report.metric),
            sum_block=report._sum_block, samples=len(chosen), seed=0, weights=weights[:len(chosen)],
            threads=_thread_count(threads), recall_points=native_points(
                report.coco.recall_points if report.coco is not None else report.recall_points)), np.float64)
        weights[rows, chosen] = 1
    return costs


class _ImageClassTable(object):
    """Every (image, class) figure of one images() call as columns, rows by
    image and then class order; the entries are made when asked for (a
    Python object per entry costs more than the figures themselves)."""

    def __init__(self, names, parts):
        columns = [np.concatenate(column) for column in zip(*parts)]
        image, label, true_positives, false_positives, missed, cost, types = columns
        order = np.argsort(image, kind='mergesort')  # each class's images rise: class order within an image
        self.image, self.label = image[order], label[order]
        self.true_positives, self.false_positives = true_positives[order], false_positives[order]
        self.missed, self.cost = missed[order], cost[order]
        self.types = None if types.shape[1] == 0 else types[order]
        self.names = names

    def entry(self, row):
        types = None if self.types is None else FalsePositiveTypes._make(self.types[row].tolist())
        return ImageClass(int(self.true_positives[row]), int(self.false_positives[row]), types,
                          int(self.missed[row]), float(self.cost[row]))


class ImageClasses(Mapping):
    """An image's classes (those it has a detection or counted object of),
    in the report's class order: class name -> ImageClass."""

    def __init__(self, table, lo, hi):
        self._table, self._lo, self._hi = table, lo, hi

    def __len__(self):
        return self._hi - self._lo

    def __iter__(self):
        names = self._table.names
        return iter([names[k] for k in self._table.label[self._lo:self._hi].tolist()])

    def __getitem__(self, classname):
        names = self._table.names
        for row in range(self._lo, self._hi):
            if names[self._table.label[row]] == classname:
                return self._table.entry(row)
        raise KeyError(classname)

    def __repr__(self):
        return 'ImageClasses({%s})' % ', '.join('%r: %r' % item for item in self.items())


def _image_class_columns(involved, label, true_positives, false_positives, missed, costs, types):
    """One class's rows of an _ImageClassTable."""
    n = len(involved)
    return (involved, np.full(n, label, dtype=np.int64), true_positives[involved], false_positives[involved],
            missed, costs, np.zeros((n, 0), dtype=np.int64) if types is None else types)


def images(report, iou=0.5, threads=None):
    from .arguments import _thread_count
    from .native import BootstrapClass, ERROR_TYPES
    given = report._samples_from
    if report.coco is None and given is None:
        raise ValueError('images: a report of score() or the Evaluator')
    t = _number(iou, 'iou')
    if t not in report.thresholds:
        raise ValueError('images: IoU %r is not among the thresholds scored (%s)' % (
            t, ', '.join(repr(x) for x in report.thresholds)))
    row = report.thresholds.index(t)
    image_count = report._image_count_distinct
    parts = []
    weights = None if report.metric == 'area' else np.ones((_IMAGES_PER_CALL, image_count), dtype=np.int32)
    area_jobs = []  # the area AP's classes, scored without each image on one team after the loop
    for label, (c, (ranked_images, counted)) in enumerate(zip(report.classes, report._bootstrap_inputs())):
        outcomes = np.ascontiguousarray(report._outcomes[c][row], dtype=np.uint8)
        present = outcomes != OUTCOME_REMOVED
        true_positives = np.bincount(ranked_images[outcomes == OUTCOME_TRUE_POSITIVE], minlength=image_count)
        false_positives = np.bincount(ranked_images[outcomes == OUTCOME_FALSE_POSITIVE], minlength=image_count)
        involved = np.flatnonzero((np.bincount(ranked_images[present], minlength=image_count) > 0) | (counted > 0))
        types = None
        if report.background is not None:
            assert tuple(ERROR_TYPES) == FalsePositiveTypes._fields
            codes = report.false_positive_types(c, t)  # per rank: 0, or 1 + the type's index
            types = np.array([np.bincount(ranked_images[codes == k + 1], minlength=image_count)[involved]
                              for k in range(len(ERROR_TYPES))], dtype=np.int64).T.reshape(len(involved), -1)
        job = BootstrapClass(count=len(ranked_images), outcomes=outcomes, image=ranked_images, counted=counted)
        if report.metric == 'area':  # each image taken out by a walk over the true positives
            costs = None  # filled in below
            area_jobs.append((len(parts), c, job, np.ascontiguousarray(involved, dtype=np.int64)))
        else:
            costs = _replayed_without_each(report, job, involved, image_count, weights, threads)
            costs -= report.ap[c][report.thresholds[row]]
        parts.append(_image_class_columns(involved, label, true_positives, false_positives,
                                          counted[involved] - true_positives[involved], costs, types))
    if area_jobs:
        found = _native.area_ap_without_each(
            jobs=[job for _, _, job, _ in area_jobs], image_count=image_count,
            removed=[involved for _, _, _, involved in area_jobs], sum_block=report._sum_block,
            threads=_thread_count(threads))
        for (k, c, _, _), without in zip(area_jobs, found):
            costs = np.frombuffer(without, np.float64) - report.ap[c][report.thresholds[row]]
            parts[k] = parts[k][:5] + (costs,) + parts[k][6:]
    if not parts:
        return []
    table = _ImageClassTable(list(report.classes), parts)
    return _ranked_images(table, report.image_ids if report.coco is not None else given['image_ids'], image_count)


def _ranked_images(table, ids, image_count):
    """The ImageCosts of the table's images, largest cost first; NaN last;
    equal costs in list order."""
    defined = ~np.isnan(table.cost)
    # Summed one by one in class order within an image: the same on every host.
    sums = np.bincount(table.image[defined], weights=table.cost[defined], minlength=image_count)
    counts = np.bincount(table.image[defined], minlength=image_count)
    listed = np.flatnonzero(np.bincount(table.image, minlength=image_count))
    bounds = np.searchsorted(table.image, listed, side='left').tolist() + [len(table.image)]
    with np.errstate(invalid='ignore', divide='ignore'):
        mean = np.where(counts[listed] > 0, sums[listed] / np.maximum(counts[listed], 1), np.nan)
    undefined = np.isnan(mean)
    order = np.lexsort((np.arange(len(listed)), np.where(undefined, 0.0, -mean), undefined))
    image_of, mean_of = listed.tolist(), mean.tolist()
    return [ImageCost(ids[image_of[j]], mean_of[j], ImageClasses(table, bounds[j], bounds[j + 1]))
            for j in order.tolist()]
