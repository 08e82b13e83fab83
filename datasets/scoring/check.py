"""The data set's own check, without detections: annotation files read by
the tolerant rules (the native reader, the host's parser for the documents
it leaves), then errors that make a score wrong and warnings worth a look,
each naming the file and the object. Defined in docs/api.md."""
from __future__ import division, print_function

import collections

import numpy as np

from .arguments import ScoringError, _formatted, _images_of, _template, _thread_count
from .ground_truth import _GroundTruth, _records_objects, _tolerant_records, default_classes
from .native import _native, _text_types
from .views import classic_overlaps

# One finding: the image id, its annotation file, the object (from 1; None
# for the file as a whole) and what is wrong, in words.
Finding = collections.namedtuple('Finding', 'image path object message')
# Overlap above which two objects of one class are one object annotated twice.
TWICE_ABOVE = 0.95
# A box narrower or lower than this many pixels (VOC's inclusive pixels).
SMALLEST_SIDE = 4


class CheckReport(object):
    """What check() found: `images` and `objects` counted, `classes` (name ->
    objects; VOC's classes in VOC order, then the others sorted), `errors` and `warnings` (lists of
    Finding, in list order, then object order); `ok` when there is no error."""

    def __init__(self, images, objects, classes, errors, warnings):
        self.images, self.objects, self.classes = images, objects, classes
        self.errors, self.warnings = errors, warnings

    @property
    def ok(self):
        return not self.errors

    def to_dict(self):
        def listed(findings):
            return [dict(f._asdict()) for f in findings]
        return collections.OrderedDict([('images', self.images), ('objects', self.objects),
                                        ('classes', collections.OrderedDict(self.classes)),
                                        ('errors', listed(self.errors)), ('warnings', listed(self.warnings))])

    def text(self):
        from .presentation import one_line
        lines = ['%d images, %d objects, %d classes: %s' % (
            self.images, self.objects, len(self.classes),
            ', '.join('%s %d' % (one_line(c), n) for c, n in self.classes.items()))]
        for head, findings in (('errors', self.errors), ('warnings', self.warnings)):
            lines.append('%s: %d' % (head, len(findings)))
            lines += ['  %s%s: %s' % (f.path, '' if f.object is None else ', object %d' % f.object,
                                      one_line(f.message)) for f in findings]
        return '\n'.join(lines)

    def __repr__(self):
        return '<CheckReport: %d images, %d errors, %d warnings>' % (self.images, len(self.errors),
                                                                    len(self.warnings))


def check(annotations, imageset, classes=None, threads=None):
    annopath = _template(annotations, 'annotations', 'image id')
    images = _images_of(imageset)
    if classes is not None:
        if isinstance(classes, _text_types) or not isinstance(classes, (list, tuple)):
            raise ScoringError('classes: a list of names, got %r' % (classes,))
        classes = list(classes)
    read = _native.read_annotation_files(paths=images.paths_blob(annopath), tolerant=True,
                                         threads=_thread_count(threads))
    sizes = np.frombuffer(read.sizes, np.float64).reshape(-1, 2).copy()
    paths = _formatted(annopath, images.ids)
    errors, extra = [], []
    for refusal in read.refused:
        i = refusal.index
        if refusal.message is not None:
            errors.append(Finding(images.ids[i], paths[i], None, refusal.message))
            continue
        try:  # left to the host's parser: another encoding, a DOCTYPE; or not readable at all
            extra.extend(_records_objects(i, _tolerant_records(paths[i]), paths[i]))
            sizes[i] = _host_size(paths[i])
        except ScoringError as error:
            errors.append(Finding(images.ids[i], paths[i], None, str(error)[len(paths[i]) + 2:]))
        except EnvironmentError as error:
            errors.append(Finding(images.ids[i], paths[i], None, 'cannot read: %s' % error.strerror))
    unread = set(f.image for f in errors)
    truth = _GroundTruth.of_table(read.table).merged_with(extra)
    objects = _Objects(truth, len(images.ids))
    found_errors = errors + _object_errors(objects, images.ids, paths, sizes, unread, classes)
    found_warnings = _warnings(objects, images.ids, paths, sizes, unread)
    counts = collections.OrderedDict()
    per_label = np.bincount(objects.label[objects.label >= 0], minlength=len(objects.names))
    by_name = dict((objects.names[k], int(n)) for k, n in enumerate(per_label.tolist()) if n)
    for name in default_classes(set(by_name)):
        counts[name] = by_name[name]
    return CheckReport(len(images.ids), len(objects.image), counts, _in_order(found_errors, images.ids),
                       _in_order(found_warnings, images.ids))


def _host_size(path):
    import xml.etree.ElementTree as ET
    size = ET.parse(path).find('size')
    found = []
    for leaf in ('width', 'height'):
        element = None if size is None else size.find(leaf)
        try:
            found.append(float(element.text))
        except (AttributeError, TypeError, ValueError):
            found.append(float('nan'))
    return found


class _Objects(object):
    """The objects of the readable files, in list order then file order, with
    each one's place in its file (from 1)."""

    def __init__(self, truth, image_count):
        self.names = list(truth.names)
        # label: the index in names (-1: no name), name: the name itself (None: no name).
        self.label = np.where(truth.object_class >= 0, truth.object_class, -1).astype(np.int64)
        self.image = np.asarray(truth.image, dtype=np.int64)
        self.boxes = np.asarray(truth.boxes, dtype=np.float64).reshape(-1, 4)
        order = np.argsort(self.image, kind='mergesort')
        self.image, self.label, self.boxes = self.image[order], self.label[order], self.boxes[order]
        self.name = np.array(self.names + [None], dtype=object)[self.label]
        self.count = np.bincount(self.image, minlength=image_count)[:image_count]
        start = np.cumsum(self.count) - self.count
        self.place = np.arange(len(self.image)) - start[self.image] + 1


def _object_errors(objects, ids, paths, sizes, unread, classes):
    found = []
    with np.errstate(invalid='ignore'):  # NaN: no size, which the first test finds
        suspect = np.isnan(sizes).any(axis=1) | (sizes <= 0).any(axis=1)
    for i in np.flatnonzero(suspect).tolist():
        image = ids[i]
        if image in unread:
            continue
        width, height = sizes[i]
        if width != width or height != height:
            found.append(Finding(image, paths[i], None, 'no <size> with a numeric <width> and <height>'))
        else:
            found.append(Finding(image, paths[i], None, '<size> is %g x %g' % (width, height)))
    boxes = objects.boxes
    for k in np.flatnonzero((boxes[:, 2] < boxes[:, 0]) | (boxes[:, 3] < boxes[:, 1])):
        x0, y0, x1, y1 = boxes[k]
        what = ('xmax %g < xmin %g' % (x1, x0) if x1 < x0 else '') + (
            ('; ' if x1 < x0 and y1 < y0 else '') + ('ymax %g < ymin %g' % (y1, y0) if y1 < y0 else ''))
        found.append(_about(objects, k, ids, paths, 'a box that ends before it starts: %s' % what))
    if classes is not None:
        known = set(classes)
        for k in range(len(objects.name)):
            if objects.name[k] not in known:
                found.append(_about(objects, k, ids, paths, '<name> %r is not one of the classes' % (objects.name[k],)))
    return found


def _warnings(objects, ids, paths, sizes, unread):
    found = []
    boxes = objects.boxes
    for i in np.flatnonzero(objects.count == 0):
        if ids[i] not in unread:
            found.append(Finding(ids[i], paths[i], None, 'an image without objects'))
    width, height = sizes[objects.image, 0], sizes[objects.image, 1]
    with np.errstate(invalid='ignore'):  # NaN: no size, an error already
        outside = (boxes[:, 0] < 1) | (boxes[:, 1] < 1) | (boxes[:, 2] > width) | (boxes[:, 3] > height)
        outside &= (width > 0) & (height > 0)
    for k in np.flatnonzero(outside):
        found.append(_about(objects, k, ids, paths, 'the box %s is outside the image, [1, %g] x [1, %g]' % (
            ' '.join('%g' % v for v in boxes[k]), width[k], height[k])))
    reversed_box = (boxes[:, 2] < boxes[:, 0]) | (boxes[:, 3] < boxes[:, 1])  # an error already
    small = ((boxes[:, 2] - boxes[:, 0] + 1) < SMALLEST_SIDE) | ((boxes[:, 3] - boxes[:, 1] + 1) < SMALLEST_SIDE)
    for k in np.flatnonzero(small & ~reversed_box):
        found.append(_about(objects, k, ids, paths, 'the box %s is under %d pixels wide or high' % (
            ' '.join('%g' % v for v in boxes[k]), SMALLEST_SIDE)))
    first, second = _pairs_of_one_image_and_class(objects)
    overlap = classic_overlaps(boxes, first, boxes, second)
    for a, b, v in zip(first[overlap > TWICE_ABOVE], second[overlap > TWICE_ABOVE], overlap[overlap > TWICE_ABOVE]):
        found.append(_about(objects, a, ids, paths, 'annotated twice? object %d, also %r, overlaps it by %.4f' % (
            objects.place[b], objects.name[a], v)))
    return found


def _pairs_of_one_image_and_class(objects):
    """Each object with the later ones of its image and class (first <
    second, in file order): only the pairs within a group are made."""
    order = np.lexsort((objects.label, objects.image))  # stable: file order within a group
    image, label = objects.image[order], objects.label[order]
    starts = np.flatnonzero(np.append(True, (image[1:] != image[:-1]) | (label[1:] != label[:-1])))
    sizes = np.diff(np.append(starts, len(order)))
    # Per object, the group members after it: that many pairs, to the next ones in the group.
    after = np.repeat(starts + sizes, sizes) - np.arange(len(order)) - 1
    first = np.repeat(np.arange(len(order)), after)
    step = np.arange(int(after.sum())) - np.repeat(np.cumsum(after) - after, after) + 1
    return order[first], order[first + step]


def _about(objects, k, ids, paths, message):
    i = objects.image[k]
    return Finding(ids[i], paths[i], int(objects.place[k]), message)


def _in_order(findings, ids):
    if not findings:  # the usual case: no place of an image looked up
        return findings
    at = dict(zip(ids, range(len(ids))))
    return sorted(findings, key=lambda f: (at.get(f.image, 0), 0 if f.object is None else f.object))
