"""Each class's detections: from files (native reader, the host's for what
it refuses) or arrays, and their ranking."""
from __future__ import division, print_function

import collections
import errno
import os

import numpy as np

from .arguments import ScoringError, _paths_blob, file_status
from .native import DETECTIONS_READ, DETECTIONS_UNKNOWN_IMAGE, NativeJob, _native

# What the engine found of a class's detections, once: whether confidences
# tie, how many lines repeat an earlier one, and the boxes' BoxForm.
Findings = collections.namedtuple('Findings', 'tied repeated box_form')


class _Detections(object):
    """One class's detections in file order, and their ranking."""

    def __init__(self, image, confidence, boxes, columns):
        self.image = image
        self.confidence = confidence
        self.boxes = boxes
        self.columns = columns
        self.order = None
        self.ranked_by = None  # the ties rule of `order`
        # (tied, repeated, box form), once the engine has looked: none of
        # them depends on the order, so a ranking under the other rule keeps them.
        self.findings = None

    def rank(self, ties='numpy'):
        """By falling confidence. ties 'numpy': numpy's own argsort of the
        negated confidences, as the classic function ranks (equal ones fall
        in the order of numpy's default sort, which differs between
        releases and processors); 'file': a stable sort, so equal ones keep
        the order of the file, on every machine."""
        if ties == 'file':
            self.order = np.argsort(-self.confidence, kind='mergesort').astype(np.int64, copy=False)
        else:
            self.order = np.argsort(-self.confidence).astype(np.int64, copy=False)
        self.ranked_by = ties

    def native(self, class_id):
        """The engine's job; without the confidences (so no look for ties,
        repeats and the boxes' form) where this ranking's are known from a
        kept call."""
        confidence = np.ascontiguousarray(self.confidence, dtype=np.float64) if self.findings is None else None
        return NativeJob(class_id=class_id, count=len(self.image), image=np.ascontiguousarray(self.image),
                         boxes=np.ascontiguousarray(self.boxes), columns=self.columns, order=self.order,
                         confidence=confidence)


def _detections_from_files(template, classes, images, threads, failures, skip_trailing_blank_lines, missing,
                           empty=None, skip_unlisted=False):
    """Each class's detections. With `failures` (a dict), a class whose file
    cannot be read is entered there with its message, and has none. With
    `missing` (a list), a class without a file is appended there, and has none.
    `empty` (a list) gets the classes whose file holds no detection."""
    paths = [template.format(c) for c in classes]
    if missing is not None:
        present = [(c, p) for c, p in zip(classes, paths) if not _no_such_file(p)]
        missing.extend(c for c in classes if c not in dict(present))
        classes, paths = [c for c, _ in present], [p for _, p in present]
    found, identities = _kept_detections(classes, paths, images, skip_trailing_blank_lines, skip_unlisted)
    unread = [(c, p) for c, p in zip(classes, paths) if c not in found]
    # Nothing to read, nothing to look up: the native reader would index the list first.
    read = _native.read_detection_files(paths=_paths_blob([p for _, p in unread]), image_ids=images.ids,
                                        threads=threads) if unread else []
    for (c, path), entry in zip(unread, read):
        try:
            if entry.status == DETECTIONS_READ:
                found[c] = _Detections(np.frombuffer(entry.image, np.int64),
                                       np.frombuffer(entry.confidence, np.float64),
                                       np.frombuffer(entry.boxes, np.float64), entry.columns)
                if identities[path] is not None:
                    _last_detections[path] = (identities[path], found[c])
            elif entry.status == DETECTIONS_UNKNOWN_IMAGE and not skip_unlisted:
                raise ScoringError('%s, line %d: the image %r is not in the image set%s' % (
                    path, entry.line, entry.image_name, UNLISTED_HINT))
            else:
                found[c] = _detection_file_by_host(path, images, skip_trailing_blank_lines, skip_unlisted)
        except (ScoringError, IOError, OSError) as error:
            if failures is None:
                raise
            failures[c] = _message_of(error)
            found[c] = _empty_detections()
    if empty is not None:
        empty.extend(c for c in classes if c not in (failures or {}) and len(found[c].image) == 0)
    for c in missing or ():
        found[c] = _empty_detections()
    return found


# The detection files of the last call, by path: their detections, with the
# file's identity (device, inode, size, modification and change times) and
# the reading options they were read under; and the image list of that call.
# A call on the same files (at other thresholds, areas or caps, say) reads
# them no more.
_last_detections = {}
_last_list = [None]


def _kept_detections(classes, paths, images, *options):
    """The kept detections of the classes whose file is the same version,
    read under the same list and options; and each path's identity now
    (None where it cannot be stat'ed, or is too recent to stand for the
    content: see file_status). What is not reused is let go first, so that it
    never adds to the memory of the reading."""
    # Compared once, not per file; a kept list is the very same object.
    same_list = _last_list[0] is images.ids or _last_list[0] == images.ids
    identities, kept = {}, {}
    for c, path in zip(classes, paths):
        try:
            identity, settled = file_status(path)
            identities[path] = (tuple(identity), options) if settled else None
        except (EnvironmentError, ValueError):  # the reading reports it
            identities[path] = None
        last = _last_detections.get(path)
        if same_list and last is not None and identities[path] is not None and last[0] == identities[path]:
            kept[c] = last[1]
    _last_detections.clear()
    _last_list[0] = images.ids  # the package's own list, which nothing changes
    for c, path in zip(classes, paths):
        if c in kept:
            _last_detections[path] = (identities[path], kept[c])
    return kept, identities


# Said where a detection names an image outside the list; the command says its flag instead.
UNLISTED_HINT = " (unlisted='skip' leaves out the detections of unlisted images)"


def _looks_like_a_header(fields):
    """Whether a line's fields are column names: words where the numbers go."""
    words = [f for f in fields[1:] if f.replace('_', '').isalpha()]
    return len(fields) >= 2 and len(words) >= max(1, len(fields[1:]) // 2) and fields[1].replace('_', '').isalpha()


def _shown(text, quoted=True, most=120):
    """`text` for a message (quoted, or as it is); a long one cut, with its
    length named, so that a huge field does not make a huge message."""
    form = repr if quoted else str
    if len(text) <= most:
        return form(text)
    return '%s... (%d characters)' % (form(text[:most]), len(text))


def _no_such_file(path):
    """Only a path that names no file is a missing file: one that cannot be
    reached (a symlink loop, a folder without search permission) is that
    class's error, raised when it is read."""
    try:
        os.stat(path)
    except EnvironmentError as error:
        return error.errno == errno.ENOENT
    return False


def _message_of(error):
    if isinstance(error, EnvironmentError) and error.filename:
        return 'cannot read %s: %s' % (error.filename, error.strerror)
    return str(error)


def _detection_file_by_host(path, images, skip_trailing_blank_lines=False, skip_unlisted=False):
    """A detection file read by the host's text mode and each line stripped
    by the host, as the classic function reads it; the lines then split and
    converted by the one native line reader (fields at single spaces, the
    host's float() where a field is not a plain decimal), each problem named
    here by its line."""
    with open(path, 'r') as f:
        lines = f.readlines()
    if skip_trailing_blank_lines:
        while lines and not lines[-1].strip():
            lines.pop()
    read = _native.read_host_lines(lines=[x.strip() for x in lines], index=images.index,
                                   skip_unlisted=skip_unlisted)
    if read.status == _native.HOST_LINES_READ:
        return _Detections(np.frombuffer(read.image, np.int64), np.frombuffer(read.confidence, np.float64),
                           np.frombuffer(read.boxes, np.float64), read.columns)
    n = read.line
    line = lines[n - 1]
    expected = "'image_id confidence xmin ymin xmax ymax'"
    if read.status == _native.HOST_LINES_ONE_FIELD:
        raise ScoringError('%s, line %d: %s is not %s' % (path, n, _shown(line.rstrip('\r\n')), expected))
    if read.status == _native.HOST_LINES_BAD_NUMBER:
        if _looks_like_a_header(line.strip().split(' ')):
            raise ScoringError('%s, line %d: %s looks like a header line; a detection file has none '
                               '(every line is %s): remove it' % (path, n, _shown(line.rstrip('\r\n')), expected))
        raise ScoringError('%s, line %d: %s (the line is %s; expected %s)' % (
            path, n, _shown(read.number_error, quoted=False), _shown(line.rstrip('\r\n')), expected))
    if read.status == _native.HOST_LINES_TOO_NARROW:
        raise ScoringError('%s, line %d: %d box fields, 4 are needed (expected %s)' % (
            path, n, read.box_fields, expected))
    if read.status == _native.HOST_LINES_OTHER_WIDTH:
        raise ScoringError('%s, line %d: %d box fields where line 1 has %d' % (
            path, n, read.box_fields, read.first_box_fields))
    raise ScoringError('%s, line %d: the image %r is not in the image set%s' % (path, n, read.image_name,
                                                                            UNLISTED_HINT))


def _rank_all(detection_sets, threads, ties='numpy'):
    """Ranks every class, on threads where there is enough to rank: numpy's
    sort runs without the host's lock."""
    pending = [d for d in detection_sets if d.order is None or d.ranked_by != ties]
    if threads == 1 or sum(len(d.image) for d in pending) < 20000:
        for d in pending:
            d.rank(ties)
        return
    import threading
    pending.sort(key=lambda d: -len(d.image))
    teams = min(threads, 4, len(pending))  # a host thread costs about a millisecond to start
    shares = [pending[k::teams] for k in range(teams)]
    failures = []

    def work(share):
        try:
            for d in share:
                d.rank(ties)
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


def _detections_from_arrays(name, given, images, skip_unlisted=False):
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
            if not skip_unlisted:
                raise ScoringError('%s: the image %r of detection %d is not in the image set%s' % (
                    where, image_id, d, UNLISTED_HINT))
            at = -1
        image[d] = at
    if skip_unlisted and n and image.min() < 0:
        kept = image >= 0
        image, scores, boxes = image[kept], scores[kept], boxes[kept]
    return _Detections(image, np.ascontiguousarray(scores, dtype=np.float64),
                       np.ascontiguousarray(boxes[:, :4], dtype=np.float64), 4)


def box_format_warning(boxes):
    """A warning when a class's boxes (rows of xmin, ymin, xmax, ymax and any
    further columns) do not look like corners in pixels: every coordinate
    within [-1, 1] (normalised), or most boxes with xmax < xmin or ymax <
    ymin (x, y, width, height). None otherwise."""
    if len(boxes) == 0:
        return None
    boxes = np.ascontiguousarray(boxes, dtype=np.float64)
    if boxes.ndim != 2 or boxes.shape[1] < 4:
        raise ValueError('boxes: rows of at least four columns, got shape %s' % (boxes.shape,))
    return box_form_warning(len(boxes), _native.box_form(boxes=boxes, columns=boxes.shape[1]))


def box_form_warning(rows, form):
    """box_format_warning of `rows` boxes from their form, as the engine
    counts it: (coordinates within [-1, 1], the largest magnitude that is
    not NaN, boxes that end before they start)."""
    if rows == 0:
        return None
    within_one, largest, reversed_rows = form.within_one, form.largest, form.reversed
    expected = 'expected xmin ymin xmax ymax in pixels'
    # Normalised boxes that pass the image border go a little beyond 1; in
    # pixels, only coordinates on the image's first row or column are 1.
    share = float(within_one) / (4 * rows)
    if share == 1.0:
        return 'every coordinate is at most 1: normalised boxes? (%s)' % expected
    if share >= 0.9 and largest <= 2.0:
        return '%d%% of the coordinates are at most 1 and none is above 2: normalised boxes? (%s)' % (
            int(100 * share), expected)
    reversed_share = float(reversed_rows) / rows
    if reversed_share > 0.5:
        return '%d%% of the boxes end before they start: x, y, width, height? (%s)' % (
            round(100 * reversed_share), expected)
    return None


def _empty_detections():
    return _Detections(np.zeros(0, np.int64), np.zeros(0), np.zeros(0), 4)


def repeated_lines_warning(repeated, count):
    """The warning when `repeated` of a class's `count` detections repeat an
    earlier one exactly (the same image, confidence and box: a file appended
    twice?), as the engine counts them; None when none does."""
    if repeated == 0:
        return None
    return ('%d of its %d detections repeat an earlier one exactly (a detection file appended twice?): '
            'each repeat is scored, as a false positive' % (repeated, count))
