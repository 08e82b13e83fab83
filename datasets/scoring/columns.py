"""Ground truth and detections as columns over one image list: one array
per field instead of a host object per box. What score() takes as
(image_index, label, boxes, difficult) and (image_index, label, scores,
boxes), and what the evaluator accumulates."""
from __future__ import division, print_function

import numpy as np

from .arguments import ScoringError
from .detections import _Detections
from .ground_truth import _GroundTruth
from .native import _native, _text_types


def as_array(value, where):
    """`value` as a numpy array without copying where it can: anything with
    __array__ or the buffer protocol (CPU tensors included), never importing
    a framework. A tensor on another device gets a message saying to move it."""
    if isinstance(value, np.ndarray):
        return value
    # The caller's object runs its own code here (a property, __array__):
    # whatever it raises is named as this field's fault.
    try:
        device = getattr(value, 'device', None)
        device = None if device is None else str(device)
    except Exception as error:
        raise ScoringError('%s: its .device cannot be read (%s: %s)' % (where, type(error).__name__, error))
    if device is not None and not device.startswith('cpu'):
        raise ScoringError('%s: a tensor on %s: move it to the CPU first (.cpu())' % (where, device))
    value = _plain_tensor(value, where)
    try:
        return np.asarray(value)
    except MemoryError:
        raise
    except Exception as error:
        # A tensor that requires grad refuses: .detach() is the caller's call.
        raise ScoringError('%s: not an array (%s: %s)' % (where, type(error).__name__, error))


def _plain_tensor(value, where):
    """A framework's tensor as numpy reads it, never importing the framework:
    one that records gradients is read detached (no graph is kept), and
    bfloat16, which numpy has no type for, as float32 (exact)."""
    try:
        if getattr(value, 'requires_grad', False) is True and callable(getattr(value, 'detach', None)):
            value = value.detach()
        if str(getattr(value, 'dtype', '')).endswith('bfloat16') and callable(getattr(value, 'float', None)):
            value = value.float()
    except Exception as error:
        raise ScoringError('%s: the tensor cannot be read (%s: %s)' % (where, type(error).__name__, error))
    return value


def numeric(value, where, ndim, width=None, kinds='fiu'):
    """A numeric array of `ndim` dimensions (and `width` columns), as it is."""
    array = as_array(value, where)
    if ndim == 2 and array.size == 0 and array.ndim == 1:
        array = array.reshape(0, width)
    if array.size == 0 and array.dtype.kind == 'f' and 'f' not in kinds:
        array = array.astype(np.int64)  # np.array([]) holds no value of the wrong kind
    if array.ndim != ndim or array.dtype.kind not in kinds or (width is not None and array.shape[1] != width):
        shape = '(n,)' if ndim == 1 else '(n, %d)' % width
        raise ScoringError('%s: an array of %s of shape %s, got shape %s dtype %s' % (
            where, 'numbers' if 'f' in kinds else 'ints or bools', shape, array.shape, array.dtype))
    return array


def label_indices(labels, classes, where, learn=None):
    """Labels as int32 indices of `classes`: ints that index it, or class
    names. With `learn` (a list), names not yet in `classes` are appended
    to it instead of being an error."""
    array = as_array(labels, where)
    if array.ndim != 1:
        raise ScoringError('%s: a 1-d array, got shape %s' % (where, array.shape))
    if array.dtype.kind in 'iu':
        if len(array) and not classes:
            raise ScoringError('%s: int labels index the classes: give classes=[...]' % where)
        if len(array) and (array.min() < 0 or array.max() >= len(classes)):
            bad = array[(array < 0) | (array >= len(classes))][0]
            raise ScoringError('%s: the label %d is not an index of the %d classes' % (where, bad, len(classes)))
        return array.astype(np.int32, copy=False)
    if array.dtype.kind in 'USO' or len(array) == 0:
        index = dict((c, k) for k, c in enumerate(classes))
        out = np.empty(len(array), dtype=np.int32)
        for k, name in enumerate(array.tolist()):
            at = index.get(name)
            if at is None:
                if learn is None or not isinstance(name, _text_types):
                    raise ScoringError('%s: the label %r is not one of the classes' % (where, name))
                at = index[name] = len(classes)
                learn.append(name)
            out[k] = at
        return out
    raise ScoringError('%s: labels must be ints indexing the classes or class names, got dtype %s' % (
        where, array.dtype))


def image_indices(value, image_count, where):
    array = numeric(value, where, 1, kinds='iu')
    if len(array) and (array.min() < 0 or array.max() >= image_count):
        raise ScoringError('%s: an image index outside the %d listed images' % (where, image_count))
    return array.astype(np.int64, copy=False)


def truth_of_columns(classes, image_count, columns, where='annotations', learn=False):
    """The ground truth of (image_index, label, boxes, difficult) columns,
    grouped by image (a stable sort keeps the order given within one).
    `learn`: label names not in `classes` are appended to it."""
    try:
        image, label, boxes, difficult = columns
    except (TypeError, ValueError):
        raise ScoringError('%s: a tuple (image_index, label, boxes, difficult)' % where)
    image = image_indices(image, image_count, where + ' image_index')
    label = label_indices(label, classes, where + ' label', learn=classes if learn else None)
    boxes = numeric(boxes, where + ' boxes', 2, 4)
    difficult = numeric(difficult, where + ' difficult', 1, kinds='biu')
    lengths = set([len(image), len(label), len(boxes), len(difficult)])
    if len(lengths) != 1:
        raise ScoringError('%s: the columns differ in length (%d, %d, %d, %d)' % (
            where, len(image), len(label), len(boxes), len(difficult)))
    if len(image) > 1 and np.any(image[1:] < image[:-1]):
        order = np.argsort(image, kind='mergesort')
        image, label, boxes, difficult = image[order], label[order], boxes[order], difficult[order]
    return _GroundTruth(classes, np.ascontiguousarray(image), np.ascontiguousarray(label),
                        np.ascontiguousarray(difficult != 0, dtype=np.uint8),
                        np.ascontiguousarray(boxes, dtype=np.float64))


def detections_of_columns(classes, image_count, columns, where='detections'):
    """Per class its detections of (image_index, label, scores, boxes)
    columns, each class's in the order given."""
    try:
        image, label, scores, boxes = columns
    except (TypeError, ValueError):
        raise ScoringError('%s: a tuple (image_index, label, scores, boxes)' % where)
    image = image_indices(image, image_count, where + ' image_index')
    label = label_indices(label, classes, where + ' label')
    scores = numeric(scores, where + ' scores', 1)
    boxes = numeric(boxes, where + ' boxes', 2, 4)
    if not len(image) == len(label) == len(scores) == len(boxes):
        raise ScoringError('%s: the columns differ in length (%d, %d, %d, %d)' % (
            where, len(image), len(label), len(scores), len(boxes)))
    return split_by_class(classes, image, label, scores, boxes)


def split_by_class(classes, image, label, scores, boxes, threads=1, rank=False):
    """class -> _Detections, each in the order given; with `rank`, ranked as
    ties='file' ranks (falling confidence, equal ones in the order given).
    One native pass, the classes taken side by side on `threads`."""
    split = _native.split_by_class(image=np.ascontiguousarray(image, dtype=np.int64),
                                   label=np.ascontiguousarray(label, dtype=np.int32),
                                   confidence=np.ascontiguousarray(scores, dtype=np.float64),
                                   boxes=np.ascontiguousarray(boxes, dtype=np.float64).reshape(-1, 4),
                                   class_count=len(classes), rank=bool(rank), threads=threads)
    found = {}
    for c, part in zip(classes, split):
        d = found[c] = _Detections(np.frombuffer(part.image, np.int64), np.frombuffer(part.confidence, np.float64),
                                   np.frombuffer(part.boxes, np.float64), 4)
        if rank:
            d.order, d.ranked_by = np.frombuffer(part.order, np.int64), 'file'
    return found
