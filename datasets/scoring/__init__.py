"""One call that scores a whole data set: every class, many IoU thresholds.

    from detscore.scoring import score        # datasets.scoring on 2.7
    report = score('VOC2007/Annotations/{}.xml', 'VOC2007/ImageSets/Main/test.txt',
                   'results/comp4_det_test_{}.txt', iou='0.5:0.95')
    report.ap['dog'][0.5], report.mean_ap[0.5], report.curve('dog', 0.5)

With strict reading, each class's recall, precision and AP at each
threshold are, to the last bit, what the classic `detscore` function returns
for that class and `ovthresh`. The native half (`_scoring`) reads the files
and matches the detections on native threads; this half checks the
arguments, falls back to the host's readers for what the native ones refuse,
ranks the detections with numpy's own argsort, and makes the report.
"""
from __future__ import division, print_function

import decimal
import math
import numbers
import os
import pickle
import re
import shutil
import sys
import tempfile
import xml.etree.ElementTree as ET

import numpy as np

from .. import _scoring as _native

PYTHON3 = sys.version_info[0] >= 3
if PYTHON3:
    # On 3.x the package itself is the classic module, whose globals are
    # its own: the import system's name for the native half goes again
    # (sys.modules keeps it). Only `scoring`, which a caller imported, stays.
    _classic = sys.modules[__name__.rpartition('.')[0]]
    _classic.__dict__.pop('_scoring', None)
    _text_types = (str,)
else:
    from .. import detscore as _classic
    _text_types = (str, unicode)  # noqa: F821 (2.7 only)

# The classic functions as loaded: rebinding the module's globals later
# changes what its own `detscore` does, not what this API computes.
_classic_voc_ap = _classic.voc_ap
_classic_parse_rec = _classic.parse_rec

METRICS = ('area', '11point', '101point')
VOC_CLASSES = ('aeroplane', 'bicycle', 'bird', 'boat', 'bottle', 'bus', 'car', 'cat',
               'chair', 'cow', 'diningtable', 'dog', 'horse', 'motorbike', 'person',
               'pottedplant', 'sheep', 'sofa', 'train', 'tvmonitor')
# The thresholds of 'a:b' when no step is given.
DEFAULT_IOU_STEP = '0.05'
CACHE_FILE = 'annots.pkl'
# The largest annots.pkl whose table is kept for the next call (bytes).
MEMO_LIMIT = 16 << 20

_TRUE_POSITIVE, _FALSE_POSITIVE = 1, 2


class ScoringError(ValueError):
    """Bad input: the message names the argument, file, line or element."""


# ---- arguments -------------------------------------------------------------

def iou_thresholds(iou):
    """The thresholds that `iou` names, as floats, in the order given.

    A number; a list of numbers; or a text of comma-separated parts, each a
    number or a range 'start:stop[:step]' (step 0.05 by default) whose
    values are written as decimals, so that '0.5:0.95' gives the doubles
    nearest 0.50, 0.55, ..., 0.95 (what float('0.55') gives). Each must be
    at least 0 and below 1.
    """
    if isinstance(iou, _text_types):
        values = []
        for part in str(iou).split(','):
            values.extend(_range_of(part.strip(), iou))
    elif isinstance(iou, (list, tuple)):
        values = []
        for item in iou:
            values.extend(iou_thresholds(item))
    else:
        values = [_threshold(iou, iou)]
    if not values:
        raise ScoringError('iou: no threshold in %r' % (iou,))
    unique = []
    for v in values:
        if v not in unique:
            unique.append(v)
    return unique


def _range_of(part, whole):
    pieces = part.split(':')
    if len(pieces) == 1:
        return [_threshold(part, whole)]
    if len(pieces) not in (2, 3) or not all(pieces):
        raise ScoringError("iou: %r is not a number or a range 'start:stop[:step]'" % (whole,))
    try:
        start, stop = decimal.Decimal(pieces[0]), decimal.Decimal(pieces[1])
        step = decimal.Decimal(pieces[2] if len(pieces) == 3 else DEFAULT_IOU_STEP)
    except decimal.InvalidOperation:
        raise ScoringError("iou: %r is not a number or a range 'start:stop[:step]'" % (whole,))
    if not (step > 0) or stop < start:
        raise ScoringError('iou: the range %r is empty or its step is not positive' % (part,))
    values, k = [], 0
    while start + k * step <= stop:
        values.append(_threshold(str(start + k * step), whole))
        k += 1
    return values


def _threshold(value, whole):
    try:
        t = float(value)
    except (TypeError, ValueError):
        raise ScoringError('iou: %r is not a number' % (whole,))
    if not (0.0 <= t < 1.0):
        raise ScoringError('iou: %r is outside the accepted range 0 <= IoU < 1 '
                           '(a fraction of the union, not a percent)' % (value,))
    return t


def _method_of(metric):
    if metric not in METRICS:
        raise ScoringError('metric: %r is not one of %s' % (metric, ', '.join(METRICS)))
    return METRICS.index(metric)


def _thread_count(threads):
    if threads is None:
        try:
            return max(1, len(os.sched_getaffinity(0)))
        except AttributeError:
            import multiprocessing
            return multiprocessing.cpu_count()
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise ScoringError('threads: a positive int, got %r' % (threads,))
    return threads


def _paths_blob(paths):
    """The paths as the native readers take them: each one's bytes (as the
    host's open() gets them) followed by a NUL, in one bytes object."""
    joined = '\0'.join(paths)
    if joined.count('\0') != max(len(paths) - 1, 0):
        raise ValueError('a path holds a NUL byte')
    if PYTHON3:
        joined = joined.encode(sys.getfilesystemencoding(), 'surrogateescape')
    elif isinstance(joined, unicode):  # noqa: F821 (2.7 only)
        joined = joined.encode(sys.getfilesystemencoding() or 'utf-8')
    return joined + b'\0' if paths else b''


def _formatted(template, values):
    """template.format(v) for each value; by concatenation where the
    template's only field is one '{}', which gives the same text."""
    head, field, tail = template.partition('{}')
    if field and not any(c in head + tail for c in '{}'):
        return [head + v + tail for v in values]
    return [template.format(v) for v in values]


def _path_bytes(path):
    return _paths_blob([path])[:-1]


def _template(value, what, field):
    if not isinstance(value, _text_types):
        raise ScoringError('%s: a path template or a dict, got %s' % (what, type(value).__name__))
    try:
        if value.format('\0') == value.format('\1'):
            raise ScoringError("%s: the template %r has no '{}' for the %s" % (what, value, field))
    except (IndexError, KeyError, ValueError) as error:
        raise ScoringError('%s: %r is not a path template with one {}: %s' % (what, value, error))
    return value


# ---- the image list --------------------------------------------------------

def _image_list(imageset):
    """The listed ids (one per line, stripped, as the classic function reads
    them) and the name of a file that holds them, when there is one."""
    if isinstance(imageset, _text_types):
        with open(imageset, 'r') as f:
            lines = f.readlines()
        return [x.strip() for x in lines], imageset
    ids = list(imageset)
    for i in ids:
        if not isinstance(i, _text_types):
            raise ScoringError('imageset: image ids must be str, got %r' % (i,))
    return ids, None


class _Images(object):
    """The distinct images in first-listed order, and how often each is listed."""

    def __init__(self, listed):
        self.listed = listed
        self.index = dict(zip(listed, range(len(listed))))
        if len(self.index) == len(listed):  # the usual list: each image once
            self.ids = listed
            self.times = np.ones(len(listed), dtype=np.int64)
            return
        self.ids = []
        self.index = {}
        times = []
        for image_id in listed:
            at = self.index.get(image_id)
            if at is None:
                at = self.index[image_id] = len(self.ids)
                self.ids.append(image_id)
                times.append(0)
            times[at] += 1
        self.times = np.array(times, dtype=np.int64)


# ---- ground truth ----------------------------------------------------------

class _GroundTruth(object):
    """Every object of the listed images, flat, grouped by image in list
    order and in record order within an image."""

    def __init__(self, names, image, object_class, difficult, boxes):
        # Arrays, or the native half's bytearrays of them.
        def array(values, dtype):
            return np.frombuffer(values, dtype=dtype) if isinstance(values, bytearray) else values
        self.names = list(names)
        self.image = array(image, np.int64)
        self.object_class = array(object_class, np.int32)
        self.difficult = array(difficult, np.uint8)
        self.boxes = array(boxes, np.float64)

    def merged_with(self, extra):
        """These objects and those of `extra` (images that the native reader
        refused), in image order; a stable sort keeps the record order."""
        if not extra:
            return self
        names = list(self.names)
        ids = dict((n, i) for i, n in enumerate(names))
        image, classes, flags, boxes = [], [], [], []
        for at, name, flag, box in extra:
            if name is None:
                cid = -1
            else:
                cid = ids.get(name)
                if cid is None:
                    cid = ids[name] = len(names)
                    names.append(name)
            image.append(at)
            classes.append(cid)
            flags.append(1 if flag else 0)
            boxes.extend(box)
        all_image = np.concatenate([self.image, np.array(image, dtype=np.int64)])
        order = np.argsort(all_image, kind='mergesort')
        return _GroundTruth(
            names, all_image[order],
            np.concatenate([self.object_class, np.array(classes, dtype=np.int32)])[order],
            np.concatenate([self.difficult, np.array(flags, dtype=np.uint8)])[order],
            np.concatenate([self.boxes.reshape(-1, 4), np.array(boxes, dtype=np.float64).reshape(-1, 4)])[order])

    def class_counts(self):
        """Per class name: objects in the listed images (difficult ones too)."""
        counts = np.bincount(self.object_class[self.object_class >= 0], minlength=len(self.names))
        return dict((n, int(c)) for n, c in zip(self.names, counts))

    def native(self, images):
        return (len(images.ids), images.times, np.ascontiguousarray(self.image),
                np.ascontiguousarray(self.object_class), np.ascontiguousarray(self.difficult),
                np.ascontiguousarray(self.boxes, dtype=np.float64))


def _records_objects(image_at, records, where):
    """The objects of one image's records (dicts with name, difficult and
    bbox), as the classic evaluation reads them."""
    objects = []
    if not isinstance(records, (list, tuple)):
        raise ScoringError('%s: a list of object records, got %s' % (where, type(records).__name__))
    for n, r in enumerate(records, 1):
        try:
            name, difficult, bbox = r['name'], r['difficult'], r['bbox']
        except (KeyError, TypeError, IndexError):
            raise ScoringError("%s: object %d is not a record with 'name', 'difficult' and 'bbox'" % (where, n))
        if name is not None and not isinstance(name, _text_types):
            raise ScoringError('%s: object %d: the name %r is not a str' % (where, n, name))
        box = _box_of(bbox, '%s: object %d: bbox' % (where, n))
        objects.append((image_at, name, bool(difficult), box))
    return objects


def _box_of(bbox, where):
    try:
        box = [float(v) for v in bbox]
    except (TypeError, ValueError):
        raise ScoringError('%s %r is not four numbers' % (where, bbox))
    if len(box) != 4:
        raise ScoringError('%s %r is not four numbers' % (where, bbox))
    for v, original in zip(box, bbox):
        if isinstance(original, numbers.Integral) and abs(original) >= 2 ** 52:
            raise ScoringError('%s %r: a coordinate beyond 2**52' % (where, bbox))
    return box


def _from_records(records, images):
    extra = []
    for at, image_id in enumerate(images.ids):
        try:
            image_records = records[image_id]
        except KeyError:
            raise ScoringError('annotations: no records for the listed image %r' % (image_id,))
        extra.extend(_records_objects(at, image_records, 'annotations[%r]' % (image_id,)))
    empty = _GroundTruth([], np.zeros(0, np.int64), np.zeros(0, np.int32), np.zeros(0, np.uint8),
                         np.zeros((0, 4)))
    return empty.merged_with(extra)


def _read_annotation_files(annopath, images, tolerant, threads):
    paths = _formatted(annopath, images.ids)
    table, refused = _native.read_annotation_files(_paths_blob(paths), tolerant, threads)
    extra = []
    for at, message in refused:
        if message is not None:
            raise ScoringError('%s: %s' % (paths[at], message))
        records = _tolerant_records(paths[at]) if tolerant else _strict_records(paths[at])
        extra.extend(_records_objects(at, records, paths[at]))
    return _GroundTruth(*table).merged_with(extra)


def _strict_records(path):
    """The classic reader's records of one file; a failure names the file
    and, where it can be told, the object and element."""
    try:
        return _classic_parse_rec(path)
    except (IOError, OSError):
        raise
    except Exception as error:
        raise ScoringError('%s: %s' % (path, _what_is_wrong(path, error)))


_STRICT_LEAVES = ('name', 'pose', 'truncated', 'difficult')
_CORNERS = ('xmin', 'ymin', 'xmax', 'ymax')


def _what_is_wrong(path, error):
    try:
        objects = ET.parse(path).findall('object')
    except Exception:
        return 'not a readable XML document (%s)' % (error,)
    for n, obj in enumerate(objects, 1):
        for leaf in _STRICT_LEAVES:
            if obj.find(leaf) is None:
                return 'object %d has no <%s>' % (n, leaf)
        box = obj.find('bndbox')
        if box is None:
            return 'object %d has no <bndbox>' % n
        for leaf in ('truncated', 'difficult'):
            if not _is_int(obj.find(leaf).text):
                return 'object %d <%s> is %r, not an integer' % (n, leaf, obj.find(leaf).text)
        for corner in _CORNERS:
            element = box.find(corner)
            if element is None:
                return 'object %d has no <%s>' % (n, corner)
            if not _is_int(element.text):
                hint = ' (tolerant reading takes fractional coordinates)' if _is_number(element.text) else ''
                return 'object %d <%s> is %r, not an integer%s' % (n, corner, element.text, hint)
    return '%s: %s' % (type(error).__name__, error)


def _is_int(text):
    try:
        int(text)
        return True
    except (TypeError, ValueError):
        return False


def _is_number(text):
    try:
        float(text)
        return True
    except (TypeError, ValueError):
        return False


def _tolerant_records(path):
    """The tolerant rules read through the host's XML parser, for documents
    that the native reader leaves to it (a DOCTYPE, another encoding)."""
    try:
        objects = ET.parse(path).findall('object')
    except (IOError, OSError):
        raise
    except Exception as error:
        raise ScoringError('%s: not a readable XML document (%s)' % (path, error))
    records = []
    for n, obj in enumerate(objects, 1):
        name = obj.find('name')
        if name is None:
            raise ScoringError('%s: object %d has no <name>' % (path, n))
        if not (name.text or '').strip(' \t\n\r\v\f'):
            raise ScoringError('%s: object %d has an empty <name>' % (path, n))
        difficult = 0
        flag = obj.find('difficult')
        text = (flag.text or '').strip(' \t\n\r\v\f') if flag is not None else ''
        if text:
            if not _plain_int(text):
                raise ScoringError("%s: object %d <difficult> is '%s', not an integer" % (path, n, text))
            difficult = int(text)
        box = obj.find('bndbox')
        if box is None:
            raise ScoringError('%s: object %d has no <bndbox>' % (path, n))
        corners = []
        for corner in _CORNERS:
            element = box.find(corner)
            if element is None:
                raise ScoringError('%s: object %d has no <%s>' % (path, n, corner))
            text = (element.text or '').strip(' \t\n\r\v\f')
            if not _plain_decimal(text):
                raise ScoringError("%s: object %d <%s> is '%s', not a number" % (path, n, corner, text))
            corners.append(float(text))
        records.append({'name': name.text, 'difficult': difficult, 'bbox': corners})
    return records


def _plain_int(text):
    digits = text[1:] if text[:1] in '+-' else text
    return 0 < len(digits) <= 18 and all('0' <= c <= '9' for c in digits)


_PLAIN_DECIMAL = re.compile(r'[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?\Z')


def _plain_decimal(text):
    return bool(_PLAIN_DECIMAL.match(text)) and not math.isinf(float(text))


def _shared_cache_table(annopath, imageset_file, images, cachedir, threads):
    """The table of annots.pkl in `cachedir`. The classic function owns that
    file (its reading, freshness rule and safe replacement): where the file
    is not current for the listed images (absent, lacking an image, or older
    than an annotation file), one classic call with no detections brings it
    up to date, as a classic call would find it; then it is read."""
    cachefile = os.path.join(cachedir, CACHE_FILE)
    paths = _paths_blob(_formatted(annopath, images.ids))
    truth = None
    if os.path.isfile(cachefile) and _native.cache_is_current(_path_bytes(cachefile), paths, threads):
        truth = _read_cache_file(cachefile, images, host_fallback=False)
    if truth is None:
        try:
            _bring_cache_up_to_date(annopath, imageset_file, images, cachedir)
        except (IOError, OSError):
            raise
        except Exception:
            # The classic message does not say which file: find it, and name
            # it and the element (this raises where the classic one failed).
            _read_annotation_files(annopath, images, False, threads)
            raise
        truth = _read_cache_file(cachefile, images, host_fallback=True)
    return truth


def _bring_cache_up_to_date(annopath, imageset_file, images, cachedir):
    scratch = tempfile.mkdtemp(prefix='detscore-')
    try:
        if imageset_file is None:
            imageset_file = os.path.join(scratch, 'imageset.txt')
            with open(imageset_file, 'w') as f:
                f.write(''.join(i + '\n' for i in images.listed))
        no_detections = os.path.join(scratch, 'none.txt')
        open(no_detections, 'w').close()
        detpath = no_detections.replace('{', '{{').replace('}', '}}')
        _classic.detscore(detpath, annopath, imageset_file, 'none', cachedir)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def _read_cache_file(cachefile, images, host_fallback):
    """The table in the cache file for the listed images; None where the
    native reader does not take it and `host_fallback` is false."""
    global _last_cache_table
    with open(cachefile, 'rb') as f:
        data = f.read()
    key = (data, tuple(images.ids))
    last_key, last_truth = _last_cache_table
    if last_key == key:  # the same bytes for the same images: the same table
        return last_truth
    table = _native.read_cache_table(data, images.ids)
    if table is not None:
        truth = _GroundTruth(*table)
    elif host_fallback:
        truth = _from_records(_load_pickle(data), images)
    else:
        return None
    # Kept with its bytes, which the next call compares; a large cache's
    # bytes would cost more memory than reading them again saves time.
    _last_cache_table = (key, truth) if len(data) <= MEMO_LIMIT else (None, None)
    return truth


# The last table read from annots.pkl, with the bytes and image ids it came from.
_last_cache_table = (None, None)


def _load_pickle(data):
    import io

    class NoGlobals(pickle.Unpickler):
        def find_class(self, module, name):
            raise pickle.UnpicklingError('global %s.%s is not allowed' % (module, name))

    if PYTHON3:
        return NoGlobals(io.BytesIO(data)).load()
    import cPickle
    unpickler = cPickle.Unpickler(io.BytesIO(data))
    unpickler.find_global = None
    return unpickler.load()


def _ground_truth(annotations, imageset_file, images, cachedir, tolerant, threads):
    if isinstance(annotations, dict):
        return _from_records(annotations, images)
    annopath = _template(annotations, 'annotations', 'image id')
    if cachedir is not None and not tolerant:
        return _shared_cache_table(annopath, imageset_file, images, cachedir, threads)
    return _read_annotation_files(annopath, images, tolerant, threads)


def default_classes(names_with_objects):
    """The classes of the ground truth: VOC classes in VOC order, then the
    others sorted."""
    voc = [c for c in VOC_CLASSES if c in names_with_objects]
    return voc + sorted(c for c in names_with_objects if c not in VOC_CLASSES)


# ---- detections ------------------------------------------------------------

class _Detections(object):
    """One class's detections in file order, and their ranking."""

    def __init__(self, image, confidence, boxes, columns):
        self.image = image
        self.confidence = confidence
        self.boxes = boxes
        self.columns = columns
        self.order = None

    def rank(self):
        # The classic ranking: numpy's own argsort of the negated confidences.
        self.order = np.argsort(-self.confidence).astype(np.int64, copy=False)

    def native(self, class_id):
        return (class_id, len(self.image), np.ascontiguousarray(self.image), np.ascontiguousarray(self.boxes),
                self.columns, self.order)


def _detections_from_files(template, classes, images, threads, failures, skip_trailing_blank_lines, missing):
    """Each class's detections. With `failures` (a dict), a class whose file
    cannot be read is entered there with its message, and has none. With
    `missing` (a list), a class without a file is appended there, and has none."""
    paths = [template.format(c) for c in classes]
    if missing is not None:
        present = [(c, p) for c, p in zip(classes, paths) if os.path.exists(p)]
        missing.extend(c for c in classes if c not in dict(present))
        classes, paths = [c for c, _ in present], [p for _, p in present]
    read = _native.read_detection_files(_paths_blob(paths), images.ids, threads)
    found = {}
    for c, path, entry in zip(classes, paths, read):
        try:
            if entry[0] == 0:
                _, image, confidence, boxes, columns = entry
                found[c] = _Detections(np.frombuffer(image, np.int64), np.frombuffer(confidence, np.float64),
                                       np.frombuffer(boxes, np.float64), columns)
            elif entry[0] == 2:
                raise ScoringError('%s, line %d: the image %r is not in the image set' % (path, entry[1], entry[2]))
            else:
                found[c] = _detection_file_by_host(path, images, skip_trailing_blank_lines)
        except (ScoringError, IOError, OSError) as error:
            if failures is None:
                raise
            failures[c] = _message_of(error)
            found[c] = _empty_detections()
    for c in missing or ():
        found[c] = _empty_detections()
    return found


def _message_of(error):
    if isinstance(error, EnvironmentError) and error.filename:
        return 'cannot read %s: %s' % (error.filename, error.strerror)
    return str(error)


def _detection_file_by_host(path, images, skip_trailing_blank_lines=False):
    """A detection file read as the classic function reads it (text mode,
    each line stripped and split at single spaces, float() of each field),
    with each problem named by its line."""
    with open(path, 'r') as f:
        lines = f.readlines()
    if skip_trailing_blank_lines:
        while lines and not lines[-1].strip():
            lines.pop()
    image, confidence, boxes, width = [], [], [], None
    expected = "'image_id confidence xmin ymin xmax ymax'"
    for n, line in enumerate(lines, 1):
        fields = line.strip().split(' ')
        if len(fields) < 2:
            raise ScoringError('%s, line %d: %r is not %s' % (path, n, line.rstrip('\r\n'), expected))
        try:
            score_value = float(fields[1])
            box = [float(z) for z in fields[2:]]
        except ValueError as error:
            raise ScoringError('%s, line %d: %s (the line is %r; expected %s)' % (
                path, n, error, line.rstrip('\r\n'), expected))
        if width is None:
            width = len(box)
            if width < 4:
                raise ScoringError('%s, line %d: %d box fields, 4 are needed (expected %s)' % (
                    path, n, width, expected))
        elif len(box) != width:
            raise ScoringError('%s, line %d: %d box fields where line 1 has %d' % (path, n, len(box), width))
        at = images.index.get(fields[0])
        if at is None:
            raise ScoringError('%s, line %d: the image %r is not in the image set' % (path, n, fields[0]))
        image.append(at)
        confidence.append(score_value)
        boxes.extend(box)
    return _Detections(np.array(image, dtype=np.int64), np.array(confidence, dtype=np.float64),
                       np.array(boxes, dtype=np.float64), width or 4)


def _rank_all(detection_sets, threads):
    """Ranks every class, on threads where there is enough to rank: numpy's
    sort runs without the host's lock."""
    pending = [d for d in detection_sets if d.order is None]
    if threads == 1 or sum(len(d.image) for d in pending) < 20000:
        for d in pending:
            d.rank()
        return
    import threading
    pending.sort(key=lambda d: -len(d.image))
    teams = min(threads, 4, len(pending))  # a host thread costs about a millisecond to start
    shares = [pending[k::teams] for k in range(teams)]
    failures = []

    def work(share):
        try:
            for d in share:
                d.rank()
        except BaseException as error:  # re-raised in the caller's thread
            failures.append(error)

    workers = [threading.Thread(target=work, args=(share,)) for share in shares[1:]]
    for w in workers:
        w.start()
    work(shares[0])
    for w in workers:
        w.join()
    if failures:
        raise failures[0]


def _detections_from_arrays(name, given, images):
    where = 'detections[%r]' % (name,)
    try:
        image_ids, scores, boxes = given
    except (TypeError, ValueError):
        raise ScoringError('%s: a tuple (image_ids, scores, boxes)' % where)
    scores = np.asarray(scores)
    boxes = np.asarray(boxes)
    if scores.ndim != 1 or scores.dtype.kind not in 'fiu':
        raise ScoringError('%s: scores must be a 1-d array of numbers, got shape %s dtype %s' % (
            where, scores.shape, scores.dtype))
    n = len(scores)
    if boxes.size == 0 and n == 0:
        boxes = np.zeros((0, 4))
    if boxes.ndim != 2 or boxes.shape[0] != n or boxes.shape[1] < 4 or boxes.dtype.kind not in 'fiu':
        raise ScoringError('%s: boxes must be an array of numbers of shape (%d, 4), got shape %s dtype %s' % (
            where, n, boxes.shape, boxes.dtype))
    image_ids = list(image_ids)
    if len(image_ids) != n:
        raise ScoringError('%s: %d image ids for %d scores' % (where, len(image_ids), n))
    image = np.empty(n, dtype=np.int64)
    for d, image_id in enumerate(image_ids):
        at = images.index.get(image_id)
        if at is None:
            raise ScoringError('%s: the image %r of detection %d is not in the image set' % (where, image_id, d))
        image[d] = at
    return _Detections(image, np.ascontiguousarray(scores, dtype=np.float64),
                       np.ascontiguousarray(boxes[:, :4], dtype=np.float64), 4)


def box_format_warning(boxes):
    """A warning when a class's boxes do not look like corners in pixels:
    every coordinate within [-1, 1] (normalised), or most boxes with
    xmax < xmin or ymax < ymin (x, y, width, height). None otherwise."""
    if len(boxes) == 0:
        return None
    corners = boxes[:, :4]
    expected = 'expected xmin ymin xmax ymax in pixels'
    if np.all(np.abs(corners) <= 1.0):
        return 'every coordinate is at most 1: normalised boxes? (%s)' % expected
    reversed_share = np.mean((corners[:, 2] < corners[:, 0]) | (corners[:, 3] < corners[:, 1]))
    if reversed_share > 0.5:
        return '%d%% of the boxes end before they start: x, y, width, height? (%s)' % (
            round(100 * reversed_share), expected)
    return None


def _empty_detections():
    return _Detections(np.zeros(0, np.int64), np.zeros(0), np.zeros(0), 4)


# ---- the curve and AP when the native pass leaves them ---------------------

def curve_of(outcomes, npos):
    """rec and prec from per-rank outcomes (1 true, 2 false positive, 0
    ignored), with the classic statements."""
    with np.errstate(divide='ignore', invalid='ignore'):
        fp = np.cumsum((outcomes == _FALSE_POSITIVE).astype(np.float64))
        tp = np.cumsum((outcomes == _TRUE_POSITIVE).astype(np.float64))
        rec = tp / float(npos)
        prec = tp / np.maximum(tp + fp, np.finfo(np.float64).eps)
    return rec, prec


def hundred_one_point_ap(rec, prec):
    """The mean of the precision envelope sampled at recall 0, 0.01, ..., 1."""
    envelope = np.maximum.accumulate(prec[::-1])[::-1] if len(prec) else prec
    at = np.searchsorted(rec, np.linspace(0.0, 1.0, 101), side='left')
    sampled = np.zeros(101)
    inside = at < len(rec)
    sampled[inside] = envelope[at[inside]]
    return float(np.mean(sampled))


def _host_ap(outcomes, npos, method):
    import warnings
    rec, prec = curve_of(outcomes, npos)
    with warnings.catch_warnings():
        warnings.simplefilter('ignore')
        with np.errstate(all='ignore'):
            if method == 2:
                return hundred_one_point_ap(rec, prec)
            return float(_classic_voc_ap(rec, prec, method == 1))


def _numpy_sum_block():
    try:
        major, minor = [int(p) for p in np.__version__.split('.')[:2]]
    except ValueError:
        return 0
    return _native.numpy_sum_block(major, minor)


# ---- the report ------------------------------------------------------------

class ByThreshold(dict):
    """A dict keyed by IoU threshold; a key may also be given as its decimal
    text ('0.55')."""

    def __missing__(self, key):
        if isinstance(key, _text_types):
            try:
                value = float(key)
            except ValueError:
                raise KeyError(key)
            if value in self:
                return self[value]
        raise KeyError(key)


def _number_or_none(value):
    return None if value is None or math.isnan(value) else value


class Report(object):
    """The scores of one call.

    classes     the classes scored, in order
    thresholds  the IoU thresholds, in order
    metric      'area', '11point' or '101point'
    ap          ap[class][threshold] -> float
    mean_ap     mean_ap[threshold] -> the mean AP over classes_in_mean: those
                with objects in the listed images (nan when none has)
    objects     objects[class]: its non-difficult objects (the recall's denominator)
    detections  detections[class]: its number of detections
    errors      errors[class]: why its detection file could not be read (errors='collect');
                such a class has no AP to stand behind and is left out of mean_ap
    missing     the classes without a detection file (missing_detections='empty')
    warnings    warnings[class]: why its boxes do not look like pixel corners
    ground_truth_classes  the classes with objects in the listed images
    """

    def __init__(self, classes, thresholds, metric, results, image_count, errors=None, missing=(),
                 warnings=None, ground_truth_classes=()):
        self.classes = list(classes)
        self.thresholds = list(thresholds)
        self.metric = metric
        self.image_count = image_count
        self.errors = dict(errors or {})
        self.missing = list(missing)
        self.warnings = dict(warnings or {})
        self.ground_truth_classes = list(ground_truth_classes)
        self._outcomes = {}
        self.ap = {}
        self.objects = {}
        self.detections = {}
        for c in self.classes:
            npos, outcomes, aps = results[c]
            n = len(outcomes) // max(len(self.thresholds), 1)
            self.objects[c] = npos
            self.detections[c] = n
            self._outcomes[c] = outcomes.reshape(len(self.thresholds), n)
            self.ap[c] = ByThreshold(zip(self.thresholds, aps))
        self.mean_ap = ByThreshold()
        scored = self.classes_in_mean = [c for c in self.classes if self.objects[c] > 0 and c not in self.errors]
        for t in self.thresholds:
            values = [self.ap[c][t] for c in scored]
            self.mean_ap[t] = sum(values) / len(values) if values else float('nan')

    def curve(self, classname, iou=None):
        """(rec, prec) of one class at one threshold (the first by default):
        float64 arrays, one element per detection, most confident first."""
        t = _key_of(self.ap[classname], self.thresholds[0] if iou is None else iou)
        row = self.thresholds.index(t)
        return curve_of(self._outcomes[classname][row], self.objects[classname])

    def to_dict(self):
        """Plain dicts, lists, numbers and None (for NaN): ready for json.dump."""
        return {
            'metric': self.metric,
            'iou': self.thresholds,
            'images': self.image_count,
            'classes': [{'class': c, 'objects': self.objects[c], 'detections': self.detections[c],
                         'ap': [_number_or_none(self.ap[c][t]) for t in self.thresholds]}
                        for c in self.classes],
            'mean_ap': [_number_or_none(self.mean_ap[t]) for t in self.thresholds],
        }

    def table(self):
        """The AP table as text: a row per class, a column per threshold."""
        heads = ['AP@%s' % _decimal(t) for t in self.thresholds]
        width = max([len('class')] + [len(c) for c in self.classes] + [len('mean')])
        lines = ['%-*s  %7s  %10s  %s' % (width, 'class', 'objects', 'detections',
                                          '  '.join('%8s' % h for h in heads))]
        for c in self.classes:
            cells = '  '.join('%8s' % _cell(self.ap[c][t]) for t in self.thresholds)
            lines.append('%-*s  %7d  %10d  %s' % (width, c, self.objects[c], self.detections[c], cells))
        cells = '  '.join('%8s' % _cell(self.mean_ap[t]) for t in self.thresholds)
        lines.append('%-*s  %7s  %10s  %s' % (width, 'mean', '', '', cells))
        return '\n'.join(lines)

    __str__ = table

    def __repr__(self):
        return '<Report: %d classes, IoU %s, %s>' % (
            len(self.classes), ', '.join(_decimal(t) for t in self.thresholds), self.metric)


def _key_of(by_threshold, t):
    try:
        by_threshold[t]
    except KeyError:
        raise KeyError('no IoU threshold %r in this report' % (t,))
    return t if t in by_threshold else float(t)


def _decimal(t):
    return repr(float(t))


def _cell(value):
    return 'nan' if value is None or math.isnan(value) else '%.4f' % value


# ---- the call --------------------------------------------------------------

def score(annotations, imageset, detections, classes=None, iou=0.5, metric='area', cachedir=None,
          tolerant=False, threads=None, errors='raise', skip_trailing_blank_lines=False,
          missing_detections='error'):
    """Scores every class at every IoU threshold; returns a Report.

    annotations  a path template ('.../Annotations/{}.xml', '{}' the image
                 id), or a dict: image id -> list of records (dicts with
                 'name', 'difficult' and 'bbox' [xmin, ymin, xmax, ymax])
    imageset     the image list file (one id per line), or a list of ids
    detections   a path template ('{}' the class), or a dict: class ->
                 (image_ids, scores, boxes) with boxes of shape (n, 4)
    classes      the classes to score; default: those with objects in the
                 listed images
    iou          a threshold, a list, or a text such as '0.5:0.95' or '0.5,0.75'
    metric       'area' or '11point' (the classic voc_ap), or '101point'
    cachedir     strict reading: the folder whose annots.pkl the classic
                 function shares; None reads the annotation files
    tolerant     read labelling-tool files: decimal coordinates, missing
                 difficult/pose/truncated (never uses annots.pkl)
    threads      native threads (default: the processors this process may use)
    errors       'raise': a detection file that cannot be read raises; 'collect':
                 its class gets no detections and report.errors[class] its message
    skip_trailing_blank_lines
                 blank lines at the end of a detection file are not an error
    missing_detections
                 'error': a class without a detection file raises; 'empty': it has
                 no detections, and report.missing lists it
    """
    if missing_detections not in ('error', 'empty'):
        raise ScoringError("missing_detections: 'error' or 'empty', got %r" % (missing_detections,))
    if errors not in ('raise', 'collect'):
        raise ScoringError("errors: 'raise' or 'collect', got %r" % (errors,))
    method = _method_of(metric)
    thresholds = iou_thresholds(iou)
    threads = _thread_count(threads)
    listed, imageset_file = _image_list(imageset)
    images = _Images(listed)
    truth = _ground_truth(annotations, imageset_file, images, cachedir, bool(tolerant), threads)
    counts = truth.class_counts()
    with_objects = [n for n in truth.names if counts[n] > 0]
    if classes is None:
        classes = default_classes(with_objects)
    else:
        classes = [classes] if isinstance(classes, _text_types) else list(classes)
        for c in classes:
            if not isinstance(c, _text_types):
                raise ScoringError('classes: class names must be str, got %r' % (c,))

    failures = {} if errors == 'collect' else None
    missing = [] if missing_detections == 'empty' else None
    if isinstance(detections, dict):
        for c in detections:
            if c not in classes and c not in counts:
                raise ScoringError('detections: the class %r has no objects in the ground truth' % (c,))
        ranked = dict((c, _detections_from_arrays(c, detections[c], images) if c in detections
                       else _empty_detections()) for c in classes)
    else:
        ranked = _detections_from_files(_template(detections, 'detections', 'class name'), classes, images,
                                        threads, failures, skip_trailing_blank_lines, missing)

    _rank_all([ranked[c] for c in classes], threads)
    class_ids = dict((n, i) for i, n in enumerate(truth.names))
    jobs = [ranked[c].native(class_ids.get(c, -2)) for c in classes]
    scored = _native.score(truth.native(images), jobs, thresholds, method, _numpy_sum_block(), threads)
    results = {}
    for c, (npos, outcomes, aps) in zip(classes, scored):
        outcomes = np.frombuffer(outcomes, dtype=np.uint8)
        n = len(ranked[c].image)
        aps = [ap if ap is not None else _host_ap(outcomes[k * n:(k + 1) * n], npos, method)
               for k, ap in enumerate(aps)]
        results[c] = (npos, outcomes, aps)
    warnings = dict((c, box_format_warning(ranked[c].boxes.reshape(-1, ranked[c].columns))) for c in classes)
    return Report(classes, thresholds, metric, results, len(images.listed), errors=failures,
                  missing=missing or (), warnings=dict((c, w) for c, w in warnings.items() if w),
                  ground_truth_classes=default_classes(with_objects))
