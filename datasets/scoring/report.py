"""The report of one call, and the curve and AP where the native pass
leaves them."""
from __future__ import division, print_function

import collections
import copy
import math

import numpy as np

from .native import ERROR_TYPES, OUTCOME_TRUE_POSITIVE, _classic_voc_ap, _native

from .arguments import ByThreshold, plain_sum
from . import presentation
from .views import SUMMARY_AREAS, SUMMARY_CAPS, counted_in_view

_FIRST = object()  # at(): the first cap scored (None is a cap: no cap)

# A class's status in the command's tables: why its row is not a plain AP.

def unpacked_outcomes(packed, rows, count, first=0, stop=None):
    """Rows first..stop of a class's packed outcomes (rows of (count + 3) // 4
    bytes, four codes to a byte, the first in the low bits) as one uint8
    code per detection: an array (stop - first, count)."""
    stride = (count + 3) // 4
    block = np.asarray(packed, dtype=np.uint8).reshape(rows, stride)[first:stop]
    codes = np.empty((len(block), 4 * stride), dtype=np.uint8)
    for k in range(4):  # four strided passes: no temporary four times the codes' size
        np.bitwise_and(np.right_shift(block, 2 * k), 3, out=codes[:, k::4])
    return codes[:, :count] if count != 4 * stride else codes


class _UnpackedOnUse(dict):
    """class -> its outcomes in the view shown, unpacked at the first use:
    most calls read none of them."""

    def __init__(self, unpack):
        dict.__init__(self)
        self._unpack = unpack

    def __missing__(self, c):
        value = self[c] = self._unpack(c)
        return value


def curve_of(outcomes, npos):
    """rec and prec (float64 arrays) from per-rank outcomes, as the engine's
    running counts give them: rec = tp / npos, prec = tp / max(tp + fp, eps)."""
    rec, prec = _native.curve(outcomes=np.ascontiguousarray(outcomes, dtype=np.uint8), npos=float(npos))
    return np.frombuffer(rec, np.float64), np.frombuffer(prec, np.float64)


def hundred_one_point_ap(rec, prec, recall_points=None):
    """The mean of the precision envelope sampled at recall 0, 0.01, ..., 1,
    or at `recall_points` (in their order) where given."""
    points = np.linspace(0.0, 1.0, 101) if recall_points is None else np.asarray(recall_points, dtype=np.float64)
    envelope = np.maximum.accumulate(prec[::-1])[::-1] if len(prec) else prec
    at = np.searchsorted(rec, points, side='left')
    sampled = np.zeros(len(points))
    inside = at < len(rec)
    sampled[inside] = envelope[at[inside]]
    return float(np.mean(sampled))


def _host_ap(outcomes, npos, method, recall_points=None):
    import warnings
    rec, prec = curve_of(outcomes, npos)
    with warnings.catch_warnings():
        warnings.simplefilter('ignore')
        with np.errstate(all='ignore'):
            if method == 2:
                return hundred_one_point_ap(rec, prec, recall_points)
            return float(_classic_voc_ap(rec, prec, method == 1))


def _numpy_sum_block():
    try:
        major, minor = [int(p) for p in np.__version__.split('.')[:2]]
    except ValueError:
        return 0
    return _native.numpy_sum_block(major=major, minor=minor)


# ---- the report ------------------------------------------------------------

def _range_dict(bounds):
    return None if bounds is None else {'lo': bounds[0], 'hi': None if math.isinf(bounds[1]) else bounds[1]}


def _number_or_none(value):
    return None if value is None or math.isnan(value) else value


# One class as the native pass scored it: npos per area range; outcomes
# (packed, see unpacked_outcomes) and detections, the class's count;
# (views x thresholds x detections); ap and recall per view and threshold,
# view-major. View v is (area v // caps, cap v % caps).
# With diagnosis also error_types (thresholds x detections of the first view)
# and errors (per threshold and type: count, count_in_first_npos, dap).
ClassScores = collections.namedtuple('ClassScores', 'npos outcomes detections aps recalls error_types errors')

# One type of false positive of a class at a threshold: how many, how many
# among the first npos ranked detections, and dAP (the AP without them
# minus the AP).
ErrorCount = collections.namedtuple('ErrorCount', 'count in_first_npos dap')

# The twelve numbers of summary(), in their order.
Summary = collections.namedtuple('Summary', 'AP AP50 AP75 AP_small AP_medium AP_large '
                                            'AR_1 AR_10 AR_100 AR_small AR_medium AR_large')


class Report(object):
    """The scores of one call.

    classes     the classes scored, in order
    thresholds  the IoU thresholds, in order
    metric      'area', '11point' or '101point'
    areas       the area ranges scored (names), and area_ranges[name] -> (lo, hi) or None
    max_detections  the caps scored (None: no cap)
    area, cap   the view that ap, mean_ap, recall, objects and curve show: the
                first area and cap; at() gives another
    ap          ap[class][threshold] -> float
    mean_ap     mean_ap[threshold] -> the mean AP over classes_in_mean: those
                with objects that count and without an error (nan when none has)
    recall      recall[class][threshold]: the last recall of the curve (0 without
                a kept detection; nan without objects that count)
    mean_recall mean_recall[threshold]: its mean over classes_in_mean
    objects     objects[class]: its objects that count (not difficult, in the area range)
    detections  detections[class]: its number of detections
    unreadable  unreadable[class]: why its detection file could not be read (errors='collect');
                such a class has no AP to stand behind and is left out of mean_ap
    absent      the classes without a detection file (missing_detections='empty')
    empty       the classes whose detection file holds no detection
    ties        the order of equal confidences: 'numpy' or 'file'
    tied        the classes with equal confidences, whose figures may depend on that order
    warnings    warnings[class]: why its figure may not be what was meant: boxes that do
                not look like pixel corners, no objects in the listed images (with the
                close match), an empty detection file, repeated detections;
                warnings[None]: about the data set (an image listed twice)
    ground_truth_classes  the classes with objects in the listed images
    """

    def __init__(self, classes, thresholds, metric, results, image_count, errors=None, missing=(),
                 warnings=None, ground_truth_classes=(), empty=(), ties='numpy', tied=(),
                 areas=(('all', None),), caps=(None,), sample_inputs=None, background=None, coco=None,
                 confidences=None, recall_points=None):
        self.classes = list(classes)
        self.thresholds = list(thresholds)
        self.metric = metric
        # The recall points the 101-point method sampled, where the caller
        # gave them (None: its own 101).
        self.recall_points = None if recall_points is None else [float(r) for r in recall_points]
        self.image_count = image_count
        self.unreadable = dict(errors or {})
        self.absent = list(missing)
        self.empty = list(empty)
        self.ties = ties
        self.tied = list(tied)
        self.warnings = dict(warnings or {})
        self.ground_truth_classes = list(ground_truth_classes)
        self.areas = [name for name, _ in areas]
        self.area_ranges = dict(areas)
        self.max_detections = list(caps)
        self._results = results
        # What the bootstrap replays: the images (distinct, in list order), the
        # ground truth, each class's ranked images, the sum order (see interval).
        self._samples_from = sample_inputs
        self.image_ids = list(sample_inputs['image_ids']) if sample_inputs else []
        self._image_count_distinct = len(self.image_ids)
        self._sum_block = sample_inputs['sum_block'] if sample_inputs else 0
        self.detections = dict((c, results[c].detections) for c in self.classes)
        self.background = background
        # Under the COCO protocol: its own arrays (coco.CocoEvaluation), from
        # which the means and the summary are taken as its reference takes them.
        self.protocol = 'voc' if coco is None else 'coco'
        self.coco = coco
        # Per class: (confidences, ranking), the confidences in rank order on use.
        self._confidences = confidences if confidences is not None else (
            sample_inputs.get('confidence') if sample_inputs else None)
        # Slice name -> the whole report of that slice (score(slices=...));
        # `slice` names the slice this report is of (None: every object).
        self.slices = collections.OrderedDict()
        self.slice = None
        self._select(0, 0)
        # Under COCO the report shown is another view, whose diagnosis coco_report takes.
        self.false_positives, self.mean_false_positives, self.missed = (
            self._diagnosis() if coco is None else ({}, ByThreshold(), {}))

    def _rows(self):
        return len(self.areas) * len(self.max_detections) * len(self.thresholds)

    def _select(self, area, cap):
        """Shows the view (area index, cap index)."""
        self.area, self.cap = self.areas[area], self.max_detections[cap]
        levels = len(self.thresholds)
        first = (area * len(self.max_detections) + cap) * levels
        rows = self._rows()
        self._outcomes = _UnpackedOnUse(lambda c: unpacked_outcomes(self._results[c].outcomes, rows,
                                                                    self.detections[c], first, first + levels))
        self.ap, self.recall, self.objects = {}, {}, {}
        for c in self.classes:
            r = self._results[c]
            self.objects[c] = r.npos[area]
            self.ap[c] = ByThreshold(zip(self.thresholds, r.aps[first:first + levels]))
            self.recall[c] = ByThreshold(zip(self.thresholds, r.recalls[first:first + levels]))
        self.mean_ap, self.mean_recall = ByThreshold(), ByThreshold()
        scored = self.classes_in_mean = [c for c in self.classes if self.objects[c] > 0 and c not in self.unreadable]
        for j, t in enumerate(self.thresholds):
            if self.coco is not None:
                self.mean_ap[t] = self.coco.mean_ap(j, area, cap)
                self.mean_recall[t] = self.coco.mean_recall(j, area, cap)
                continue
            self.mean_ap[t] = _mean([self.ap[c][t] for c in scored])
            self.mean_recall[t] = _mean([self.recall[c][t] for c in scored])

    def at(self, area=None, max_detections=_FIRST, slice=None):
        """The same report showing another view scored: an area range by name
        (default: the first) and a cap (default: the first; None: no cap);
        with `slice`, that slice's report (see score's slices) at that view."""
        if slice is not None:
            if slice not in self.slices:
                raise KeyError('the slice %r was not scored (scored: %s)' % (
                    slice, ', '.join(repr(s) for s in self.slices) or 'none'))
            return self.slices[slice].at(area, max_detections)
        if area is None:
            area = self.areas[0]
        if max_detections is _FIRST:
            max_detections = self.max_detections[0]
        if area not in self.areas:
            raise KeyError('the area %r was not scored (scored: %s)' % (area, ', '.join(self.areas)))
        if max_detections not in self.max_detections:
            raise KeyError('max_detections=%r was not scored (scored: %s)' % (
                max_detections, ', '.join(repr(c) for c in self.max_detections)))
        view = copy.copy(self)
        view._select(self.areas.index(area), self.max_detections.index(max_detections))
        return view

    def _diagnosis(self):
        """false_positives[c][t][type] (ErrorCount), their means over
        classes_in_mean, and missed[c][t][area]: the counted objects never
        claimed. Empty without diagnose=True."""
        if self.background is None:
            return {}, ByThreshold(), {}
        types = ERROR_TYPES
        by_type = {}
        for c in self.classes:
            errors = self._results[c].errors
            by_type[c] = ByThreshold(
                (t, collections.OrderedDict((name, _error_count(errors[j * len(types) + k]))
                                            for k, name in enumerate(types)))
                for j, t in enumerate(self.thresholds))
        means = ByThreshold()
        for t in self.thresholds:
            means[t] = collections.OrderedDict(
                (name, ErrorCount(_mean([by_type[c][t][name].count for c in self.classes_in_mean]),
                                  _mean([by_type[c][t][name].in_first_npos for c in self.classes_in_mean]),
                                  _mean([by_type[c][t][name].dap for c in self.classes_in_mean])))
                for name in types)
        cap = self.max_detections[0] if self.coco is None else self.cap  # under COCO: the diagnosed view's
        views = [(area, self if (area, cap) == (self.area, self.cap) else self.at(area, cap))
                 for area in self.areas]  # each area's view once
        missed = {}
        for c in self.classes:
            missed[c] = ByThreshold()
            for j, t in enumerate(self.thresholds):
                missed[c][t] = collections.OrderedDict(
                    (area, view.objects[c] - int(np.count_nonzero(view._outcomes[c][j] == OUTCOME_TRUE_POSITIVE)))
                    for area, view in views)
        return by_type, means, missed

    def false_positive_types(self, classname, iou=None):
        """Per ranked detection of one class at one threshold (the first by
        default): 0, or 1 + the index in ERROR_TYPES of its false positive's type."""
        if self.background is None:
            raise ValueError('this report has no diagnosis: score(..., diagnose=True)')
        t = _key_of(self.ap[classname], self.thresholds[0] if iou is None else iou)
        n = self.detections[classname]
        types = np.frombuffer(self._results[classname].error_types, np.uint8).reshape(len(self.thresholds), n)
        return types[self.thresholds.index(t)]

    def interval(self, samples=1000, level=0.95, seed=0, threads=None):
        """Percentile intervals of each class's AP and of the mean AP at each
        threshold, by a bootstrap over images (for the view shown): an
        Interval. The same seed gives the same interval on every machine and
        thread count."""
        from .bootstrap import Interval
        return Interval(self, samples=samples, level=level, seed=seed, threads=threads)

    def _bootstrap_inputs(self):
        """Per class: the images of its ranked detections, and per image its
        objects that count under the area shown (each listing counted)."""
        if self.coco is not None:
            from .coco import coco_bootstrap_inputs
            return coco_bootstrap_inputs(self)
        given = self._samples_from
        if given is None:
            raise ValueError('this report keeps no per-image record to draw samples from')
        truth, times, bounds = given['truth'], given['listed_times'], self.area_ranges[self.area]
        counts = counted_in_view(truth, bounds)
        ids = dict((n, k) for k, n in enumerate(truth.names))
        inputs = []
        for c in self.classes:
            chosen = counts & (truth.object_class == ids.get(c, -2))
            counted = np.bincount(truth.image[chosen], minlength=len(self.image_ids)).astype(np.int64) * times
            image, order = given['ranked'][c]
            inputs.append((np.ascontiguousarray(image[order], dtype=np.int64), counted))
        return inputs

    def summary(self):
        """The twelve numbers, as a Summary: AP (the mean over the thresholds of
        mean_ap; every area, cap 100), AP50, AP75, AP_small, AP_medium, AP_large
        (cap 100); AR_1, AR_10, AR_100 (every area: the mean over the thresholds
        of mean_recall) and AR_small, AR_medium, AR_large (cap 100). Under the
        COCO protocol: its reference's twelve numbers (NaN where it has -1)."""
        if self.coco is not None:
            return self.coco.summary()
        needed = [('IoU 0.5', 0.5 in self.thresholds), ('IoU 0.75', 0.75 in self.thresholds)]
        needed += [('area %r' % a, a in self.areas) for a in SUMMARY_AREAS]
        needed += [('max_detections=%d' % c, c in self.max_detections) for c in SUMMARY_CAPS]
        lacking = [what for what, present in needed if not present]
        if lacking:
            raise ValueError('summary() needs a score with %s; this one lacks %s (score(..., summary=True) '
                             'selects them all)' % (', '.join(w for w, _ in needed), ', '.join(lacking)))

        def over_thresholds(means):
            return _mean([means[t] for t in self.thresholds])
        head = self.at('all', 100)
        figures = [over_thresholds(head.mean_ap), head.mean_ap[0.5], head.mean_ap[0.75]]
        figures += [over_thresholds(self.at(a, 100).mean_ap) for a in ('small', 'medium', 'large')]
        figures += [over_thresholds(self.at('all', c).mean_recall) for c in (1, 10, 100)]
        figures += [over_thresholds(self.at(a, 100).mean_recall) for a in ('small', 'medium', 'large')]
        return Summary(*figures)

    def curve(self, classname, iou=None):
        """(rec, prec) of one class at one threshold (the first by default):
        float64 arrays, one element per detection, most confident first."""
        t = _key_of(self.ap[classname], self.thresholds[0] if iou is None else iou)
        row = self.thresholds.index(t)
        return curve_of(self._outcomes[classname][row], self.objects[classname])

    def outcomes(self, classname, iou=None):
        """Per ranked detection of one class at one threshold (the first by
        default), most confident first: OUTCOME_TRUE_POSITIVE,
        OUTCOME_FALSE_POSITIVE, OUTCOME_IGNORED (on an object that does not
        count, or outside the area range) or OUTCOME_REMOVED (beyond the cap)."""
        t = _key_of(self.ap[classname], self.thresholds[0] if iou is None else iou)
        return self._outcomes[classname][self.thresholds.index(t)]

    # ---- after the number: the confidences (see analyses.py) -----------------

    def confidences(self, classname):
        """The class's confidences, most confident first (the ranking of
        outcomes() and curve())."""
        if not self._confidences or classname not in self._confidences:
            raise ValueError('this report keeps no confidences')
        values, order = self._confidences[classname]
        return np.asarray(values, dtype=np.float64)[order]

    def operating_point(self, classname, iou=None, confidence=None):
        """Precision, recall and F1 of one class at each distinct confidence,
        its best-F1 point, and the point at `confidence` where given: an
        OperatingPoints (see analyses.py)."""
        from .analyses import operating_points
        return operating_points(self, classname, iou, confidence)

    def mean_f1(self, iou=None):
        """The mean F1 over the classes with counted objects at the
        confidences k/1000, k = 0..1000, and its best: a MeanF1."""
        from .analyses import mean_f1
        return mean_f1(self, iou)

    def confusion(self, iou=0.5, confidence=None):
        """Which class each detection finds, across classes, at one overlap
        (the classic one): a Confusion. confidence: None (each class's
        best-F1 confidence), a number, or a dict class -> confidence."""
        from .analyses import confusion
        return confusion(self, iou, confidence)

    def calibration(self, iou=None, bins=15):
        """Whether the confidences read as probabilities of being correct (a
        true positive at the threshold): a Calibration, per class and pooled."""
        from .analyses import calibration
        return calibration(self, iou, bins)

    def images(self, iou=0.5, threads=None):
        """The images to look at: per image and class its true and false
        positives, missed objects and cost (the class's AP without the image
        minus its AP with it), and per image the mean of its classes' costs;
        a list of ImageCost (see analyses.py), largest cost first."""
        from .analyses import images
        return images(self, iou, threads)

    def suspects(self, iou=0.5):
        """Likely annotation errors, each a Suspect (see analyses.py), ranked
        by confidence falling, pairs of annotations last in file order."""
        from .analyses import suspects
        return suspects(self, iou)

    def to_html(self, path, sources=(), interval=None, warnings=None, images=None):
        """The report as one self-contained HTML page at `path`, written whole
        or not at all: the settings, warnings, headline, per-class table and
        plots (see docs/report-page.md). `sources`: (label, text) pairs shown
        with the settings; `interval`: this report's interval(), shown with
        the headline; `warnings`: the lines to show as its warnings (by
        default the report's own, its classes without a detection file and
        those whose file could not be read); `images`: a path template of the
        image files ('{}' for the image id), drawn under the boxes of the
        annotations to check where a file is a JPEG or PNG."""
        from .page import write_page
        return write_page(self, path, sources, interval, warnings, images)

    def to_dict(self):
        """Plain dicts, lists, numbers and None (for NaN): ready for json.dump."""
        document = {
            'metric': self.metric,
            'iou': self.thresholds,
            'images': self.image_count,
            'area': self.area,
            'max_detections': self.cap,
            'areas': collections.OrderedDict((a, _range_dict(self.area_ranges[a])) for a in self.areas),
            'caps': self.max_detections,
            'classes': [{'class': c, 'objects': self.objects[c], 'detections': self.detections[c],
                         'ap': [_number_or_none(self.ap[c][t]) for t in self.thresholds],
                         'recall': [_number_or_none(self.recall[c][t]) for t in self.thresholds]}
                        for c in self.classes],
            'mean_ap': [_number_or_none(self.mean_ap[t]) for t in self.thresholds],
            'mean_recall': [_number_or_none(self.mean_recall[t]) for t in self.thresholds],
        }
        if self.recall_points is not None:  # the method's own points leave the document as it was
            document['recall_points'] = self.recall_points
        return document

    def summary_dict(self):
        """summary() as a plain dict (None for NaN), with the settings it is over."""
        figures = self.summary()
        return {'metric': self.metric, 'iou': self.thresholds, 'images': self.image_count,
                'areas': collections.OrderedDict((a, _range_dict(self.area_ranges[a])) for a in self.areas),
                'max_detections': self.max_detections,
                'summary': collections.OrderedDict((k, _number_or_none(v)) for k, v in zip(figures._fields, figures))}

    # ---- presentation (see presentation.py, which the command shares) --------

    def format(self, kind, settings=()):
        """The command's table of this report: kind 'table' (after the
        `settings` lines), 'csv' (after a comment line of the first of them)
        or 'markdown' (with that line as a caption above it)."""
        return presentation.format_table(self, kind, list(settings))

    def format_summary(self, kind, settings=()):
        """The twelve numbers as the command prints them: kind 'table',
        'csv' or 'markdown', with the settings as format() has them."""
        return presentation.format_summary(self, kind, list(settings))

    def table(self):
        """The AP table as text: a row per class, a column per threshold
        (and their mean where there are several), and the mean's row."""
        return presentation.format_table(self, 'table', [])

    def __str__(self):
        """The AP table, then the warnings about its figures."""
        return '\n'.join([self.table()] + presentation.warning_lines(self.warnings, self.classes))

    # Names of earlier releases, kept for one release, each with a
    # DeprecationWarning: one word per concept now (`unreadable` files,
    # `absent` files, `false_positives` by type, `missed` objects).
    errors = property(lambda self: _renamed('errors', 'unreadable', self.unreadable))
    missing = property(lambda self: _renamed('missing', 'absent', self.absent))
    errors_by_type = property(lambda self: _renamed('errors_by_type', 'false_positives', self.false_positives))
    mean_errors_by_type = property(lambda self: _renamed('mean_errors_by_type', 'mean_false_positives',
                                                         self.mean_false_positives))

    def error_types(self, classname, iou=None):
        return _renamed('error_types', 'false_positive_types', self.false_positive_types)(classname, iou)

    # The command's helpers of earlier releases, now presentation's: kept
    # for one release, each with a DeprecationWarning.
    def status(self, c):
        return _deprecated('status', presentation.status)(self, c)

    def rows(self):
        return _deprecated('rows', presentation.rows)(self)

    def means(self):
        return _deprecated('means', presentation.means)(self)

    def threshold_heads(self):
        return _deprecated('threshold_heads', presentation.threshold_heads)(self)

    @staticmethod
    def threshold_text(t):
        return _deprecated('threshold_text', presentation.threshold_text)(t)

    @staticmethod
    def mean_over_thresholds(values):
        return _deprecated('mean_over_thresholds', presentation.mean_over_thresholds)(values)

    def __repr__(self):
        if self.coco is not None:
            return '<Report: %d classes, COCO protocol, IoU %s>' % (
                len(self.classes), ', '.join(_decimal(t) for t in self.thresholds))
        return '<Report: %d classes, IoU %s, %s>' % (
            len(self.classes), ', '.join(_decimal(t) for t in self.thresholds), self.metric)


def _error_count(native):
    """The native half's ErrorCount record as the report's."""
    return ErrorCount(native.count, native.in_first_npos, native.dap)


def _mean(values):
    """The mean of the values, nan without any (or with a nan among them)."""
    return plain_sum(values) / len(values) if values else float('nan')


def _key_of(by_threshold, t):
    try:
        by_threshold[t]
    except KeyError:
        raise KeyError('no IoU threshold %r in this report' % (t,))
    return t if t in by_threshold else float(t)


def _decimal(t):
    return repr(float(t))


def _renamed(old, new, value):
    import warnings
    warnings.warn('Report.%s is deprecated: it is Report.%s now' % (old, new), DeprecationWarning, stacklevel=3)
    return value


def _deprecated(name, replacement):
    import warnings
    warnings.warn('Report.%s is deprecated: use detscore.scoring.presentation.%s' % (name, replacement.__name__),
                  DeprecationWarning, stacklevel=3)
    return replacement
