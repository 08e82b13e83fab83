"""Confidence intervals by a bootstrap over images, and two detectors
compared on the same bootstrap samples.

Each sample draws the listed images with replacement; an image drawn k
times counts k times (its detections add k to the running counts at their
rank, its counted objects k to npos). A detection's outcome depends only on
its own image, so a sample needs no matching: the native half replays the
report's outcomes under the sample's weights, as if each drawn image were
written k times.
"""
from __future__ import division, print_function

import math
import numbers

import numpy as np

from .arguments import ByThreshold, ScoringError, _thread_count
from .native import AP_METHODS, BootstrapClass, _native
from .views import native_points


# Samples are counted in 32 bits natively, and each holds a row per class and threshold.
MAX_SAMPLES = 2 ** 31 - 1


def sample_aps(report, samples, seed, threads=None, weights=None):
    """Each class's AP at each threshold in each sample (samples x classes x
    thresholds, NaN where not defined), for the view the report shows."""
    if isinstance(samples, bool) or not isinstance(samples, numbers.Integral) or not 1 <= samples <= MAX_SAMPLES:
        raise ScoringError('samples: an int from 1 to %d, got %r' % (MAX_SAMPLES, samples))
    if isinstance(seed, bool) or not isinstance(seed, numbers.Integral) or not 0 <= seed < 2 ** 64:
        raise ScoringError('seed: an int from 0 to 2**64 - 1, got %r' % (seed,))
    inputs = report._bootstrap_inputs()
    classes = [BootstrapClass(count=len(image), outcomes=np.ascontiguousarray(report._outcomes[c], dtype=np.uint8),
                              image=image, counted=counted)
               for c, (image, counted) in zip(report.classes, inputs)]
    if weights is not None:
        weights = np.ascontiguousarray(weights, dtype=np.int32)
    out = _native.bootstrap(classes=classes, image_count=report._image_count_distinct,
                            thresholds=len(report.thresholds), method=AP_METHODS.index(report.metric),
                            sum_block=report._sum_block, samples=int(samples), seed=int(seed), weights=weights,
                            threads=_thread_count(threads), recall_points=native_points(
                                report.coco.recall_points if report.coco is not None else report.recall_points))
    return np.frombuffer(out, np.float64).reshape(int(samples), len(report.classes), len(report.thresholds))


def _mean_over_classes(report, aps):
    """Per sample and threshold, the mean AP over the report's classes in its
    mean that have a defined AP in that sample."""
    at = [report.classes.index(c) for c in report.classes_in_mean]
    chosen = aps[:, at, :]
    with np.errstate(invalid='ignore'):
        counts = np.sum(np.isfinite(chosen), axis=1)
        total = np.nansum(chosen, axis=1)
        return np.where(counts > 0, total / np.maximum(counts, 1), np.nan)


def _bounds(values, level):
    """The percentile interval of `values` along the first axis (NaN ones left out)."""
    if isinstance(level, bool) or not isinstance(level, numbers.Real) or not 0.0 < level < 1.0:
        raise ScoringError('level: between 0 and 1, got %r' % (level,))
    tail = 100.0 * (1.0 - level) / 2.0
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter('ignore', RuntimeWarning)  # all-NaN columns give NaN bounds
        return np.nanpercentile(values, [tail, 100.0 - tail], axis=0)


class Interval(object):
    """Percentile intervals of a report's APs: ap[class][t] and mean_ap[t]
    are (lo, hi); level, samples and seed as drawn."""

    def __init__(self, report, samples=1000, level=0.95, seed=0, threads=None):
        aps = sample_aps(report, samples, seed, threads)
        bounds = _bounds(aps, level)
        mean_bounds = _bounds(_mean_over_classes(report, aps), level)
        self.level, self.samples, self.seed = level, samples, seed
        self.classes, self.thresholds = list(report.classes), list(report.thresholds)
        self.protocol = report.protocol
        self.ap = dict((c, ByThreshold((t, (float(bounds[0, k, j]), float(bounds[1, k, j])))
                                       for j, t in enumerate(report.thresholds)))
                       for k, c in enumerate(report.classes))
        self.mean_ap = ByThreshold((t, (float(mean_bounds[0, j]), float(mean_bounds[1, j])))
                                   for j, t in enumerate(report.thresholds))
        # The report's own figures, which the intervals are about.
        self.point = dict((c, report.ap[c]) for c in report.classes)
        self.mean_point = report.mean_ap

    def __repr__(self):
        first = self.thresholds[0] if self.thresholds else None
        mean = '' if first is None else '; mean AP@%s [%s]' % (repr(first), _pair(self.mean_ap[first]))
        return '<Interval: %d%%, %d samples, seed %d%s>' % (round(100 * self.level), self.samples, self.seed, mean)

    def table(self):
        """A row per class and the mean: the report's AP and its interval at
        each threshold."""
        from .presentation import threshold_text
        heads = ['AP@%s [%d%% interval]' % (threshold_text(t, self.protocol), round(100 * self.level))
                 for t in self.thresholds]
        rows = [['class'] + heads]
        for c in self.classes:
            rows.append([c] + ['%.4f [%s]' % (self.point[c][t], _pair(self.ap[c][t])) for t in self.thresholds])
        rows.append(['mean'] + ['%.4f [%s]' % (self.mean_point[t], _pair(self.mean_ap[t])) for t in self.thresholds])
        widths = [max(len(r[k]) for r in rows) for k in range(len(heads) + 1)]
        lines = ['bootstrap over images: %d samples, seed %d' % (self.samples, self.seed)]
        lines += ['  '.join(cell.ljust(w) for cell, w in zip(r, widths)).rstrip() for r in rows]
        return '\n'.join(lines)

    __str__ = table


def _pair(bounds):
    lo, hi = bounds
    return '-' if math.isnan(lo) else '%.4f, %.4f' % (lo, hi)


class Comparison(object):
    """Two reports on the same images and settings, on the same bootstrap
    samples. Per class and threshold (and for the mean): difference[c][t]
    (a minus b), interval[c][t] (lo, hi) of the difference, p[c][t] (the
    two-sided bootstrap p-value); mean_difference[t], mean_interval[t],
    mean_p[t]."""

    def __init__(self, a, b, samples=1000, level=0.95, seed=0, threads=None):
        _check_reports(a, b)
        _same_setting(a, b)
        a_aps, b_aps = sample_aps(a, samples, seed, threads), sample_aps(b, samples, seed, threads)
        diffs = a_aps - b_aps
        mean_diffs = _mean_over_classes(a, a_aps) - _mean_over_classes(b, b_aps)
        bounds, mean_bounds = _bounds(diffs, level), _bounds(mean_diffs, level)
        p, mean_p = _p_values(diffs), _p_values(mean_diffs)
        self.level, self.samples, self.seed = level, samples, seed
        self.classes, self.thresholds = list(a.classes), list(a.thresholds)
        self.protocol = a.protocol
        self.reports = (a, b)
        self.difference, self.interval, self.p = {}, {}, {}
        # Each detector's own figures, beside their difference.
        self.ap_a, self.ap_b = dict((c, a.ap[c]) for c in self.classes), dict((c, b.ap[c]) for c in self.classes)
        self.mean_ap_a, self.mean_ap_b = a.mean_ap, b.mean_ap
        for k, c in enumerate(self.classes):
            self.difference[c] = ByThreshold((t, a.ap[c][t] - b.ap[c][t]) for t in self.thresholds)
            self.interval[c] = ByThreshold((t, (float(bounds[0, k, j]), float(bounds[1, k, j])))
                                           for j, t in enumerate(self.thresholds))
            self.p[c] = ByThreshold((t, float(p[k, j])) for j, t in enumerate(self.thresholds))
        self.mean_difference = ByThreshold((t, a.mean_ap[t] - b.mean_ap[t]) for t in self.thresholds)
        self.mean_interval = ByThreshold((t, (float(mean_bounds[0, j]), float(mean_bounds[1, j])))
                                         for j, t in enumerate(self.thresholds))
        self.mean_p = ByThreshold((t, float(mean_p[j])) for j, t in enumerate(self.thresholds))

    def to_html(self, path, sources=(), warnings=None):
        """The comparison as one self-contained HTML page at `path`, written
        whole or not at all: both detectors' settings and warnings, the
        differences with their intervals and p-values, and both detectors'
        curves per class (see docs/report-page.md)."""
        from .page import write_comparison_page
        return write_comparison_page(self, path, sources, warnings)

    def table(self):
        """A row per class and the mean: difference, interval and p at each
        threshold; '*' marks a difference whose interval excludes 0."""
        from .presentation import threshold_text
        label = lambda t: threshold_text(t, self.protocol)  # noqa: E731
        heads = ['class'] + ['A@%s  B@%s  dAP  %d%% interval  p' % (label(t), label(t), round(100 * self.level))
                             for t in self.thresholds]
        rows = [heads]
        for c in self.classes + [None]:
            cells = [c if c is not None else 'mean']
            for t in self.thresholds:
                a = self.ap_a[c][t] if c is not None else self.mean_ap_a[t]
                b = self.ap_b[c][t] if c is not None else self.mean_ap_b[t]
                d = self.difference[c][t] if c is not None else self.mean_difference[t]
                lo, hi = self.interval[c][t] if c is not None else self.mean_interval[t]
                p = self.p[c][t] if c is not None else self.mean_p[t]
                mark = '*' if (lo > 0 or hi < 0) else ' '
                cells.append('%.4f  %.4f  %+.4f%s [%+.4f, %+.4f]  %.3f' % (a, b, d, mark, lo, hi, p))
            rows.append(cells)
        widths = [max(len(r[k]) for r in rows) for k in range(len(heads))]
        return '\n'.join('  '.join(cell.ljust(w) for cell, w in zip(r, widths)).rstrip() for r in rows)

    __str__ = table


def _p_values(diffs):
    """Two-sided: twice the smaller share of samples on either side of 0
    (at most 1); NaN where no sample is defined."""
    with np.errstate(invalid='ignore'):
        finite = np.isfinite(diffs)
        count = np.sum(finite, axis=0)
        below = np.sum(finite & (diffs <= 0), axis=0) / np.maximum(count, 1)
        above = np.sum(finite & (diffs >= 0), axis=0) / np.maximum(count, 1)
        return np.where(count > 0, np.minimum(1.0, 2.0 * np.minimum(below, above)), np.nan)


def _check_reports(a, b):
    # By what a report offers: report.py imports this module (Report.interval).
    for name, r in (('the first report', a), ('the second report', b)):
        if not callable(getattr(r, '_bootstrap_inputs', None)):
            raise ScoringError('compare: %s is a %s, not a Report of score() or Evaluator.compute()'
                               % (name, type(r).__name__))


def _same_setting(a, b):
    what = [('protocol', a.protocol, b.protocol), ('image list', a.image_ids, b.image_ids),
            ('classes', a.classes, b.classes),
            ('thresholds', a.thresholds, b.thresholds), ('metric', a.metric, b.metric),
            ('recall_points', a.recall_points, b.recall_points), ('area', a.area, b.area),
            ('max_detections', a.cap, b.cap)]
    if a.protocol == b.protocol == 'coco':
        what.append(('recall points', a.coco.recall_points.tolist(), b.coco.recall_points.tolist()))
    differs = [name for name, x, y in what if x != y]
    if differs:
        raise ScoringError('compare: the reports differ in %s: score both on the same images and settings'
                           % ', '.join(differs))


def compare(report_a, report_b, samples=1000, level=0.95, seed=0, threads=None):
    """report_a against report_b on the same bootstrap samples: a Comparison."""
    return Comparison(report_a, report_b, samples=samples, level=level, seed=seed, threads=threads)
