"""The call's arguments: thresholds, metric, threads, path templates and the
image list; what tells one version of a file from another."""
from __future__ import division, print_function

import numbers
import os
import sys
import time

import numpy as np

from .native import AP_METHODS, PYTHON3, _native, _text_types

# 'coco' is the COCO protocol's own method, of its reports: never a metric to ask for.
METRICS = tuple(m for m in AP_METHODS if m != 'coco')
# The thresholds of 'a:b' when no step is given.
DEFAULT_IOU_STEP = '0.05'


class ScoringError(ValueError):
    """Bad input: the message names the argument, file, line or element."""


class ScoringWarning(UserWarning):
    """A figure that may not be what was meant (report.warnings says which
    and why): raised once per warning by score() and Evaluator.compute(),
    so that it can be filtered, or made an error, as a category."""


def plain_sum(values):
    """Left to right in float64: the built-in sum() compensates from 3.12 on,
    which would make the means differ in the last bit between interpreters."""
    total = 0.0
    for v in values:
        total += v
    return total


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
    elif isinstance(iou, (list, tuple)) or (isinstance(iou, np.ndarray) and iou.ndim == 1):
        values = []
        for item in iou:
            values.extend(iou_thresholds(item))
    else:
        values = [_threshold(iou, iou)]
    if not values:
        raise ScoringError('iou: no threshold in %r' % (iou,))
    unique, seen = [], set()
    for v in values:  # each once, in the order given: a set keeps it linear
        if v not in seen:
            seen.add(v)
            unique.append(v)
    return unique


def _range_of(part, whole):
    pieces = part.split(':')
    if len(pieces) == 1:
        return [_threshold(part, whole)]
    if len(pieces) not in (2, 3) or not all(pieces):
        raise ScoringError("iou: %r is not a number or a range 'start:stop[:step]'" % (whole,))
    import decimal  # only here: its import costs a fresh process a millisecond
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
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral) or threads < 1:
        raise ScoringError('threads: a positive int, got %r' % (threads,))
    return int(min(threads, 1024))  # more threads than that only cost their start


def _paths_blob(paths):
    """The paths as the native readers take them: each one's bytes (as the
    host's open() gets them) followed by a NUL, in one bytes object."""
    return _blob_of('\0'.join(paths), len(paths))


def _blob_of(joined, count):
    """_paths_blob of `count` paths joined by NULs."""
    if joined.count('\0') != max(count - 1, 0):
        raise ValueError('a path holds a NUL byte')
    if PYTHON3:
        joined = joined.encode(sys.getfilesystemencoding(), 'surrogateescape')
    elif isinstance(joined, unicode):  # noqa: F821 (2.7 only)
        joined = joined.encode(sys.getfilesystemencoding() or 'utf-8')
    return joined + b'\0' if count else b''


def _single_field(template):
    """(head, tail) where the template's only field is one '{}', so that
    head + v + tail is template.format(v); else None."""
    head, field, tail = template.partition('{}')
    return (head, tail) if field and not any(c in head + tail for c in '{}') else None


def _formatted(template, values):
    """template.format(v) for each value; by concatenation where it gives the same text."""
    parts = _single_field(template)
    if parts:
        return [parts[0] + v + parts[1] for v in values]
    return [template.format(v) for v in values]


def _formatted_blob(template, values):
    """_paths_blob(_formatted(template, values)); in one join where the
    template has a single field (a data set's paths, made at once)."""
    parts = _single_field(template)
    if not parts or not values:
        return _paths_blob(_formatted(template, values))
    head, tail = parts
    return _blob_of(head + (tail + '\0' + head).join(values) + tail, len(values))


def written_whole(path, write, mode='wb'):
    """The file `path` written whole or not at all: write(f) on a temporary
    file beside it (opened with `mode`), then renamed over it; on any
    failure the temporary is removed and the error raised. Returns the path."""
    folder = os.path.dirname(os.path.abspath(path))
    temporary = os.path.join(folder, '.%s.%d.tmp' % (os.path.basename(path), os.getpid()))
    try:
        with open(temporary, mode) as f:
            write(f)
        os.rename(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    return path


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


# ---- files' identities -----------------------------------------------------

def file_status(file):
    """(identity, settled) of a file, by one native stat of a path (followed
    through symlinks) or of an open descriptor (an int). The identity tells
    one version of the file from another: device, inode, size, and
    modification and change times in ns. Settled: old enough for the
    identity to stand for the content (file systems keep times in ticks, so
    two writes within one can leave the same identity). OSError where the
    file cannot be stat'ed; ValueError for a NUL in the path."""
    given = file if isinstance(file, int) and not isinstance(file, bool) else _path_bytes(file)
    status = _native.file_status(file=given, now_ns=_now_ns())
    return list(status.identity), status.settled


def _now_ns():
    return int(time.time() * 1e9)


# ---- the image list --------------------------------------------------------

def _image_list(imageset):
    """The listed ids: a file's lines, stripped, as the classic function reads
    them (read once), or a list's items as they are."""
    if isinstance(imageset, _text_types):
        try:
            names = _native.read_image_list(_path_bytes(imageset))
        except ValueError:  # a NUL in the path: open() says so
            names = None
        if names is None:
            with open(imageset, 'r') as f:
                names = [x.strip() for x in without_bom(f.readlines())]
        return names
    ids = list(imageset)
    for i in ids:
        if not isinstance(i, _text_types):
            raise ScoringError('imageset: image ids must be str, got %r' % (i,))
    return ids


# A UTF-8 byte order mark, as a 3.x text file or a 2.7 file of bytes reads it.
_BOMS = (u'\ufeff', b'\xef\xbb\xbf'.decode('latin-1'), '\xef\xbb\xbf')


def without_bom(lines):
    """The lines of a text file, a byte order mark at its start left out
    (editors on some systems write one, and it is invisible in a message)."""
    if lines and isinstance(lines[0], _text_types):
        for bom in _BOMS:
            if isinstance(bom, type(lines[0])) and lines[0].startswith(bom):
                return [lines[0][len(bom):]] + lines[1:]
    return lines


def _refuse_blank_lines(path, names):
    """A blank line among the ids (not at the end) would be read as an image
    without a name: the line is named instead."""
    last = len(names)
    while last and not names[last - 1]:
        last -= 1
    if '' in names[:last]:
        raise ScoringError('%s, line %d: a blank line among the image ids (one id per line, none blank)'
                           % (path, names.index('') + 1))


# The image list file of the last call: (path, identity, its _Images). A
# call on the same list, unchanged (by its identity, once settled), takes
# its images as they were: not read, checked or joined into paths again.
_last_images = [None]


def _images_of(imageset):
    """The _Images of an image list (a file, or ids)."""
    if not isinstance(imageset, _text_types):
        return _Images(_image_list(imageset))
    try:
        identity, settled = file_status(imageset)
        identity = tuple(identity) if settled else None
    except (EnvironmentError, ValueError):  # ValueError: a NUL in the path, which the reading reports
        identity = None
    last = _last_images[0]
    if identity is not None and last is not None and last[0] == imageset and last[1] == identity:
        return last[2]
    _last_images[0] = None
    # Read after the stat: a change in between leaves a newer identity, so
    # the next call reads the list again.
    names = _image_list(imageset)
    _refuse_blank_lines(imageset, names)
    images = _Images(names)
    if identity is not None:
        images.times.flags.writeable = False  # shared by the calls that keep it
        _last_images[0] = (imageset, identity, images)
    return images


class _Images(object):
    """The distinct images in first-listed order, and how often each is listed."""

    def __init__(self, listed):
        self.listed = listed
        self._index = None
        self._made = {}
        if len(set(listed)) == len(listed):  # the usual list: each image once
            self.ids = listed
            self.times = np.ones(len(listed), dtype=np.int64)
            return
        self.ids = []
        self._index = {}
        times = []
        for image_id in listed:
            at = self.index.get(image_id)
            if at is None:
                at = self.index[image_id] = len(self.ids)
                self.ids.append(image_id)
                times.append(0)
            times[at] += 1
        self.times = np.array(times, dtype=np.int64)

    @property
    def index(self):
        """Image id -> its place among ids; made when first asked for (the
        native readers look the ids up themselves)."""
        if self._index is None:
            self._index = dict(zip(self.ids, range(len(self.ids))))
        return self._index

    def made_once(self, key, make):
        """make(), once per key for these images (a kept list's paths and
        names of them are not made again on each call)."""
        if key not in self._made:
            self._made[key] = make()
        return self._made[key]

    def paths_blob(self, template):
        """_formatted_blob(template, ids)."""
        return self.made_once(('paths', template), lambda: _formatted_blob(template, self.ids))

