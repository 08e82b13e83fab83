"""The table of annots.pkl, which the classic function shares."""
from __future__ import division, print_function

import collections
import os
import pickle

from .arguments import ScoringError, _formatted, _path_bytes, _paths_blob
from .ground_truth import _GroundTruth, _from_records, _read_annotation_files
from .native import PYTHON3, _classic, _native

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


def _shared_cache_table(annopath, images, cachedir, threads, progress):
    """The table of annots.pkl in `cachedir`. The classic function owns that
    file (its reading, freshness rule and safe replacement): where the file
    is not current for the listed images (absent, outside the shape of a
    table, lacking an image, or not older than an annotation file), the
    classic function's stage 1 brings it up to date, as a classic call would
    find it; then it is read."""
    cachefile = os.path.join(cachedir, CACHE_FILE)
    paths = _paths_blob(_formatted(annopath, images.ids))
    truth = None
    if os.path.isfile(cachefile) and _native.cache_is_current(_path_bytes(cachefile), paths, threads):
        truth = _read_cache_file(cachefile, images, host_fallback=False)
    if truth is None:
        try:
            _bring_cache_up_to_date(annopath, images, cachedir, progress)
        except (IOError, OSError):
            raise
        except Exception:
            # The classic message does not say which file: find it, and name
            # it and the element (this raises where the classic one failed).
            _read_annotation_files(annopath, images, False, threads)
            raise
        truth = _read_cache_file(cachefile, images, host_fallback=True)
    return truth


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
