"""Reference counts and memory under many calls: every public function,
through its success and its error paths, on both paths, ten thousand
times each. Nothing may be leaked or released too often: not the
arguments, nor what the module keeps from its load."""
import ctypes
import gc
import os
import sys

import numpy as np
import pytest

from conftest import PYTHON3, intern, exc_clear, builtins, ds
from voc import VocSet

WARM_UP = 500
# Memory is measured over WINDOWS runs of WINDOW_ROUNDS rounds each. A leak
# grows the heap in every window; the allocator's one-off steps (a larger
# mapping, a cache that fills) fall into one or two. So the median window
# may not grow by more than LEAK_BYTES_PER_ROUND per round (a float is 24 bytes).
WINDOW_ROUNDS = 2000
WINDOWS = 5
STRAY_REFERENCES = 2
LEAK_BYTES_PER_ROUND = 8
# Small-object blocks that the later windows may keep beyond the first: the
# host's own caches settle (by some hundreds on 3.13), but one object a
# call would be eight thousand.
KEPT_BLOCKS_BOUND = 1000
# The address sanitizer keeps freed memory in quarantine and has its own
# allocator: the heap's figures say nothing under it, so only the reference counts are checked there.
SANITIZED = os.environ.get('DETSCORE_SANITIZED') == '1'


class MallInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int) for name in
                ('arena', 'ordblks', 'smblks', 'hblks', 'hblkhd', 'usmblks', 'fsmblks',
                 'uordblks', 'fordblks', 'keepcost')]


_libc = ctypes.CDLL(None)
_libc.mallinfo.restype = MallInfo


def heap_bytes():
    """Bytes in use from the C allocator: small blocks and mapped ones. Unlike
    resident memory, this grows with a leak even where freed pages are reused."""
    info = _libc.mallinfo()
    return (info.uordblks & 0xffffffff) + (info.hblkhd & 0xffffffff)


# Literals that the module interned at load: the same objects as these.
# (Words as common as 'name' or 'format' are left out: the host's own code
# holds and drops references to them too.)
KEPT_TEXTS = ['truncated', 'difficult', 'bbox', 'bndbox', 'xmin', 'ymax', 'annots.pkl',
              'Reading annotation for {:d}/{:d}', 'Saving cached annotations to {:s}']


def watched(args):
    """The arguments, the kept built-ins and literals, and the defaults."""
    # 3.x's own machinery takes and drops references to None, True and False
    # in bursts (and 3.12 makes them immortal): they are watched on 2.7.
    # The defaults hold False, so they are left out there too: on 3.8-3.11 a
    # count of False moved by three in a whole-suite run on two processors.
    singletons = [] if PYTHON3 else [None, True, False]
    defaults = [d for d in ds.detscore.__defaults__ + ds.voc_ap.__defaults__
                if not PYTHON3 or not any(d is s for s in (None, True, False))]
    return (list(args) + singletons + [builtins.range, builtins.open,
                                       builtins.enumerate, builtins.sum]
            + [intern(t) for t in KEPT_TEXTS] + defaults)


def counts(objects):
    return [sys.getrefcount(o) for o in objects]


def containers():
    """Live objects that the collector tracks (dicts, lists, arrays' bases ...)."""
    return len(gc.get_objects())


def small_blocks():
    """3.x: blocks held in the host's small-object allocator, which the C
    heap's figures do not show (an empty dict, a short string); 0 on 2.7."""
    return getattr(sys, 'getallocatedblocks', lambda: 0)()


def drive(call, args):
    """Runs the call WARM_UP times, then in WINDOWS windows. Returns the
    watched reference counts after the first window and at the end, the
    heap's growth in each window, and the containers and small blocks kept
    after the first window."""
    for _ in range(WARM_UP):
        run_once(call, args)
    gc.collect()
    objects = watched(args)
    growths = []
    for window in range(WINDOWS):
        start = heap_bytes()
        for _ in range(WINDOW_ROUNDS):
            run_once(call, args)
        gc.collect()
        growths.append(heap_bytes() - start)
        if window == 0:
            # Counted from here: what earlier tests left (an exception's
            # frames, say) may go during the first window.
            before = counts(objects)
            first_containers, first_blocks = containers(), small_blocks()
    after = counts(objects)
    kept_containers = containers() - first_containers
    kept_blocks = small_blocks() - first_blocks
    del objects
    return before, after, growths, kept_containers, kept_blocks


def run_once(call, args):
    try:
        call(*args)
    except Exception:
        exc_clear()


@pytest.fixture(scope='module')
def fixture_set(tmp_path_factory):
    root = tmp_path_factory.mktemp('hygiene')
    voc = VocSet(root, {'a': [('dog', (0, 0, 9, 9), 0), ('dog', (20, 20, 29, 29), 1)],
                        'b': [('cat', (1, 1, 5, 5), 0)]})
    voc.detections('dog', ['a 0.9 0 0 9 9', 'b 0.5 1 1 5 5', 'a 0.4 20 20 29 29'])
    voc.detections('bad', ['a 0.9 x 0 9 9'])
    voc.write(os.path.join(voc.annotations, 'broken.xml'), '<annotation><object>')
    return voc


REC, PREC = np.array([0.25, 0.5, 0.5]), np.array([1.0, 0.5, 2 / 3.0])

# Each call: its label, the function, and its arguments on the fixture set.
CASES = [
    ('parse_rec ok', 'parse_rec', lambda voc: (voc.annopath.format('a'),)),
    ('parse_rec missing file', 'parse_rec', lambda voc: (voc.annopath.format('none'),)),
    ('parse_rec not well formed', 'parse_rec', lambda voc: (voc.annopath.format('broken'),)),
    ('parse_rec binding error', 'parse_rec', lambda voc: ()),
    ('voc_ap area', 'voc_ap', lambda voc: (REC, PREC)),
    ('voc_ap 11-point', 'voc_ap', lambda voc: (REC, PREC, True)),
    ('voc_ap bad input', 'voc_ap', lambda voc: (REC, 'x')),
    ('detscore ok', 'detscore', lambda voc: (voc.detpath, voc.annopath, voc.imageset, 'dog', voc.cachedir)),
    ('detscore bad line', 'detscore', lambda voc: (voc.detpath, voc.annopath, voc.imageset, 'bad', voc.cachedir)),
    ('detscore missing detections', 'detscore',
     lambda voc: (voc.detpath, voc.annopath, voc.imageset, 'nothing', voc.cachedir)),
    ('detscore unbound jmax', 'detscore',
     lambda voc: (voc.detpath, voc.annopath, voc.imageset, 'dog', voc.cachedir, None)),
]


@pytest.mark.parametrize('label, function, arguments', CASES, ids=[c[0] for c in CASES])
def test_no_reference_or_memory_leaks(path, fixture_set, label, function, arguments):
    call, args = getattr(ds, function), arguments(fixture_set)
    sink = open(os.devnull, 'w')
    saved = sys.stdout
    sys.stdout = sink
    try:
        run_once(ds.detscore, (fixture_set.detpath, fixture_set.annopath, fixture_set.imageset,
                               'dog', fixture_set.cachedir))  # the cache exists from here on
        before, after, growths, kept_containers, kept_blocks = drive(call, args)
    finally:
        sys.stdout = saved
    # A reference taken or dropped per call moves a count by thousands here
    # (WINDOW_ROUNDS calls a window); the rest of the process may take or drop
    # one now and then (an interned key of a record freed late).
    moved = [(repr(o)[:60], b, a) for o, b, a in zip(watched(args), before, after)
             if abs(a - b) > STRAY_REFERENCES]
    assert not moved, (label, moved)
    assert kept_containers <= 2, (label, kept_containers)  # one-off caches, not one per call
    assert kept_blocks <= KEPT_BLOCKS_BOUND, (label, kept_blocks)
    median = sorted(growths)[WINDOWS // 2]
    assert SANITIZED or median <= LEAK_BYTES_PER_ROUND * WINDOW_ROUNDS, (label, growths)
