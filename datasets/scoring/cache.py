"""The table of annots.pkl, which the classic function shares."""
from __future__ import division, print_function

import collections
import os
import pickle

import numpy as np

from . import arguments
from .arguments import ScoringError, _path_bytes
from .ground_truth import _GroundTruth, _from_records, _read_annotation_files
from .native import PYTHON3, _classic, _native

CACHE_FILE = 'annots.pkl'
# Beside it, score's own side files, which the native half reads and writes
# (core/cache/side_files.h); the classic function never reads or writes them.
IDENTITIES_FILE = 'annots.pkl.identities'
TABLE_FILE = 'annots.pkl.table'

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


def _verified_cache_table(annopath, images, cachedir, threads, progress, reread=False):
    """The table of annots.pkl, never from records that no longer match the
    files: the native half owns the cache's life (identities, the kept and
    derived tables, the side files); the host's own steps are handed to it.
    See the native verified_table for the rules."""
    global _last_cache_table
    key = images.made_once(('identities key', annopath), lambda: _identities_key(annopath, images.ids))

    def bring_up_to_date():
        try:
            _bring_cache_up_to_date(annopath, images, cachedir, progress)
        except (IOError, OSError):
            raise
        except Exception:
            # The classic message does not say which file: find it, and name
            # it and the element (this raises where the classic one failed).
            _read_annotation_files(annopath, images, False, threads, special_files_from=_GroundTruth.empty())
            raise

    def from_host(data):
        if not _native.has_table_shape(data):
            # Planted or replaced after the refresh: never unpickled.
            raise ScoringError('%s: not an annotation cache (not the shape of a table); '
                               'remove it, and the next call writes it again' % os.path.join(cachedir, CACHE_FILE))
        return _from_records(_load_pickle(data), images)

    def compare(truth):
        # Records written by another tool may hold the files' values as text
        # ('0', '1'): they match the files, and are scored as the classic
        # function scores them (numpy's conversion of the text).
        fresh = _read_annotation_files(annopath, images, False, threads, special_files_from=truth)
        return fresh, _images_alike(truth, fresh, len(images.ids)).astype(np.uint8).tobytes()

    found = _native.verified_table(
        cachedir=_path_bytes(cachedir), paths=images.paths_blob(annopath), image_ids=images.ids, key=key,
        threads=threads, reread=reread, now_ns=arguments._now_ns(), kept=_last_cache_table,
        bring_up_to_date=bring_up_to_date, truth_of=_GroundTruth.of_table, from_host=from_host, compare=compare)
    _last_cache_table = found.kept
    return found.truth


def sha1_hex(data):
    """The SHA-1 digest of bytes, in hex. The host's built-in hash is taken
    where it has one: loading the system's crypto library for hashlib costs
    a fresh process several milliseconds, and the digest is the same."""
    try:
        from _sha1 import sha1
    except ImportError:
        from hashlib import sha1
    return sha1(data).hexdigest()


def _identities_key(annopath, ids):
    text = '\0'.join([annopath] + list(ids))
    return sha1_hex(text.encode('utf-8', 'surrogateescape') if PYTHON3 else
                        (text.encode('utf-8') if not isinstance(text, bytes) else text))


def _images_alike(a, b, count):
    """Per image: whether two ground truths hold the same objects for it,
    in the same order."""
    counts_a = np.bincount(a.image, minlength=count)
    counts_b = np.bincount(b.image, minlength=count)
    alike = counts_a == counts_b
    in_a, in_b = alike[a.image], alike[b.image]
    names_a = np.array(list(a.names) + [None], dtype=object)[a.object_class][in_a]
    names_b = np.array(list(b.names) + [None], dtype=object)[b.object_class][in_b]
    flags_a = a.difficult if a.difficult_as_read is None else a.difficult_as_read
    differs = ((names_a != names_b) | (flags_a[in_a] != b.difficult[in_b]) |
               np.any(a.boxes.reshape(-1, 4)[in_a] != b.boxes.reshape(-1, 4)[in_b], axis=1))
    alike[a.image[in_a][differs]] = False
    return alike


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


# The last table read from annots.pkl, with the identity of the file and the
# key of the image list it came from: ((identity, key), truth), or (None,
# None). Handed to the native half, which says what to keep next.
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
