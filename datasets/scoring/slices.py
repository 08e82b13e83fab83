"""Slices: the whole report of a part of the data set.

A slice is a set of conditions that all hold (they intersect):
- on an object, `element=value`: the text of the object's first child
  element of that name (truncated, occluded, pose, or any other the file
  holds), stripped, equals the value; an object without the element is
  outside. Objects outside are not counted, and detections that claim them
  are ignored, as with difficult objects; a detection that claims nothing
  stays a false positive. `difficult` is the object's flag as scored (0 or
  1): difficult objects stay uncounted except in a slice on `difficult`,
  which counts those inside it.
- on an image, `tag=value`: only the images carrying that tag (from
  `tags`), scored as a data set of their own.
"""
from __future__ import division, print_function

import collections
import io
import numbers
import xml.etree.ElementTree as ET

import numpy as np

from .arguments import ScoringError, _formatted, _Images
from .detections import _Detections
from .ground_truth import _GroundTruth
from .native import _native, _text_types

# One slice: its name (the text it was given as, or the caller's key), its
# object conditions ((element, value) pairs) and the image tags it needs.
Slice = collections.namedtuple('Slice', 'name objects tags')

TAG = 'tag'


def slices_of(slices):
    """The slices asked for: a text ('truncated=1,pose=Left', 'tag=night'),
    a dict of conditions, a list of these, or a dict name -> either."""
    if slices is None:
        return []
    if isinstance(slices, _text_types):
        slices = [slices]
    if isinstance(slices, dict) and not all(isinstance(v, (dict, _text_types)) for v in slices.values()):
        slices = [slices]  # one slice's conditions
    if isinstance(slices, dict):
        named = list(slices.items())
    elif isinstance(slices, (list, tuple)):
        named = [(_name_of(s), s) for s in slices]
    else:
        raise ScoringError('slices: a text such as "truncated=1", a dict of conditions, or a list of them, '
                           'got %r' % (slices,))
    found, names = [], set()
    for name, given in named:
        conditions = _conditions(given)
        if name in names:
            raise ScoringError('slices: the slice %r is given twice' % (name,))
        names.add(name)
        found.append(Slice(name, tuple((k, v) for k, v in conditions if k != TAG),
                           tuple(v for k, v in conditions if k == TAG)))
    return found


def _name_of(given):
    if isinstance(given, _text_types):
        return given.strip()
    if isinstance(given, dict):
        return ','.join('%s=%s' % kv for kv in sorted(given.items(), key=lambda kv: str(kv[0])))
    raise ScoringError('slices: a slice is a text such as "truncated=1" or a dict of conditions, got %r' % (given,))


def _conditions(given):
    """(element, value) pairs of one slice, checked."""
    if isinstance(given, _text_types):
        pairs = []
        for part in given.split(','):
            key, sep, value = part.partition('=')
            if not sep or not key.strip() or not value.strip():
                raise ScoringError('slices: %r: each condition is element=value (such as truncated=1 or '
                                   'tag=night)' % (given,))
            pairs.append((key.strip(), value.strip()))
    elif isinstance(given, dict) and given:
        pairs = []
        for key, value in sorted(given.items(), key=lambda kv: str(kv[0])):
            if not isinstance(key, _text_types) or not key.strip():
                raise ScoringError('slices: %r: an element name is a text, got %r' % (given, key))
            if isinstance(value, bool):
                value = int(value)
            if not isinstance(value, _text_types + (numbers.Integral,)):
                raise ScoringError('slices: %r: the value of %r is a text or an integer, got %r'
                                   % (given, key, value))
            pairs.append((key.strip(), str(value).strip()))
    else:
        raise ScoringError('slices: a slice is a text such as "truncated=1" or a dict of conditions, got %r'
                           % (given,))
    for k, v in pairs:
        if k == 'difficult' and v not in ('0', '1'):
            raise ScoringError('slices: %r: difficult is 0 or 1, got %r' % (given, v))
    keys = [k for k, _ in pairs]
    for k in keys:
        if keys.count(k) > 1 and k != TAG:
            raise ScoringError('slices: %r: the element %r is given twice' % (given, k))
    return pairs


def tags_of(tags, images):
    """Image id -> the set of its tags: from a CSV file (image id, tag; a
    line per tag) or a dict image id -> a tag or a list of tags."""
    if tags is None:
        return None
    if isinstance(tags, _text_types):
        return _tags_from_csv(tags)
    if not isinstance(tags, dict):
        raise ScoringError('tags: a CSV file of image id, tag lines, or a dict image id -> tags, got %r' % (tags,))
    found = {}
    for image_id, given in tags.items():
        values = [given] if isinstance(given, _text_types) else given
        try:
            found[str(image_id)] = set(str(v).strip() for v in values)
        except TypeError:
            raise ScoringError('tags[%r]: a tag or a list of tags, got %r' % (image_id, given))
    return found


def _tags_from_csv(path):
    import csv  # here: a tags file is rare, and the import is paid by every run of the command
    try:
        with io.open(path, encoding='utf-8', newline='') as f:
            rows = list(csv.reader(f))
    except (IOError, OSError) as error:
        raise ScoringError('tags: %s: %s' % (path, getattr(error, 'strerror', None) or error))
    except UnicodeDecodeError as error:
        raise ScoringError('tags: %s: not UTF-8 text (%s)' % (path, error))
    found = {}
    for number, row in enumerate(rows, 1):
        cells = [c.strip() for c in row]
        if not any(cells):
            continue
        if len(cells) != 2 or not cells[0] or not cells[1]:
            raise ScoringError('tags: %s, line %d: image id, tag expected, got %r' % (path, number, ','.join(row)))
        if number == 1 and cells in (['image', 'tag'], ['image_id', 'tag'], ['image id', 'tag']):
            continue  # a header
        found.setdefault(cells[0], set()).add(cells[1])
    return found


def object_values(annotations, images, truth, elements, threads):
    """Per element named, each object's text (stripped; None without the
    element), in the truth's row order: from the records of a dict, else
    from the annotation files of the listed images (natively; the host's
    parser for the files the native reader leaves to it)."""
    wanted = [e for e in elements if e != 'difficult']
    if not wanted:
        return {}
    counts = np.bincount(truth.image, minlength=len(images.ids)) if len(truth.image) else np.zeros(len(images.ids))
    if isinstance(annotations, dict):
        files = [('annotations[%r]' % (i,), [r if isinstance(r, dict) else {} for r in annotations.get(i, [])])
                 for i in images.ids]
        return _aligned(files, counts, wanted)
    read = _native.read_object_texts(paths=images.paths_blob(annotations), names=wanted, threads=threads)
    read_counts = np.frombuffer(read.counts, dtype=np.int64)
    if (read_counts >= 0).all() and np.array_equal(read_counts, counts):  # the usual case: one piece
        return dict((e, [None if v is None else v.strip() for v in column]) for e, column in zip(wanted, read.values))
    paths = _formatted(annotations, images.ids)
    starts = np.concatenate([[0], np.cumsum(np.maximum(read_counts, 0))])
    files = []
    for at, path in enumerate(paths):
        if read_counts[at] < 0:
            files.append((path, _file_objects(path)))
        else:
            files.append((path, [dict((e, column[k]) for e, column in zip(wanted, read.values))
                                 for k in range(starts[at], starts[at] + read_counts[at])]))
    return _aligned(files, counts, wanted)


def _aligned(files, counts, wanted):
    """(where, objects) per listed image -> element -> values in row order;
    a file whose objects are not those scored is an error naming it."""
    values = dict((e, []) for e in wanted)
    for at, (where, objects) in enumerate(files):
        if len(objects) != counts[at]:
            raise ScoringError('%s: %d objects, and %d were scored: the file changed while it was read'
                               % (where, len(objects), counts[at]))
        for e in wanted:
            column = values[e]
            for obj in objects:
                v = obj.get(e)
                column.append(None if v is None else (v if isinstance(v, _text_types) else str(v)).strip())
    return values


def _file_objects(path):
    """Each object of one annotation file: its first child elements' texts."""
    try:
        root = ET.parse(path).getroot()
    except (IOError, OSError) as error:
        raise ScoringError('%s: %s' % (path, getattr(error, 'strerror', None) or error))
    except Exception as error:
        raise ScoringError('%s: not a readable XML document (%s)' % (path, error))
    found = []
    for obj in root.findall('object'):
        texts = {}
        for child in obj:
            if child.tag not in texts:
                texts[child.tag] = child.text or ''
        found.append(texts)
    return found


def sliced(s, truth, images, ranked, values, tags):
    """The truth, images and detections of one slice, as score() scores
    a data set of its own."""
    if s.objects:  # first: `values` follow the whole truth's rows
        truth = _objects_kept(s, truth, values)
    if s.tags:
        truth, images, ranked = _images_kept(tagged(s, images.ids, tags), truth, images, ranked)
    return truth, images, ranked


def tagged(s, ids, tags):
    """Per image of `ids`: it carries every tag of the slice `s`."""
    if tags is None:
        raise ScoringError('slices: %r: a tag condition needs tags= (a CSV file or a dict)' % (s.name,))
    return np.array([all(t in tags.get(_tag_key(i), ()) for t in s.tags) for i in ids], dtype=bool)


def unmet_tags(s, ids, tags):
    """What the images never carry of a slice's tags, said as a warning."""
    return ['no listed image has the tag %r' % (tag,) for tag in s.tags
            if tags is not None and not any(tag in tags.get(_tag_key(i), ()) for i in ids)]


def _tag_key(image_id):
    """An image id as the tags are keyed: text (an Evaluator's ids may be ints)."""
    return image_id if isinstance(image_id, _text_types) else str(image_id)


def _images_kept(keep, truth, images, ranked):
    at = np.cumsum(keep) - 1  # an image's position among those kept
    kept_ids = [i for i, k in zip(images.ids, keep) if k]
    listed = [i for i in images.listed if keep[images.index[i]]] if len(images.listed) != len(images.ids) \
        else kept_ids
    rows = keep[truth.image] if len(truth.image) else np.zeros(0, dtype=bool)
    boxes = truth.boxes.reshape(-1, 4)[rows]
    part = _GroundTruth(truth.names, at[truth.image[rows]], truth.object_class[rows], truth.difficult[rows],
                        boxes if truth.boxes.ndim == 2 else boxes.reshape(-1))
    part.unreadable = truth.unreadable
    if getattr(truth, 'outside', None) is not None:  # an object slice's, kept for the COCO protocol
        part.outside, part.own_difficult = truth.outside[rows], truth.own_difficult[rows]
    detections = {}
    for c, d in ranked.items():
        mine = keep[d.image] if len(d.image) else np.zeros(0, dtype=bool)
        shaped = np.asarray(d.boxes).reshape(len(d.image), -1)[mine]
        detections[c] = _Detections(at[d.image[mine]], d.confidence[mine],
                                    shaped if np.ndim(d.boxes) == 2 else shaped.reshape(-1), d.columns)
    return part, _Images(listed), detections


def _objects_kept(s, truth, values):
    inside = np.ones(len(truth.image), dtype=bool)
    for element, value in s.objects:
        if element == 'difficult':
            inside &= truth.difficult == int(value)
        else:
            inside &= np.array([v == value for v in values[element]], dtype=bool)
    on_difficult = any(e == 'difficult' for e, _ in s.objects)
    own = (truth.difficult != 0) & inside & (not on_difficult)  # the difficult ones that stay so inside
    difficult = ~inside | own
    part = _GroundTruth(truth.names, truth.image, truth.object_class, difficult.astype(np.uint8), truth.boxes)
    part.unreadable = truth.unreadable
    # Under the COCO protocol the objects outside are ignored (never count,
    # matched once), while the difficult ones inside follow its difficult rule.
    part.outside, part.own_difficult = ~inside, own.astype(np.uint8)
    return part


def slice_reports(slices, tags, annotations, images, truth, ranked, threads, report_of_part, rank):
    """Name -> the report of each slice asked for: report_of_part(truth,
    images, ranked) scores one part as score() scored the whole; rank(ranked)
    ranks a part's detections anew (a data set of its own). annotations:
    score()'s (files, records or columns), or None from the Evaluator."""
    found = slices_of(slices)
    if not found:
        if tags is not None:
            raise ScoringError('tags: only with slices that name a tag (such as "tag=night")')
        return collections.OrderedDict()
    tags = tags_of(tags, images)
    elements = sorted(set(e for s in found for e, _ in s.objects))
    read = [e for e in elements if e != 'difficult']  # difficult: the flag the truth holds
    if read and annotations is None:
        raise ScoringError("slices: the Evaluator's targets hold no <%s> of an object: slices on it need the "
                           "annotation files (score()); difficult= and tag= slices work here" % read[0])
    if read and isinstance(annotations, tuple):
        raise ScoringError('slices: conditions on objects need annotation files or records, not columns')
    values = object_values(annotations, images, truth, elements, threads)
    reports = collections.OrderedDict()
    for s in found:
        part_truth, part_images, part_ranked = sliced(s, truth, images, ranked, values, tags)
        if part_ranked is not ranked:
            rank(part_ranked)
        report = report_of_part(part_truth, part_images, part_ranked)
        report.slice = s.name
        for c in report.classes:
            if report.objects[c] == 0 and c not in report.warnings:
                report.warnings[c] = 'no objects that count in this slice: left out of the mean'
        unmet = unmet_conditions(s, values, images.ids, tags)
        if unmet:  # a misspelt element, value or tag: about the slice as a whole
            report.warnings[None] = '; '.join([w for w in (report.warnings.get(None),) if w] + unmet)
        reports[s.name] = report
    return reports


def unmet_conditions(s, values, ids, tags, flags=('difficult',),
                     absent='no object of the listed images has a <%s> element'):
    """What the data set never has of a slice's conditions: an element no
    object holds (`absent`, worded for the file's form), a value no object
    has (with the values it has), a tag no listed image carries. `flags`:
    elements every object has (the truth's own), never read into `values`."""
    found = []
    for element, value in s.objects:
        if element in flags:
            continue
        seen = set(v for v in values[element] if v is not None)
        if not seen:
            found.append(absent % element)
        elif value not in seen:
            shown = sorted(seen)
            found.append('no object has %s=%s (its values: %s%s)' % (
                element, value, ', '.join(shown[:8]), ', ...' if len(shown) > 8 else ''))
    return found + unmet_tags(s, ids, tags)
