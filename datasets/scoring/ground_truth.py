"""The ground truth of the listed images, flat: from records, from the
annotation files (native reader, the host's for what it refuses), under the
strict or the tolerant rules."""
from __future__ import division, print_function

import numbers
import os
import stat
import xml.etree.ElementTree as ET

import numpy as np

from .arguments import ScoringError, _formatted
from .native import (EXACT_COORDINATE_LIMIT, PYTHON3, NativeTruth, TolerantElements, _classic_parse_rec, _native,
                     _text_types)

VOC_CLASSES = ('aeroplane', 'bicycle', 'bird', 'boat', 'bottle', 'bus', 'car', 'cat',
               'chair', 'cow', 'diningtable', 'dog', 'horse', 'motorbike', 'person',
               'pottedplant', 'sheep', 'sofa', 'train', 'tvmonitor')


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
        # Class name -> why the classic evaluation of that class would fail,
        # and the images (list positions) whose records say so.
        self.unreadable = {}
        self.unreadable_images = set()
        # Records' difficult values as an annotation file would give them
        # (the classic reader's int() of the text, then whether it is
        # non-zero; AS_READ_NONE where no file could): where records hold
        # text, for comparing them with the files. None: `difficult` is it.
        self.difficult_as_read = None

    @classmethod
    def empty(cls):
        return cls([], np.zeros(0, np.int64), np.zeros(0, np.int32), np.zeros(0, np.uint8), np.zeros((0, 4)))

    @classmethod
    def of_table(cls, table):
        """The ground truth of a table that the native half read."""
        return cls(table.class_names, table.object_image, table.object_class, table.difficult, table.boxes)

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

    def objects_of(self, at):
        """The objects of the image at list position `at`, as merged_with
        takes them."""
        rows = np.flatnonzero(self.image == at)
        boxes = self.boxes.reshape(-1, 4)
        return [(at, self.names[self.object_class[k]] if self.object_class[k] >= 0 else None,
                 bool(self.difficult[k]), list(boxes[k])) for k in rows]

    def class_counts(self):
        """Per class name: objects in the listed images (difficult ones too)."""
        counts = np.bincount(self.object_class[self.object_class >= 0], minlength=len(self.names))
        return dict((n, int(c)) for n, c in zip(self.names, counts))

    def native(self, images):
        return NativeTruth(image_count=len(images.ids), listed_times=images.times,
                           object_image=np.ascontiguousarray(self.image),
                           object_class=np.ascontiguousarray(self.object_class),
                           difficult=np.ascontiguousarray(self.difficult),
                           boxes=np.ascontiguousarray(self.boxes, dtype=np.float64))


def _records_objects(image_at, records, where, unreadable=None, unreadable_images=None):
    """The objects of one image's records (dicts with name, difficult and
    bbox), as the classic evaluation reads them. A class whose difficult
    values the classic conversion refuses is noted in `unreadable` (name ->
    message) and the image in `unreadable_images` (without them, it is an
    error): the classic function fails only for that class."""
    objects, values = [], []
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
        objects.append((image_at, name, box))
        values.append(difficult)
    flags, refused = _difficult_flags([o[1] for o in objects], values, where)
    for name, message in refused:
        if unreadable is None:
            raise ScoringError(message)
        unreadable.setdefault(name, message)
        unreadable_images.add(image_at)
    return [(at, name, flag, box) for (at, name, box), flag in zip(objects, flags)]


def _difficult_flags(names, values, where):
    """Per object, its difficult flag as the classic evaluation has it: the
    array of one class's values in the image, converted by numpy's
    astype(bool). For numbers that is whether the value is non-zero; text is
    what the running numpy makes of it ('0' is false on numpy 1.x and true on
    2.x; 'Frontal' is an error on 1.x). Also the (class, message) of each
    class that the conversion refuses (its flags are left false)."""
    if all(isinstance(v, numbers.Number) for v in values):
        return [bool(v) for v in values], []
    flags, refused = [False] * len(values), []
    for name in sorted(set(names), key=names.index):
        at = [k for k, n in enumerate(names) if n == name]
        try:
            converted = np.array([values[k] for k in at]).astype(bool)
            if converted.shape != (len(at),):
                raise ValueError('not one flag per object: %r' % ([values[k] for k in at],))
        except (TypeError, ValueError) as error:
            refused.append((name, '%s: the difficult values of %r: %s' % (where, name, error)))
            continue
        for k, flag in zip(at, converted):
            flags[k] = bool(flag)
    return flags, refused


def _box_of(bbox, where):
    try:
        box = [float(v) for v in bbox]
    except (TypeError, ValueError):
        raise ScoringError('%s %r is not four numbers' % (where, bbox))
    if len(box) != 4:
        raise ScoringError('%s %r is not four numbers' % (where, bbox))
    for v, original in zip(box, bbox):
        if isinstance(original, numbers.Integral) and abs(original) >= EXACT_COORDINATE_LIMIT:
            raise ScoringError('%s %r: a coordinate beyond 2**52' % (where, bbox))
    return box


# A difficult value that no annotation file's record has.
AS_READ_NONE = 255


def _from_records(records, images):
    extra, unreadable, unreadable_images, as_read = [], {}, set(), []
    for at, image_id in enumerate(images.ids):
        try:
            image_records = records[image_id]
        except KeyError:
            raise ScoringError('annotations: no records for the listed image %r' % (image_id,))
        extra.extend(_records_objects(at, image_records, 'annotations[%r]' % (image_id,), unreadable,
                                        unreadable_images))
        as_read.extend(_difficult_as_read(r.get('difficult') if isinstance(r, dict) else None)
                       for r in image_records)
    truth = _GroundTruth.empty().merged_with(extra)  # in image order already: the order kept
    truth.unreadable, truth.unreadable_images = unreadable, unreadable_images
    if len(as_read) == len(truth.difficult) and not np.array_equal(as_read, truth.difficult):
        truth.difficult_as_read = np.array(as_read, dtype=np.uint8)
    return truth


def _difficult_as_read(value):
    """The flag of a record's difficult value as a file that holds it would
    give it: a number is its truth; text, the classic reader's int() of it."""
    if isinstance(value, numbers.Number):
        return 1 if value else 0
    if isinstance(value, _text_types) or isinstance(value, bytes):
        try:
            return 1 if int(value) else 0
        except ValueError:
            return AS_READ_NONE
    return AS_READ_NONE


def _read_annotation_files(annopath, images, tolerant, threads, special_files_from=None):
    """The ground truth of the listed images' annotation files. With
    `special_files_from` (a ground truth of the same images), a file that is
    not a regular file (a pipe, a device) is not read again: its objects are
    taken from there, since such a file may give its bytes only once."""
    read = _native.read_annotation_files(paths=images.paths_blob(annopath), tolerant=tolerant, threads=threads)
    extra = []
    for refusal in read.refused:
        path = _formatted(annopath, [images.ids[refusal.index]])[0]
        if refusal.message is not None:
            raise ScoringError('%s: %s' % (path, refusal.message))
        if special_files_from is not None and _is_special(path):
            extra.extend(special_files_from.objects_of(refusal.index))
            continue
        records = _tolerant_records(path) if tolerant else _strict_records(path)
        extra.extend(_records_objects(refusal.index, records, path))
    return _GroundTruth.of_table(read.table).merged_with(extra)


def _is_special(path):
    try:
        return not stat.S_ISREG(os.stat(path).st_mode)
    except EnvironmentError:
        return False  # its reading raises the error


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
    """Which object and element `error` is about, from a second reading of
    a regular file; a pipe or device gives its bytes once, or never ends: its
    error is told as it is."""
    if _is_special(path):
        return '%s: %s' % (type(error).__name__, error)
    try:
        objects = ET.parse(path).findall('object')
    except Exception:
        return 'not a readable XML document (%s)' % (error,)
    for n, obj in enumerate(objects, 1):
        for leaf in _STRICT_LEAVES:
            if obj.find(leaf) is None:
                hint = (' (tolerant reading takes files without <pose>, <truncated> or <difficult>)'
                        if leaf != 'name' else '')
                return 'object %d has no <%s>%s' % (n, leaf, hint)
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
    """The tolerant rules (the native half's, with its messages) on what the
    host's XML parser finds, for documents that the native reader leaves to
    it (a DOCTYPE, another encoding)."""
    try:
        objects = ET.parse(path).findall('object')
    except (IOError, OSError):
        raise
    except Exception as error:
        raise ScoringError('%s: not a readable XML document (%s)' % (path, error))
    found = [_tolerant_elements(obj) for obj in objects]
    read = _native.tolerant_objects(objects=found)
    if read.refusal is not None:
        raise ScoringError('%s: %s' % (path, read.refusal))
    # The name as the host's parser gives it (the rules take it as written).
    return [{'name': obj.find('name').text, 'difficult': o.difficult, 'bbox': list(o.bbox)}
            for obj, o in zip(objects, read.objects)]


def _tolerant_elements(obj):
    """One object's elements as the tolerant rules take them."""
    def text_of(element):
        if element is None:
            return None
        text = element.text or ''
        return text if PYTHON3 or isinstance(text, bytes) else text.encode('utf-8')
    box = obj.find('bndbox')
    corners = None if box is None else [text_of(box.find(c)) for c in _CORNERS]
    return TolerantElements(name=text_of(obj.find('name')), difficult=text_of(obj.find('difficult')),
                            corners=corners)


def default_classes(names_with_objects):
    """The classes of the ground truth: VOC classes in VOC order, then the
    others sorted."""
    voc = [c for c in VOC_CLASSES if c in names_with_objects]
    return voc + sorted(c for c in names_with_objects if c not in VOC_CLASSES)
