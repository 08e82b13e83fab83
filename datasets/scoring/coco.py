"""The COCO protocol and COCO files, on the engine's COCO pass.

Its figures are, to the bit, those of the field's reference tool for boxes:
precision (T x R x K x A x M), recall (T x K x A x M), scores and the twelve
summary numbers, at its default settings or any a caller gives. The arrays
come from the native pass; the summary numbers are numpy means over them,
taken as the reference takes them, so that even their sums' order is its own.

A VOC layout scored under the COCO protocol is the layout as
`voc_as_coco` converts it (and `detscore export-coco` writes it): boxes
(xmin, ymin, xmax - xmin + 1, ymax - ymin + 1), the area width x height,
image ids 1, 2, ... in list order, category ids 1, 2, ... in class order.
"""
from __future__ import division, print_function

import collections
import numbers

import numpy as np

from .arguments import ScoringError, _thread_count, file_status, written_whole
from .native import _native, _text_types
from .report import ClassScores, Report, Summary
from .views import PROTOCOL_DEFAULT, recall_points_of

DIFFICULT_RULES = ('crowd', 'ignore', 'count')

# The reference's defaults, made as it makes them: numpy linspace values,
# not decimals (its 0.9 threshold is 0.8999999999999999).
COCO_THRESHOLDS = np.linspace(.5, 0.95, int(np.round((0.95 - .5) / .05)) + 1, endpoint=True)
COCO_RECALL_POINTS = np.linspace(.0, 1.00, int(np.round((1.00 - .0) / .01)) + 1, endpoint=True)
COCO_AREAS = (('all', (0.0, 1e5 ** 2)), ('small', (0.0, 32.0 ** 2)), ('medium', (32.0 ** 2, 96.0 ** 2)),
              ('large', (96.0 ** 2, 1e5 ** 2)))
COCO_CAPS = (1, 10, 100)
# A cap of None (no cap) as the native pass takes it.
_NO_CAP = 2 ** 62

CocoObjects = collections.namedtuple('CocoObjects', _native.COCO_OBJECTS_FIELDS)
CocoDetections = collections.namedtuple('CocoDetections', _native.COCO_DETECTIONS_FIELDS)


class CocoEvaluation(object):
    """The COCO protocol's own arrays of a report, as the reference tool
    has them (-1 where a figure is not defined):

    precision      float64 [threshold, recall point, category, area, cap]
    recall         float64 [threshold, category, area, cap]
    scores         float64, as precision: the confidence at each recall point
    stats          float64, the twelve summary numbers in the reference's order
    thresholds, recall_points, areas (names), area_ranges, caps,
    category_ids, image_ids   the settings and ids the axes follow
    """

    def __init__(self, precision, recall, scores, thresholds, recall_points, areas, caps, category_ids, image_ids):
        self.precision, self.recall, self.scores = precision, recall, scores
        self.thresholds = np.asarray(thresholds, dtype=np.float64)
        self.recall_points = np.asarray(recall_points, dtype=np.float64)
        self.areas = [name for name, _ in areas]
        self.area_ranges = collections.OrderedDict(areas)
        self.caps = list(caps)
        self.category_ids = np.asarray(category_ids)
        self.image_ids = np.asarray(image_ids)
        self.stats = self._stats()

    def _mean_of(self, precision, iou=None, area='all', cap=100):
        """One summary number: the mean of the defined cells of the
        precision (or recall) array at a threshold (all by default), area
        range and cap named by value; -1 where there are none."""
        a = [i for i, name in enumerate(self.areas) if name == area]
        m = [i for i, c in enumerate(self.caps) if c == cap]
        if precision:
            s = self.precision
            if iou is not None:
                s = s[np.where(iou == self.thresholds)[0]]
            s = s[:, :, :, a, m]
        else:
            s = self.recall
            if iou is not None:
                s = s[np.where(iou == self.thresholds)[0]]
            s = s[:, :, a, m]
        defined = s[s > -1]
        return -1.0 if len(defined) == 0 else float(np.mean(defined))

    def _stats(self):
        caps = self.caps + [None] * (3 - len(self.caps))  # absent settings: -1
        third = caps[2]
        figures = [self._mean_of(True), self._mean_of(True, iou=.5, cap=third),
                   self._mean_of(True, iou=.75, cap=third)]
        figures += [self._mean_of(True, area=a, cap=third) for a in ('small', 'medium', 'large')]
        figures += [self._mean_of(False, cap=c) for c in caps[:3]]
        figures += [self._mean_of(False, area=a, cap=third) for a in ('small', 'medium', 'large')]
        return np.array(figures)

    def summary(self):
        """The twelve numbers as a Summary, NaN where the reference has -1."""
        return Summary(*[float('nan') if v == -1 else float(v) for v in self.stats])

    def mean_ap(self, t, a, m):
        """The mean over the defined precision cells at one threshold, area
        and cap (the reference's AP at one threshold); NaN without any."""
        s = self.precision[t, :, :, a, m]
        defined = s[s > -1]
        return float(np.mean(defined)) if len(defined) else float('nan')

    def mean_recall(self, t, a, m):
        s = self.recall[t, :, a, m]
        defined = s[s > -1]
        return float(np.mean(defined)) if len(defined) else float('nan')


# ---- settings ------------------------------------------------------------------

def coco_thresholds(iou):
    """The IoU thresholds: the reference's by default; a range text
    'start:stop[:step]' made as the reference makes its own (numpy
    linspace); a number or a list of numbers as given."""
    if iou is None or iou is PROTOCOL_DEFAULT:
        return [float(t) for t in COCO_THRESHOLDS]
    if isinstance(iou, _text_types):
        values = []
        for part in iou.split(','):
            values.extend(_linspace_of(part.strip(), iou))
    elif isinstance(iou, numbers.Real) and not isinstance(iou, bool):
        values = [float(iou)]
    else:
        try:
            values = [float(t) for t in iou]
        except (TypeError, ValueError):
            raise ScoringError('iou: a number, a list of numbers or a text such as 0.5:0.95, got %r' % (iou,))
    if not values:
        raise ScoringError('iou: no threshold given')
    for t in values:
        if not 0.0 <= t <= 1.0:
            raise ScoringError('iou: %r is outside 0 <= IoU <= 1' % (t,))
    return values


def _linspace_of(part, whole):
    pieces = part.split(':')
    try:
        numbers_given = [float(p) for p in pieces]
    except ValueError:
        raise ScoringError("iou: %r is not a number or a range 'start:stop[:step]'" % (whole,))
    if len(pieces) == 1:
        return numbers_given
    if len(pieces) not in (2, 3):
        raise ScoringError("iou: %r is not a number or a range 'start:stop[:step]'" % (whole,))
    start, stop = numbers_given[:2]
    step = numbers_given[2] if len(pieces) == 3 else 0.05
    if not step > 0 or stop < start:
        raise ScoringError('iou: the range %r is empty or its step is not positive' % (part,))
    return [float(t) for t in np.linspace(start, stop, int(np.round((stop - start) / step)) + 1, endpoint=True)]


def coco_recall_points(points):
    if points is None:
        return [float(r) for r in COCO_RECALL_POINTS]
    return recall_points_of(points)


def coco_areas(areas):
    """[(name, (lo, hi))]: the reference's four ranges by default; names of
    them; or a dict name -> (lo, hi) of annotated areas."""
    named = collections.OrderedDict(COCO_AREAS)
    if areas is None:
        return list(COCO_AREAS)
    if isinstance(areas, _text_types):
        areas = [areas]
    if isinstance(areas, dict):
        chosen = []
        for name, bounds in areas.items():
            try:
                lo, hi = [float(b) for b in (named[name] if bounds is None and name in named else bounds)]
            except (TypeError, ValueError, KeyError):
                raise ScoringError('areas[%r]: (lo, hi), two numbers, got %r' % (name, bounds))
            chosen.append((str(name), (lo, hi)))
    else:
        chosen = []
        for name in areas:
            if name not in named:
                raise ScoringError('areas: %r is not one of %s (or give a dict name -> (lo, hi))' % (
                    name, ', '.join(named)))
            chosen.append((name, named[name]))
    if not chosen:
        raise ScoringError('areas: no area range given')
    return chosen


def coco_caps(max_detections):
    """The caps per image, the reference's 1, 10, 100 by default; None in
    a list means no cap. Sorted, as the reference sorts them: the largest
    is kept before matching, and the arrays' last axis follows this order."""
    if max_detections is None:
        return list(COCO_CAPS)
    given = [max_detections] if isinstance(max_detections, numbers.Integral) else max_detections
    try:
        caps = list(given)
    except TypeError:
        raise ScoringError('max_detections: a positive int or a list of them, got %r' % (max_detections,))
    for c in caps:
        if c is not None and (isinstance(c, bool) or not isinstance(c, numbers.Integral) or c < 1):
            raise ScoringError('max_detections: a positive int or None, got %r' % (c,))
    if not caps:
        raise ScoringError('max_detections: no cap given')
    return sorted(caps, key=lambda c: _NO_CAP if c is None else c)


# ---- files ---------------------------------------------------------------------------

def _bytes_of(source, what):
    """The bytes of a file named by `source`, or of a JSON value given."""
    if isinstance(source, _text_types):
        try:
            with open(source, 'rb') as f:
                return f.read(), source
        except EnvironmentError as error:
            raise ScoringError('%s: %s: %s' % (what, source, error.strerror or error))
        except (TypeError, ValueError) as error:  # a NUL in the path
            raise ScoringError('%s: %r: %s' % (what, source, error))
    import json  # only here: its import costs a fresh process milliseconds
    try:
        return json.dumps(source).encode('utf-8'), what
    except (TypeError, ValueError) as error:
        raise ScoringError('%s: not a path nor a JSON value: %s' % (what, error))


class CocoTruth(object):
    """A COCO ground truth: images and categories sorted by id (the order
    the reference scores them in), and the objects in file order."""

    def __init__(self, read, name):
        self.name = name
        ids = np.asarray(read.image_id, dtype=np.int64)
        order = np.argsort(ids, kind='mergesort')
        self.image_ids = ids[order]
        names = list(read.image_name)
        self.image_names = [names[i] for i in order]
        cats = np.asarray(read.category_id, dtype=np.int64)
        corder = np.argsort(cats, kind='mergesort')
        self.category_ids = cats[corder]
        cat_names = [list(read.category_name)[i] for i in corder]
        if len(set(cat_names)) == len(cat_names) and all(cat_names):
            self.classes = cat_names
        else:  # the report's classes must be distinct names
            self.classes = ['%s (id %d)' % (n, i) if n else 'id %d' % i for n, i in zip(cat_names, self.category_ids)]
        self.object_ids = np.asarray(read.object_id, dtype=np.int64)
        self.image = _positions(self.image_ids, np.asarray(read.object_image_id, dtype=np.int64),
                                '%s: annotations' % name, 'image_id', 'an image of the file')
        self.category = _positions(self.category_ids, np.asarray(read.object_category_id, dtype=np.int64),
                                   '%s: annotations' % name, 'category_id', 'a category of the file')
        self.boxes = np.asarray(read.object_box, dtype=np.float64).reshape(-1, 4)
        self.area = np.asarray(read.object_area, dtype=np.float64)
        self.crowd = np.frombuffer(read.object_crowd, dtype=np.uint8)
        # The annotations' other elements, as read: made into values when a slice names one.
        self._elements = dict((name, (text, ends, present)) for name, text, ends, present in zip(
            read.element_names, read.element_texts, read.element_ends, read.element_present))

    def element_values(self, name):
        """Per object its element `name` as text, None where it has none."""
        if name not in self._elements:
            return [None] * len(self.image)
        text, ends, present = self._elements[name]
        ends = np.frombuffer(ends, dtype=np.int64).tolist()
        starts = [0] + ends[:-1]
        return [text[a:b].decode('utf-8') if p else None for a, b, p in zip(starts, ends, bytearray(present))]

    def objects(self):
        return CocoObjects(image=self.image, category=self.category, boxes=np.ascontiguousarray(self.boxes),
                           area=self.area, crowd=self.crowd, ignored=self.crowd,
                           claims=(self.object_ids != 0).astype(np.uint8))


def _positions(sorted_ids, ids, where, field, what):
    """The positions of `ids` among `sorted_ids` (distinct); an id that is
    not there is named with its element. Ids over a span not much wider
    than their count (as files number them) are looked up in a table: a
    binary search per detection took a fifth of a cold call at ten times
    VOC2007 test."""
    if len(sorted_ids) and len(ids):
        low, high = int(sorted_ids[0]), int(sorted_ids[-1])
        if high - low < 4 * len(sorted_ids) + 1024:
            table = np.full(high - low + 1, -1, dtype=np.int64)
            table[sorted_ids - low] = np.arange(len(sorted_ids), dtype=np.int64)
            inside = (ids >= low) & (ids <= high)
            at = table[np.where(inside, ids - low, 0)]
            _refuse_unknown(inside & (at >= 0), ids, where, field, what)
            return at
    at = np.searchsorted(sorted_ids, ids)
    at_clipped = np.minimum(at, max(len(sorted_ids) - 1, 0))
    known = (at < len(sorted_ids)) & (sorted_ids[at_clipped] == ids) if len(sorted_ids) else np.zeros(len(ids), bool)
    _refuse_unknown(known, ids, where, field, what)
    return at.astype(np.int64)


def _refuse_unknown(known, ids, where, field, what):
    """Names the first id that is not known."""
    if not known.all():
        first = int(np.flatnonzero(~known)[0])
        raise ScoringError('%s[%d]: %s %d is not %s' % (where, first, field, ids[first], what))


def read_truth(source):
    """A CocoTruth of a file path or of the dict its JSON holds."""
    data, name = _bytes_of(source, 'coco')
    read = _native.read_coco_truth(data=data, threads=1)
    if read.refusal is not None:
        raise ScoringError('%s: %s' % (name, read.refusal))
    return CocoTruth(read, name)


def read_results(source, truth, threads=None):
    """The detections of a results file path or of the list its JSON
    holds, as the COCO pass takes them, checked against the truth."""
    read = None
    threads = _thread_count(threads)
    if isinstance(source, _text_types) and '\0' not in source:
        # Read natively in pieces as they are parsed; a file that reader does
        # not take (a pipe, say) is read here, and its errors are the host's.
        from .arguments import _paths_blob
        name = source
        read = _native.read_coco_results(data=None, path=_paths_blob([source])[:-1], threads=threads)
    if read is None:
        data, name = _bytes_of(source, 'results')
        read = _native.read_coco_results(data=data, path=None, threads=threads)
    if read.refusal is not None:
        raise ScoringError('%s: %s' % (name, read.refusal))
    image = _positions(truth.image_ids, np.asarray(read.image_id, dtype=np.int64), '%s: detections' % name,
                       'image_id', 'an image of the ground truth')
    category = _positions(truth.category_ids, np.asarray(read.category_id, dtype=np.int64),
                          '%s: detections' % name, 'category_id', 'a category of the ground truth')
    return CocoDetections(image=image, category=category,
                          boxes=np.ascontiguousarray(np.asarray(read.box, dtype=np.float64).reshape(-1, 4)),
                          score=np.asarray(read.score, dtype=np.float64))


# ---- a VOC layout under the COCO protocol -------------------------------------------

def corners_as_xywh(boxes, plus_one):
    """(xmin, ymin, xmax, ymax) as (x, y, width, height): VOC's pixel
    corners are inclusive (+1), a tensor library's are not."""
    boxes = np.asarray(boxes, dtype=np.float64).reshape(-1, 4)
    out = boxes.copy()
    out[:, 2] = boxes[:, 2] - boxes[:, 0] + (1 if plus_one else 0)
    out[:, 3] = boxes[:, 3] - boxes[:, 1] + (1 if plus_one else 0)
    return out


def voc_as_coco(truth, classes, ranked, difficult='crowd', plus_one=True):
    """The objects and detections of a VOC-layout data set as the COCO pass
    takes them: categories are `classes` in order, images the listed ones
    in list order; each class's detections in file order. `difficult`: see
    score(); 'drop' leaves difficult objects out."""
    if difficult not in DIFFICULT_RULES + ('drop',):  # 'drop': only in the files written
        raise ScoringError('difficult: %s, got %r' % (', '.join(repr(d) for d in DIFFICULT_RULES), difficult))
    ids = dict((n, i) for i, n in enumerate(truth.names))
    to_category = np.full(len(truth.names) + 1, -1, dtype=np.int64)
    for k, c in enumerate(classes):
        if c in ids:
            to_category[ids[c]] = k
    category = to_category[truth.object_class.astype(np.int64)] if len(truth.object_class) else np.zeros(0, np.int64)
    keep = category >= 0
    if difficult == 'drop':
        keep &= truth.difficult == 0
    boxes = corners_as_xywh(truth.boxes, plus_one)[keep]
    # A slice's objects outside it are ignored; its own difficult ones follow the rule.
    outside = getattr(truth, 'outside', None)
    hard = (truth.difficult if outside is None else truth.own_difficult)[keep].astype(np.uint8)
    left_out = np.zeros_like(hard) if outside is None else outside[keep].astype(np.uint8)
    objects = CocoObjects(
        image=np.ascontiguousarray(truth.image[keep], dtype=np.int64), category=np.ascontiguousarray(category[keep]),
        boxes=np.ascontiguousarray(boxes), area=boxes[:, 2] * boxes[:, 3],
        crowd=hard if difficult == 'crowd' else np.zeros_like(hard),
        ignored=(hard if difficult != 'count' else np.zeros_like(hard)) | left_out, claims=np.ones_like(hard))
    detections = detections_as_coco([ranked[c] for c in classes], plus_one)
    return objects, detections


def detections_as_coco(per_class, plus_one):
    """Each category's detections (image, confidence, corner boxes), in
    order, as one CocoDetections."""
    counts = [len(d.image) for d in per_class]
    total = sum(counts)
    boxes = np.concatenate([np.asarray(d.boxes, dtype=np.float64).reshape(-1, d.columns)[:, :4]
                            for d in per_class]) if total else np.zeros((0, 4))
    return CocoDetections(
        image=np.ascontiguousarray(np.concatenate([np.asarray(d.image, dtype=np.int64) for d in per_class])
                                   if total else np.zeros(0, np.int64)),
        category=np.repeat(np.arange(len(per_class), dtype=np.int64), counts),
        boxes=np.ascontiguousarray(corners_as_xywh(boxes, plus_one)),
        score=np.ascontiguousarray(np.concatenate([np.asarray(d.confidence, dtype=np.float64) for d in per_class])
                                   if total else np.zeros(0)))


# ---- the report ---------------------------------------------------------------------

def coco_report(objects, detections, classes, category_ids, image_ids, thresholds, recall_points, areas, caps,
                threads, warnings=None, background=None):
    """Scores under the COCO protocol; a Report whose `coco` holds the
    reference's arrays, showing every area and 100 detections (or the last
    cap) first. With `background` (not None), the false positives of that
    view are typed (see docs/coco.md)."""
    native_caps = [_NO_CAP if c is None else int(c) for c in caps]
    shown_cap = caps[-1] if 100 not in caps else 100
    evaluated = _native.coco_evaluate(objects=objects, detections=detections, images=len(image_ids),
                                      categories=len(classes), thresholds=thresholds, recall_points=recall_points,
                                      areas=[r for _, r in areas], caps=native_caps, threads=_thread_count(threads),
                                      background=background, diagnosed_area=0,
                                      diagnosed_cap=list(caps).index(shown_cap), claims_at=None)
    T, R, K, A, M = len(thresholds), len(recall_points), len(classes), len(areas), len(caps)
    precision = np.frombuffer(evaluated.precision, np.float64).reshape(T, R, K, A, M)
    scores = np.frombuffer(evaluated.scores, np.float64).reshape(T, R, K, A, M)
    recall = np.frombuffer(evaluated.recall, np.float64).reshape(T, K, A, M)
    counted = np.frombuffer(evaluated.counted, np.int64).reshape(K, A)
    evaluation = CocoEvaluation(precision, recall, scores, thresholds, recall_points, areas, caps, category_ids,
                                image_ids)
    # Each class's AP at each view and threshold: the mean over the recall
    # points, as np.mean of the one cell (each row contiguous: the same sums).
    by_row = np.ascontiguousarray(precision.transpose(2, 3, 4, 0, 1))  # K, A, M, T, R
    aps = by_row.mean(axis=-1) if R else np.full(by_row.shape[:-1], np.nan)
    aps[by_row[..., 0] == -1] = np.nan
    recalls = recall.transpose(1, 2, 3, 0).copy()  # K, A, M, T
    recalls[recalls == -1] = np.nan
    results = {}
    diagnosed = background is not None
    for k, c in enumerate(classes):
        outcomes = np.frombuffer(evaluated.outcomes[k], dtype=np.uint8)
        results[c] = ClassScores([int(n) for n in counted[k]], outcomes, len(evaluated.order[k]),
                                 aps[k].ravel().tolist(), recalls[k].ravel().tolist(),
                                 evaluated.error_types[k] if diagnosed else None,
                                 evaluated.errors[k] if diagnosed else None)
    found = dict(warnings or {})
    for k, c in enumerate(classes):
        if counted[k, 0] == 0:
            found[c] = '; '.join([w for w in (found.get(c), 'no objects that count: left out of the mean') if w])
    score = np.asarray(detections.score)
    confidence = dict((c, (score, np.asarray(evaluated.order[k], dtype=np.int64))) for k, c in enumerate(classes))
    report = Report(classes, thresholds, 'coco', results, len(image_ids), warnings=found,
                    ground_truth_classes=[c for k, c in enumerate(classes) if counted[k, 0] > 0], ties='file',
                    areas=areas, caps=list(caps), coco=evaluation, confidences=confidence, background=background)
    report.image_ids = [int(i) for i in image_ids]
    report._image_count_distinct = len(image_ids)
    # What the bootstrap and the analyses replay: the objects, the
    # detections, and each category's ranking (indices of the detections).
    report._coco_rows = (objects, detections, [np.asarray(o, dtype=np.int64) for o in evaluated.order])
    view = report.at(areas[0][0], shown_cap)
    # The diagnosis of the view shown (its missed objects at its cap), once.
    view.false_positives, view.mean_false_positives, view.missed = view._diagnosis()
    return view


# The COCO files of the last call: each (path, identity) with what was read
# from it (the results' key holds the truth's, since their positions are the
# truth's). A call on the same files (at other thresholds, areas or caps, or
# again after training) reads them no more, as the detection files' kept
# table does; a path whose identity cannot stand for its content (see
# file_status) or a JSON value given is read each time.
_last_files = {}


def _identity_of(source):
    if not isinstance(source, _text_types):
        return None
    try:
        identity, settled = file_status(source)
    except (EnvironmentError, ValueError):  # the reading reports it
        return None
    return (source, tuple(identity)) if settled else None


def _read_once(what, key, read):
    """What `read()` gives, or the kept value where `key` names the same
    version; the kept value is let go first where it does not."""
    last = _last_files.pop(what, None)
    if key is not None and last is not None and last[0] == key:
        value = last[1]
    else:
        last = None  # let go before the reading
        value = read()
    if key is not None:
        _frozen(value)
        _last_files[what] = (key, value)
    return value


def _frozen(value):
    """A kept value's arrays made read-only: a report or a caller that wrote
    into one would change the next call's figures."""
    for array in (value if isinstance(value, tuple) else vars(value).values()):
        if isinstance(array, np.ndarray):
            array.flags.writeable = False


def _counted_in_view(report):
    """Per object of a COCO report, whether it counts under the area shown:
    neither a crowd region nor ignored, its annotated area inside the
    range, both ends included (the pass's rule)."""
    objects = report._coco_rows[0]
    lo, hi = report.area_ranges[report.area]
    area = np.asarray(objects.area)
    return (np.asarray(objects.ignored) == 0) & (area >= lo) & (area <= hi)


def coco_bootstrap_inputs(report):
    """Per class of a COCO report: the images of its ranked detections, and
    per image its objects that count under the area shown, as the
    bootstrap replays them."""
    objects, detections, orders = report._coco_rows
    counts = _counted_in_view(report)
    category, image = np.asarray(objects.category), np.asarray(objects.image)
    image_of = np.asarray(detections.image)
    return [(np.ascontiguousarray(image_of[orders[k]], dtype=np.int64),
             np.bincount(image[counts & (category == k)], minlength=report._image_count_distinct).astype(np.int64))
            for k in range(len(report.classes))]


def coco_suspect_rows(report, t):
    """What suspects read of a COCO report at threshold t: its objects
    (label, image, box, counted in the view, crowd), per category its
    detections in the order given with the object each claimed at t in the
    report's view (the fields of analyses' class rows), and the image ids.
    The claims come from the pass run
    again at t in that view alone: a detection's match does not depend on
    the detections ranked below it in its image, so a cap that keeps fewer
    matches the same."""
    objects, detections, orders = report._coco_rows
    cap = report.cap
    evaluated = _native.coco_evaluate(
        objects=objects, detections=detections, images=report._image_count_distinct,
        categories=len(report.classes), thresholds=[t], recall_points=list(report.coco.recall_points),
        areas=[report.area_ranges[report.area]], caps=[_NO_CAP if cap is None else int(cap)],
        threads=_thread_count(None), background=None, diagnosed_area=0, diagnosed_cap=0, claims_at=(0, 0))
    category = np.asarray(detections.category)
    by_category = np.argsort(category, kind='mergesort')  # each category's detections in the order given
    bounds = np.searchsorted(category[by_category], np.arange(len(report.classes) + 1))
    within = np.empty(len(category), dtype=np.int64)  # per detection its place among its category's
    within[by_category] = np.arange(len(category), dtype=np.int64) - bounds[category[by_category]]
    image, score, boxes = np.asarray(detections.image), np.asarray(detections.score), np.asarray(detections.boxes)
    rows = []
    for k in range(len(report.classes)):
        mine = by_category[bounds[k]:bounds[k + 1]]
        rows.append((image[mine], score[mine], boxes[mine], within[np.asarray(evaluated.order[k], dtype=np.int64)],
                     np.frombuffer(evaluated.claimed[k], np.int64)))
    truth = (objects.category, objects.image, objects.boxes, _counted_in_view(report),
             np.asarray(objects.crowd, dtype=np.uint8))
    return truth, rows, report.image_ids


def coco_confusion_inputs(report):
    """The confusion's objects and detections of a COCO report: the objects
    that do not count (crowd regions, ignored ones) as the VOC protocol's
    difficult ones, boxes as (x, y, width, height), each detection's rank in
    its category."""
    objects, detections, orders = report._coco_rows
    rank = np.empty(len(detections.score), dtype=np.int64)
    for order in orders:
        rank[order] = np.arange(len(order), dtype=np.int64)
    return dict(object_image=np.ascontiguousarray(objects.image, dtype=np.int64),
                object_label=np.ascontiguousarray(objects.category, dtype=np.int32),
                object_difficult=np.ascontiguousarray(objects.ignored, dtype=np.uint8),
                object_boxes=np.ascontiguousarray(objects.boxes, dtype=np.float64),
                object_crowd=np.ascontiguousarray(objects.crowd, dtype=np.uint8),
                detection_image=np.ascontiguousarray(detections.image, dtype=np.int64),
                detection_label=np.ascontiguousarray(detections.category, dtype=np.int32),
                detection_confidence=np.ascontiguousarray(detections.score, dtype=np.float64),
                detection_rank=rank, detection_boxes=np.ascontiguousarray(detections.boxes, dtype=np.float64),
                images=report._image_count_distinct)


def score_coco_files(coco, results, iou, recall_points, areas, caps, threads, background=None, slices=None,
                     tags=None):
    truth_key = _identity_of(coco)
    truth = _read_once('truth', truth_key, lambda: read_truth(coco))
    if results is None:
        raise ScoringError('results: the detections to score against %s (a COCO results file or list)' % truth.name)
    results_key = _identity_of(results)
    detections = _read_once('results', (results_key, truth_key) if results_key and truth_key else None,
                            lambda: read_results(results, truth, threads))

    def report_of(objects, found, image_ids):
        return coco_report(objects, found, list(truth.classes), truth.category_ids, image_ids, iou, recall_points,
                           areas, caps, threads, background=background)
    report = report_of(truth.objects(), detections, truth.image_ids)
    report.slices = _tag_slices(slices, tags, truth, detections, report_of)
    return report


def _tag_slices(slices, tags, truth, detections, report_of):
    """Name -> the report of each slice of COCO files: the images carrying
    every tag the slice names (tags keyed by the image id as text), scored
    as a data set of its own; of their objects, those whose annotations hold
    every element=value the slice names count as ever, and the others are
    ignored (never count; a detection they absorb is ignored)."""
    from .slices import slices_of, tagged, tags_of, unmet_conditions
    found = slices_of(slices)
    if not found:
        if tags is not None:
            raise ScoringError('tags: only with slices that name a tag (such as "tag=night")')
        return collections.OrderedDict()
    tags = tags_of(tags, None)
    ids = [int(i) for i in truth.image_ids]
    values = dict((e, truth.element_values(e)) for e in sorted(set(e for s in found for e, _ in s.objects)))
    reports = collections.OrderedDict()
    for s in found:
        objects = truth.objects()
        if s.objects:
            inside = np.ones(len(objects.image), dtype=bool)
            for element, value in s.objects:
                inside &= np.array([v == value for v in values[element]], dtype=bool)
            objects = objects._replace(ignored=np.ascontiguousarray(objects.ignored | ~inside, dtype=np.uint8))
        keep = tagged(s, ids, tags) if s.tags else np.ones(len(ids), dtype=bool)
        at = np.cumsum(keep) - 1  # an image's position among those kept
        rows, kept = keep[objects.image], keep[detections.image]
        part = report_of(CocoObjects(*[np.ascontiguousarray(column[rows]) for column in objects])._replace(
                             image=at[objects.image[rows]]),
                         CocoDetections(*[np.ascontiguousarray(column[kept]) for column in detections])._replace(
                             image=at[detections.image[kept]]),
                         truth.image_ids[keep])
        part.slice = s.name
        unmet = unmet_conditions(s, values, ids, tags, flags=(), absent='no annotation has a "%s" key')
        if unmet:
            part.warnings[None] = '; '.join([w for w in (part.warnings.get(None),) if w] + unmet)
        reports[s.name] = part
    return reports


# ---- writing COCO files --------------------------------------------------------------------

def truth_document(image_names, classes, objects):
    """A ground truth file's JSON value for a VOC layout as voc_as_coco
    converts it (crowd regions are iscrowd 1; objects that are only
    ignored cannot be written: they are left to the caller)."""
    images = [{'id': i + 1, 'file_name': name + '.jpg'} for i, name in enumerate(image_names)]
    annotations = []
    for j in range(len(objects.image)):
        box = [_plain(v) for v in objects.boxes[j]]
        annotations.append({'id': j + 1, 'image_id': int(objects.image[j]) + 1,
                            'category_id': int(objects.category[j]) + 1, 'bbox': box,
                            'area': _plain(objects.area[j]), 'iscrowd': int(objects.crowd[j])})
    return {'images': images, 'annotations': annotations,
            'categories': [{'id': k + 1, 'name': c} for k, c in enumerate(classes)]}


def results_document(detections):
    return [{'image_id': int(detections.image[j]) + 1, 'category_id': int(detections.category[j]) + 1,
             'bbox': [_plain(v) for v in detections.boxes[j]], 'score': _plain(detections.score[j])}
            for j in range(len(detections.image))]


def _plain(value):
    """A float64 as JSON writes it exactly: an int where it is one."""
    v = float(value)
    return int(v) if v.is_integer() and abs(v) < 2 ** 53 else v


def write_json(path, value):
    """Whole or not at all: a temporary file renamed over `path`."""
    import json
    return written_whole(path, lambda f: json.dump(value, f, allow_nan=False), 'w')

