"""What is scored besides the thresholds: object-size ranges and caps on the
detections kept per image, and the settings of the twelve-number summary;
and the engine's own rules of a view (which objects count, the classic
overlap) for the analyses and the data set's check."""
from __future__ import division, print_function

import numbers

from .arguments import ScoringError, iou_thresholds
from .native import AP_METHODS, _native, _text_types

PROTOCOLS = ('voc', 'coco')


class _ProtocolDefault(object):
    """The default of a setting whose default depends on the protocol."""

    def __repr__(self):
        return "<the protocol's default>"


PROTOCOL_DEFAULT = _ProtocolDefault()


def protocol_of(protocol, coco_files):
    """The protocol asked for: by default 'coco' on COCO files, else 'voc'."""
    if protocol is None:
        return 'coco' if coco_files else 'voc'
    if protocol not in PROTOCOLS:
        raise ScoringError('protocol: %s, got %r' % (' or '.join(repr(p) for p in PROTOCOLS), protocol))
    return protocol


# Box areas in pixels, (xmax - xmin + 1) * (ymax - ymin + 1); a range holds
# an area when lo <= area <= hi. None: every area, whatever its value.
AREA_RANGES = (('all', None), ('small', (0.0, 32.0 ** 2)), ('medium', (32.0 ** 2, 96.0 ** 2)),
               ('large', (96.0 ** 2, float('inf'))))
_NAMED = dict(AREA_RANGES)

# What summary() reads, and what score(summary=True) selects: the headline
# view (every area, cap 100) first.
SUMMARY_IOU = '0.5:0.95'
SUMMARY_AREAS = ('all', 'small', 'medium', 'large')
SUMMARY_CAPS = (100, 1, 10)


def area_ranges(areas):
    """[(name, range)] for `areas`: None ('all'), a name, a list of names,
    or a dict name -> (lo, hi)."""
    if areas is None:
        return [AREA_RANGES[0]]
    if isinstance(areas, _text_types):
        areas = [areas]
    if isinstance(areas, dict):
        chosen = [(str(name), _range_of(name, bounds)) for name, bounds in areas.items()]  # the caller's order
    else:
        chosen = []
        for name in areas:
            if not isinstance(name, _text_types) or name not in _NAMED:
                raise ScoringError('areas: %r is not one of %s (or give a dict name -> (lo, hi))' % (
                    name, ', '.join(n for n, _ in AREA_RANGES)))
            chosen.append((name, _NAMED[name]))
    if not chosen:
        raise ScoringError('areas: no area range given')
    names = [n for n, _ in chosen]
    if len(set(names)) != len(names):
        raise ScoringError('areas: %r names a range twice' % (names,))
    return chosen


def _range_of(name, bounds):
    if bounds is None and name == 'all':
        return None
    try:
        lo, hi = [float(b) for b in bounds]
    except (TypeError, ValueError):
        raise ScoringError('areas[%r]: (lo, hi), two numbers, got %r' % (name, bounds))
    if not lo <= hi:
        raise ScoringError('areas[%r]: lo must be at most hi, got %r' % (name, bounds))
    return (lo, hi)


def detection_caps(max_detections):
    """[cap] for `max_detections`: None (no cap), a positive int, or a list of them."""
    if max_detections is None or isinstance(max_detections, numbers.Integral):
        max_detections = [max_detections]
    caps = []
    for cap in max_detections:
        if cap is not None and (isinstance(cap, bool) or not isinstance(cap, numbers.Integral) or cap < 1):
            raise ScoringError('max_detections: None or a positive int, got %r' % (cap,))
        caps.append(None if cap is None else int(cap))
    if not caps:
        raise ScoringError('max_detections: no cap given')
    if len(set(caps)) != len(caps):
        raise ScoringError('max_detections: %r names a cap twice' % (caps,))
    return caps


def summary_settings(iou, areas, max_detections):
    """The thresholds, areas and caps that score(summary=True) scores: it
    selects them, so the others must be left at their defaults."""
    given = [name for name, value, default in (('iou', iou, 0.5), ('areas', areas, None),
                                               ('max_detections', max_detections, None))
             if not _is(value, default)]
    if given:
        raise ScoringError('summary=True selects iou=%r, areas=%r and max_detections=%r: leave out %s' % (
            SUMMARY_IOU, list(SUMMARY_AREAS), list(SUMMARY_CAPS), ', '.join(given)))
    return iou_thresholds(SUMMARY_IOU), area_ranges(list(SUMMARY_AREAS)), list(SUMMARY_CAPS)


def _is(value, default):
    if default is None:
        return value is None
    return isinstance(value, numbers.Real) and not isinstance(value, bool) and value == default


def classic_overlaps(boxes, first, others, second):
    """Row k: the classic overlap (inclusive pixel corners) of
    boxes[first[k]] and others[second[k]], in the classic order of
    operations (natively: no copies of the boxes per pair)."""
    import numpy as np
    return np.frombuffer(_native.pair_overlaps(
        boxes=np.ascontiguousarray(boxes, dtype=np.float64), first=np.ascontiguousarray(first, dtype=np.int64),
        others=np.ascontiguousarray(others, dtype=np.float64), second=np.ascontiguousarray(second, dtype=np.int64)),
        np.float64)


def counted_in_view(truth, bounds):
    """Per object of `truth`, whether it counts under the area range `bounds`
    ((lo, hi), or None for every area): not difficult, and its area within
    the range; the engine's own rule, the one the matching applies."""
    import numpy as np
    return np.frombuffer(_native.counted_objects(
        boxes=np.ascontiguousarray(truth.boxes, dtype=np.float64),
        difficult=np.ascontiguousarray(truth.difficult, dtype=np.uint8),
        area=None if bounds is None else tuple(bounds)), np.uint8).astype(bool)


def native_points(recall_points):
    """Recall points as the native half takes them: None (the method's own),
    or float64."""
    import numpy as np
    return None if recall_points is None else np.ascontiguousarray(recall_points, dtype=np.float64)


def recall_points_of(points):
    """Recall points as given: a list of numbers from 0 to 1, at least one,
    kept in their order; or a ScoringError naming the argument."""
    try:
        values = [float(r) for r in points]
    except (TypeError, ValueError):
        raise ScoringError('recall_points: a list of numbers, got %r' % (points,))
    if not values or any(not 0.0 <= r <= 1.0 for r in values):
        raise ScoringError('recall_points: numbers from 0 to 1, got %r' % (points,))
    return values


def voc_recall_points(points, method):
    """The recall points of VOC's interpolated method (None: its own 101)."""
    if points is None:
        return None
    if AP_METHODS[method] != '101point':
        raise ScoringError("recall_points: under protocol='voc', for metric='101point' (the interpolated "
                           "method, whose own points are 0, 0.01, ..., 1)")
    return recall_points_of(points)

