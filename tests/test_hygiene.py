"""Reference counts and memory under many calls: every public function,
through its success and its error paths, on both paths, ten thousand
times each. Nothing may be leaked or released too often."""
import __builtin__
import gc
import os
import sys

import numpy as np
import pytest

from conftest import ds
from voc import VocSet

ROUNDS = 10000
WARM_UP = 500
RSS_BOUND_BYTES = 4 * 1024 * 1024  # growth allowed after warm-up, for allocator noise
# The address sanitizer keeps freed memory in quarantine: resident memory
# says nothing under it, so only the reference counts are checked there.
SANITIZED = os.environ.get('DETSCORE_SANITIZED') == '1'


def resident_bytes():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')


def watched(args):
    return list(args) + [None, True, False, __builtin__.range, __builtin__.open,
                         __builtin__.enumerate, __builtin__.sum]


def counts(objects):
    return [sys.getrefcount(o) for o in objects]


def drive(call, args):
    for _ in range(WARM_UP):
        run_once(call, args)
    gc.collect()
    objects = watched(args)
    before, rss = counts(objects), resident_bytes()
    for _ in range(ROUNDS):
        run_once(call, args)
    gc.collect()
    after, grown = counts(objects), resident_bytes() - rss
    del objects
    return before, after, grown


def run_once(call, args):
    try:
        call(*args)
    except Exception:
        sys.exc_clear()


@pytest.fixture(scope='module')
def fixture_set(tmp_path_factory):
    root = tmp_path_factory.mktemp('hygiene')
    voc = VocSet(root, {'a': [('dog', (0, 0, 9, 9), 0), ('dog', (20, 20, 29, 29), 1)],
                        'b': [('cat', (1, 1, 5, 5), 0)]})
    voc.detections('dog', ['a 0.9 0 0 9 9', 'b 0.5 1 1 5 5', 'a 0.4 20 20 29 29'])
    voc.detections('bad', ['a 0.9 x 0 9 9'])
    voc.write(os.path.join(voc.annotations, 'broken.xml'), '<annotation><object>')
    return voc


def cases(voc):
    rec, prec = np.array([0.25, 0.5, 0.5]), np.array([1.0, 0.5, 2 / 3.0])
    sink = open(os.devnull, 'w')
    return [
        ('parse_rec ok', ds.parse_rec, (voc.annopath.format('a'),)),
        ('parse_rec missing file', ds.parse_rec, (voc.annopath.format('none'),)),
        ('parse_rec not well formed', ds.parse_rec, (voc.annopath.format('broken'),)),
        ('parse_rec binding error', ds.parse_rec, ()),
        ('voc_ap area', ds.voc_ap, (rec, prec)),
        ('voc_ap 11-point', ds.voc_ap, (rec, prec, True)),
        ('voc_ap bad input', ds.voc_ap, (rec, 'x')),
        ('detscore ok', ds.detscore, (voc.detpath, voc.annopath, voc.imageset, 'dog', voc.cachedir)),
        ('detscore bad line', ds.detscore, (voc.detpath, voc.annopath, voc.imageset, 'bad', voc.cachedir)),
        ('detscore missing detections', ds.detscore,
         (voc.detpath, voc.annopath, voc.imageset, 'nothing', voc.cachedir)),
        ('detscore unbound jmax', ds.detscore,
         (voc.detpath, voc.annopath, voc.imageset, 'dog', voc.cachedir, None)),
    ], sink


@pytest.mark.parametrize('index', range(11))
def test_no_reference_or_memory_leaks(path, fixture_set, index):
    table, sink = cases(fixture_set)
    label, call, args = table[index]
    saved = sys.stdout
    sys.stdout = sink
    try:
        run_once(ds.detscore, (fixture_set.detpath, fixture_set.annopath, fixture_set.imageset,
                               'dog', fixture_set.cachedir))  # the cache exists from here on
        before, after, grown = drive(call, args)
    finally:
        sys.stdout = saved
    assert before == after, label
    assert SANITIZED or grown < RSS_BOUND_BYTES, (label, grown)
