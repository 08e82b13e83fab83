"""The table of annots.pkl, which the classic function shares."""
from __future__ import division, print_function

import collections
import errno
import hashlib
import json
import os
import pickle

import numpy as np

from .arguments import ScoringError, _formatted, _path_bytes, _paths_blob
from .ground_truth import _GroundTruth, _from_records, _read_annotation_files
from .native import PYTHON3, _classic, _native

# Beside annots.pkl, score's own record of which version of each listed
# annotation file the cache's records were checked against. The classic
# function never reads or writes it (its leftovers are named otherwise).
IDENTITIES_FILE = 'annots.pkl.identities'
_IDENTITIES_MAGIC = b'detscore file identities 1\n'
_FIELDS = _native.FILE_IDENTITY_FIELDS
_UNVERIFIED = -2  # an identity no file has: read again next time

CACHE_FILE = 'annots.pkl'
# The largest annots.pkl whose table is kept for the next call (bytes).
MEMO_LIMIT = 16 << 20

# What `score`'s progress callback gets while the cache is brought up to
# date: `done` of `total` annotation files read (saved_to None), then, once,
# the cache file written (saved_to its path).
CacheProgress = collections.namedtuple('CacheProgress', 'done total saved_to')


def print_progress(event):
    """The default progress: the classic function's own lines, on sys.stdout."""
    if event.saved_to is None:
        print('Reading annotation for %d/%d' % (event.done, event.total))
    else:
        print('Saving cached annotations to %s' % event.saved_to)


def _verified_cache_table(annopath, images, cachedir, threads, progress):
    """The table of annots.pkl, never from records that no longer match the
    files. Each listed file's identity (device, inode, size, modification
    time) is compared with the one its cached records were checked against;
    where any differs (the file was restored older than the cache, resolves
    elsewhere, was replaced) or is unknown, the files are read and their
    records are scored instead of the cache's. A listed file that is gone
    has no identity, so it is read too: its absence is the error it would be
    without a cache."""
    paths = _paths_blob(_formatted(annopath, images.ids))  # formatted once, for both checks
    now = np.frombuffer(_native.file_identities(paths, threads), np.int64).reshape(-1, _FIELDS)
    truth = _shared_cache_table(annopath, images, cachedir, threads, progress, paths)
    cachefile = os.path.join(cachedir, CACHE_FILE)
    cache_identity = _identity_of(cachefile)
    key = _identities_key(annopath, images.ids)
    known = _read_identities(os.path.join(cachedir, IDENTITIES_FILE), cache_identity, key, len(images.ids))
    if known is not None and np.array_equal(known, now):
        return truth
    fresh = _read_annotation_files(annopath, images, False, threads, special_files_from=truth)
    alike = _images_alike(truth, fresh, len(images.ids))
    alike[sorted(truth.unreadable_images)] = False  # parse_rec's records are always readable
    record = np.array(now)
    record[~alike] = _UNVERIFIED
    _write_identities(cachedir, cache_identity, key, record)
    return truth if alike.all() else fresh


def _identity_of(path):
    s = os.stat(path)
    return [s.st_dev, s.st_ino, s.st_size, int(getattr(s, 'st_mtime_ns', s.st_mtime * 1e9))]


def _identities_key(annopath, ids):
    text = '\0'.join([annopath] + list(ids))
    return hashlib.sha1(text.encode('utf-8', 'surrogateescape') if PYTHON3 else
                        (text.encode('utf-8') if not isinstance(text, bytes) else text)).hexdigest()


def _read_identities(path, cache_identity, key, count):
    """The identities recorded for this cache and list, or None."""
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except EnvironmentError:
        return None
    head, _, rest = data[len(_IDENTITIES_MAGIC):].partition(b'\n')
    if not data.startswith(_IDENTITIES_MAGIC) or len(rest) != 8 * _FIELDS * count:
        return None
    try:
        header = json.loads(head.decode('ascii'))
    except ValueError:
        return None
    if header.get('cache') != cache_identity or header.get('key') != key:
        return None
    return np.frombuffer(rest, '<i8').reshape(-1, _FIELDS)


def _write_identities(cachedir, cache_identity, key, record):
    """Written whole or not at all; a folder that cannot take it only means
    that the next call checks again."""
    header = json.dumps({'cache': cache_identity, 'key': key}).encode('ascii')
    temporary = os.path.join(cachedir, '.%s.%d.tmp' % (IDENTITIES_FILE, os.getpid()))
    try:
        with open(temporary, 'wb') as f:
            f.write(_IDENTITIES_MAGIC + header + b'\n' + record.astype('<i8').tobytes())
        os.rename(temporary, os.path.join(cachedir, IDENTITIES_FILE))
    except EnvironmentError:
        try:
            os.remove(temporary)
        except EnvironmentError:
            pass


def _images_alike(a, b, count):
    """Per image: whether two ground truths hold the same objects for it,
    in the same order."""
    counts_a = np.bincount(a.image, minlength=count)
    counts_b = np.bincount(b.image, minlength=count)
    alike = counts_a == counts_b
    in_a, in_b = alike[a.image], alike[b.image]
    names_a = np.array(list(a.names) + [None], dtype=object)[a.object_class][in_a]
    names_b = np.array(list(b.names) + [None], dtype=object)[b.object_class][in_b]
    differs = ((names_a != names_b) | (a.difficult[in_a] != b.difficult[in_b]) |
               np.any(a.boxes.reshape(-1, 4)[in_a] != b.boxes.reshape(-1, 4)[in_b], axis=1))
    alike[a.image[in_a][differs]] = False
    return alike


def _shared_cache_table(annopath, images, cachedir, threads, progress, paths):
    """The table of annots.pkl in `cachedir`. The classic function owns that
    file (its reading, freshness rule and safe replacement): where the file
    is not current for the listed images (absent, outside the shape of a
    table, lacking an image, or not older than an annotation file), the
    classic function's stage 1 brings it up to date, as a classic call would
    find it; then it is read."""
    cachefile = os.path.join(cachedir, CACHE_FILE)
    if os.path.isfile(cachefile) and _native.cache_is_current(_path_bytes(cachefile), paths, threads):
        truth = _unless_gone(lambda: _read_cache_file(cachefile, images, host_fallback=False))
        if truth is not None:
            return truth
    # Another process may remove the file between its refresh and this read
    # (a user clearing the cache): then it is brought up to date once more.
    for attempt in (1, 2):
        try:
            _bring_cache_up_to_date(annopath, images, cachedir, progress)
        except (IOError, OSError):
            raise
        except Exception:
            # The classic message does not say which file: find it, and name
            # it and the element (this raises where the classic one failed).
            _read_annotation_files(annopath, images, False, threads, special_files_from=_GroundTruth.empty())
            raise
        truth = _unless_gone(lambda: _read_cache_file(cachefile, images, host_fallback=True))
        if truth is not None or attempt == 2:
            return truth if truth is not None else _read_cache_file(cachefile, images, host_fallback=True)


def _unless_gone(read):
    """read(), or None when the file it reads is gone."""
    try:
        return read()
    except EnvironmentError as error:
        if error.errno != errno.ENOENT:
            raise
        return None


def _bring_cache_up_to_date(annopath, images, cachedir, progress):
    """annots.pkl brought up to date for the listed images by the classic
    function's own stage 1 (its cache folder, safe load, freshness and
    atomic save), with no image list file and no detections."""
    if progress is print_progress:
        callback = None  # the classic function prints its own lines
    elif progress is None:
        callback = _silent
    else:
        def callback(done, total, saved_to):
            progress(CacheProgress(done, total, saved_to))
    _classic.detscore._bring_annotations_up_to_date(annopath, list(images.listed), cachedir, callback)


def _silent(done, total, saved_to):
    pass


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
        truth = _GroundTruth.of_table(table)
    elif host_fallback:
        if not _native.has_table_shape(data):
            # Planted or replaced after the refresh: never unpickled.
            raise ScoringError('%s: not an annotation cache (not the shape of a table); '
                               'remove it, and the next call writes it again' % cachefile)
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
