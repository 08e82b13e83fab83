"""The table of annots.pkl, which the classic function shares."""
from __future__ import division, print_function

import collections
import errno
import os
import pickle
import zlib

import numpy as np

from .arguments import ScoringError, _path_bytes, file_status
from .ground_truth import _GroundTruth, _from_records, _read_annotation_files
from .native import PYTHON3, _classic, _native

# Beside annots.pkl, score's own record of which version of each listed
# annotation file the cache's records were checked against. The classic
# function never reads or writes it (its leftovers are named otherwise).
IDENTITIES_FILE = 'annots.pkl.identities'
_IDENTITIES_MAGIC = b'detscore file identities 2\n'
_FIELDS = _native.FILE_IDENTITY_FIELDS
_UNVERIFIED = -2  # an identity no file has: read again next time

CACHE_FILE = 'annots.pkl'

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
    files. Each listed file's identity (device, inode, size, modification
    time) is compared with the one its cached records were checked against;
    where any differs (the file was restored older than the cache, resolves
    elsewhere, was replaced) or is unknown, the files are read and their
    records are scored instead of the cache's. A listed file that is gone
    has no identity, so it is read too: its absence is the error it would be
    without a cache. `reread`: nothing is taken on its identity alone (a file
    rewritten in place can keep it): the cache is read and every listed file
    read and compared."""
    paths = images.paths_blob(annopath)
    cachefile = os.path.join(cachedir, CACHE_FILE)
    # One stat of each listed file: its identity, and the freshness verdict.
    listed = _native.listed_files(cachefile=_path_bytes(cachefile), paths=paths, threads=threads)
    current = listed.current
    now = np.frombuffer(listed.identities, np.int64).reshape(-1, _FIELDS)
    key = images.made_once(('identities key', annopath), lambda: _identities_key(annopath, images.ids))
    truth = _shared_cache_table(annopath, images, cachedir, threads, progress, current, key, reread)
    cache_identity = _identity_of(cachefile)
    known = None if reread else _read_identities(os.path.join(cachedir, IDENTITIES_FILE), cache_identity, key,
                                                 len(images.ids))
    if known is not None and np.array_equal(known, now):
        return truth
    fresh = _read_annotation_files(annopath, images, False, threads, special_files_from=truth)
    # Records written by another tool may hold the files' values as text
    # ('0', '1'): they match the files, and are scored as the classic
    # function scores them (numpy's conversion of the text).
    alike = _images_alike(truth, fresh, len(images.ids))
    record = np.array(now)
    record[~alike] = _UNVERIFIED
    _write_identities(cachedir, cache_identity, key, record)
    return truth if alike.all() else fresh


def _identity_of(path):
    return file_status(path)[0]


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


def _read_identities(path, cache_identity, key, count):
    """The identities recorded for this cache and list, or None."""
    import json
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
    import json
    header = json.dumps({'cache': cache_identity, 'key': key}).encode('ascii')
    _write_whole(cachedir, IDENTITIES_FILE, _IDENTITIES_MAGIC + header + b'\n' + record.astype('<i8').tobytes())


def _write_whole(cachedir, leaf, data, mode_of=None):
    """`data` as the file `leaf` of `cachedir`, written whole or not at all
    (with the permission bits and group of the file `mode_of`, where given);
    nothing where the folder refuses it."""
    _native.write_whole(folder=_path_bytes(cachedir), leaf=_path_bytes(leaf), data=data,
                        mode_of=None if mode_of is None else _path_bytes(mode_of))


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


def _shared_cache_table(annopath, images, cachedir, threads, progress, current, key, reread=False):
    """The table of annots.pkl in `cachedir`. The classic function owns that
    file (its reading, freshness rule and safe replacement): where the file
    is not `current` for the listed images (absent, outside the shape of a
    table, lacking an image, or not older than an annotation file), the
    classic function's stage 1 brings it up to date, as a classic call would
    find it; then it is read."""
    cachefile = os.path.join(cachedir, CACHE_FILE)
    if current and os.path.isfile(cachefile):
        truth = _unless_gone(lambda: _read_cache_file(cachefile, images, False, key, reread))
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
        truth = _unless_gone(lambda: _read_cache_file(cachefile, images, True, key, reread))
        if truth is not None or attempt == 2:
            return truth if truth is not None else _read_cache_file(cachefile, images, True, key, reread)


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


def _read_cache_file(cachefile, images, host_fallback, key, reread=False):
    """The table in the cache file for the listed images (`key` names the
    list); None where the native reader does not take it and
    `host_fallback` is false. A table read before from the same version of
    the file is taken as it is: kept from the last call, or from the
    derived table beside the file, which holds it flat for loading without
    a parse."""
    global _last_cache_table
    identity = _identity_of(cachefile)
    if _last_cache_table[0] == (identity, key) and not reread:
        return _last_cache_table[1]
    folder = os.path.dirname(cachefile)
    truth = None if reread else _read_derived_table(folder, identity, key)
    settled = True
    if truth is None:
        with open(cachefile, 'rb') as f:
            identity, settled = file_status(f.fileno())  # of the bytes read
            data = f.read()
        table = _native.read_cache_table(data=data, image_ids=images.ids)
        if table is not None:
            truth = _GroundTruth.of_table(table)
            if settled:
                _write_derived_table(folder, cachefile, identity, key, truth)
        elif host_fallback:
            if not _native.has_table_shape(data):
                # Planted or replaced after the refresh: never unpickled.
                raise ScoringError('%s: not an annotation cache (not the shape of a table); '
                                   'remove it, and the next call writes it again' % cachefile)
            truth = _from_records(_load_pickle(data), images)
        else:
            return None
    # Kept by identity only where it stands for the content (see file_status).
    _last_cache_table = ((identity, key), truth) if settled else (None, None)
    return truth


# The last table read from annots.pkl, with the identity of the file and the
# key of the image list it came from.
_last_cache_table = (None, None)

# Beside annots.pkl, score's flat form of its table for one image list,
# written when the native reader has read the table, and taken only for the
# same version of annots.pkl, the same list and the same host (whose
# unpickler decides what a table holds). The classic function never reads
# or writes it.
TABLE_FILE = 'annots.pkl.table'
_TABLE_MAGIC = b'detscore listed table 1\n'


def _read_derived_table(cachedir, cache_identity, key):
    """The derived table's ground truth, or None where it is absent, of
    another version, list or host, or damaged. Its columns are taken from
    the bytes read, not copied."""
    import json
    try:
        with open(os.path.join(cachedir, TABLE_FILE), 'rb') as f:
            data = f.read()
    except EnvironmentError:
        return None
    if not data.startswith(_TABLE_MAGIC) or b'\n' not in data[len(_TABLE_MAGIC):len(_TABLE_MAGIC) + 65536]:
        return None
    start = data.index(b'\n', len(_TABLE_MAGIC)) + 1
    try:
        header = json.loads(data[len(_TABLE_MAGIC):start - 1].decode('ascii'))
        if (header['cache'] != cache_identity or header['key'] != key or header['host'] != _HOST or
                zlib.crc32(_tail(data, start)) & 0xffffffff != header['crc']):
            return None
        count, name_sizes = int(header['objects']), [int(n) for n in header['names']]
    except (ValueError, KeyError, TypeError, AttributeError):
        return None
    offsets = start + np.cumsum([0, 32 * count, 8 * count, 4 * count, count] + name_sizes)
    if offsets[-1] != len(data) or len(name_sizes) != len(header['texts']):
        return None

    def column(k, dtype):
        values = np.frombuffer(data, dtype, count=(offsets[k + 1] - offsets[k]) // np.dtype(dtype).itemsize,
                               offset=offsets[k])
        return values if values.flags.aligned else values.copy()
    names = []
    for k, text in enumerate(header['texts']):
        raw = data[offsets[4 + k]:offsets[5 + k]]
        names.append(raw.decode('utf-8', 'surrogatepass') if text else raw)
    object_class = column(2, '<i4')
    if count and (object_class.min() < -1 or object_class.max() >= len(names)):
        return None
    return _GroundTruth(names, column(1, '<i8'), object_class, column(3, 'u1'), column(0, '<f8'))


def _tail(data, start):
    """data[start:] without a copy."""
    return memoryview(data)[start:] if PYTHON3 else buffer(data, start)  # noqa: F821 (2.7 only)


def _write_derived_table(cachedir, cachefile, cache_identity, key, truth):
    """Written whole or not at all, with annots.pkl's permission bits; a
    folder that cannot take it only means that the next call parses the
    cache again."""
    import json
    texts = [not isinstance(n, bytes) for n in truth.names]
    raw_names = [n.encode('utf-8', 'surrogatepass') if text else n for n, text in zip(truth.names, texts)]
    payload = b''.join([np.ascontiguousarray(truth.boxes, '<f8').tobytes(),
                        np.ascontiguousarray(truth.image, '<i8').tobytes(),
                        np.ascontiguousarray(truth.object_class, '<i4').tobytes(),
                        np.ascontiguousarray(truth.difficult, 'u1').tobytes()] + raw_names)
    header = json.dumps({'cache': cache_identity, 'key': key, 'host': _HOST, 'objects': len(truth.image),
                         'names': [len(n) for n in raw_names], 'texts': texts,
                         'crc': zlib.crc32(payload) & 0xffffffff}).encode('ascii')
    # Spaces after the header put the columns on 8-byte boundaries of the
    # file, so that the bytes read hold them aligned (where the host's bytes
    # are), and they are used without a copy.
    header += b' ' * (-(len(_TABLE_MAGIC) + len(header) + 1) % 8)
    _write_whole(cachedir, TABLE_FILE, _TABLE_MAGIC + header + b'\n' + payload, mode_of=cachefile)


_HOST = 3 if PYTHON3 else 2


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
