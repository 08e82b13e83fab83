"""Signs that a figure may not be what was meant, found in the inputs after
scoring, and the Python warning that carries each of the report's warnings
to the user."""
from __future__ import division, print_function

import warnings

import numpy as np

from .arguments import ScoringWarning
from .native import _native
from .presentation import warning_keys

# The detections of a class looked at for the label-shift sign: its best
# ranked, enough to tell a pattern and few enough to cost nothing.
SHIFT_SAMPLE = 200
# A detection takes the object it overlaps most above this (IoU with the
# classic +1 widths).
SHIFT_OVERLAP = 0.5


def announce(report, stacklevel=3):
    """Raises each of the report's warnings as a ScoringWarning: the data
    set's first, then each class's in the report's order."""
    for key in warning_keys(report.warnings, report.classes):
        text = report.warnings[key] if key is None else 'class %r: %s' % (key, report.warnings[key])
        warnings.warn(ScoringWarning(text), stacklevel=stacklevel)


def announce_slices(report, stacklevel=3):
    """Raises each slice's own warnings (those the whole report has not
    raised already) as ScoringWarnings that name the slice."""
    for name, part in report.slices.items():
        for key in warning_keys(part.warnings, part.classes):
            if report.warnings.get(key) == part.warnings[key]:
                continue
            text = part.warnings[key] if key is None else 'class %r: %s' % (key, part.warnings[key])
            warnings.warn(ScoringWarning('slice %r: %s' % (name, text)), stacklevel=stacklevel)


def label_shift_warning(classes, truth, ranked):
    """For int labels indexing `classes` (`ranked`: each class's detections,
    ranked by a stable sort): where most classes' best-ranked
    detections mostly overlap objects of the class a fixed number of labels
    away (the same for most of them), the sentence that says so; else None."""
    offsets = {}
    examined = 0
    taken_by_class = _objects_taken(classes, truth, ranked)
    for k, c in enumerate(classes):
        taken = taken_by_class[k]
        if len(taken) < 5:
            continue
        examined += 1
        counts = np.bincount(taken + 1, minlength=len(classes) + 1)[1:]
        best = int(np.argmax(counts))
        if best != k and counts[best] > 0.5 * len(taken):
            offsets.setdefault(best - k, []).append(c)
    if examined < 2 or not offsets:
        return None
    offset, shifted = max(offsets.items(), key=lambda item: len(item[1]))
    if len(shifted) < 2 or 2 * len(shifted) <= examined:
        return None
    return ('predictions of label k mostly overlap objects of label k%+d (%d of the %d classes with '
            'detections that overlap objects): is the label map shifted?' % (offset, len(shifted), examined))


def _objects_taken(classes, truth, ranked):
    """Per class, the class position of the object that each of its
    best-ranked detections overlaps most above SHIFT_OVERLAP (-1 where it is
    of no listed class), for those that overlap one: every class at once."""
    index = dict((c, k) for k, c in enumerate(classes))
    object_position = np.array([index.get(n, -1) for n in truth.names] + [-1], dtype=np.int64)[truth.object_class]
    object_boxes = np.asarray(truth.boxes, dtype=np.float64).reshape(-1, 4)
    object_image = truth.image
    nothing = [np.zeros(0, np.int64) for _ in classes]
    parts = []
    for k, c in enumerate(classes):
        d = ranked[c]
        if len(d.image) == 0:
            continue
        top = d.order[:SHIFT_SAMPLE]  # ranked already (stably): its first ones
        parts.append((np.full(len(top), k, dtype=np.int64), np.asarray(d.image, dtype=np.int64)[top],
                      np.asarray(d.boxes, dtype=np.float64).reshape(-1, d.columns)[top, :4]))
    if not parts or len(object_image) == 0:
        return nothing
    label = np.concatenate([p[0] for p in parts])
    image = np.concatenate([p[1] for p in parts])
    boxes = np.concatenate([p[2] for p in parts])
    # The objects come grouped by image, in rising order: each image's run,
    # from a count per image (a binary search per detection cost more).
    per_image = np.bincount(object_image, minlength=int(image.max()) + 1)
    counts = per_image[image]
    starts = (np.cumsum(per_image) - per_image)[image]
    if counts.sum() == 0:
        return nothing
    pair_detection = np.repeat(np.arange(len(image)), counts)
    pair_object = np.repeat(starts, counts) + (np.arange(counts.sum()) - np.repeat(np.cumsum(counts) - counts, counts))
    # Per detection the object it overlaps most (the first of equal ones), in one native pass.
    bests = _native.pair_bests(boxes=np.ascontiguousarray(boxes), first=pair_detection,
                               others=np.ascontiguousarray(object_boxes),
                               second=pair_object, same=np.ones(len(pair_detection), dtype=np.uint8), rows=len(image))
    best, at = np.frombuffer(bests.same_best, np.float64), np.frombuffer(bests.same_at, np.int64)
    detection = np.flatnonzero(best > SHIFT_OVERLAP)
    if len(detection) == 0:
        return nothing
    taken = object_position[at[detection]]
    of_class = label[detection]  # rising: the detections come class by class
    bounds = np.searchsorted(of_class, np.arange(len(classes) + 1))
    return [taken[bounds[k]:bounds[k + 1]] for k in range(len(classes))]
