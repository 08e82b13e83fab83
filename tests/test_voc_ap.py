"""Average precision by both methods: values to the last bit, and types."""
import functools
import operator

import numpy as np
import pytest

from conftest import NATIVE_AP, Transparent, ds, native_counts
from outcome import outcome

A = np.array
CASES = [
    # rec, prec, 11-point, area
    (A([]), A([]), 0.0, 0.0),
    (A([0.3]), A([1.0]), 3 / 11.0, 0.3),
    (A([0.6]), A([1.0]), None, 0.6),
    (A([0.5, 1.0]), A([0.5, 1.0]), 1.0000000000000002, 1.0),
    (A([0.25, 0.25, 0.5, 0.5]), A([1.0, 0.5, 2 / 3.0, 2 / 3.0]), None, 0.41666666666666663),
]


def eleven_point_reference(rec, prec):
    ap = 0.0
    for k in range(11):
        t = 0.0 + k * 0.1
        p = prec[rec >= t].max() if (rec >= t).any() else 0
        ap = ap + p / 11.0
    return ap


@pytest.mark.parametrize('rec, prec, eleven, area', CASES)
def test_values(path, rec, prec, eleven, area):
    got = ds.voc_ap(rec, prec, True)
    expected = eleven if eleven is not None else eleven_point_reference(rec, prec)
    assert got == expected
    assert ds.voc_ap(rec, prec) == area


def test_threshold_points_are_k_times_a_tenth():
    # 0.3, 0.6 and 0.7 fall one unit short of the 4th, 7th and 8th thresholds.
    for recall, reached in [(0.3, 3), (0.6, 6), (0.7, 7), (0.30000000000000004, 4)]:
        # One addition after another, as the 11-point loop adds (3.12's sum()
        # compensates its rounding, so it is not that).
        assert ds.voc_ap(A([recall]), A([1.0]), True) == functools.reduce(operator.add, [1.0 / 11.0] * reached, 0.0)


def test_dip_covered_by_envelope_gives_five_elevenths():
    rec, prec = CASES[4][:2]
    terms = [1.0] * 3 + [2 / 3.0] * 3 + [0] * 5
    ap = 0.0
    for p in terms:
        ap = ap + p / 11.0
    assert ds.voc_ap(rec, prec, 1) == ap


def test_result_types(path):
    empty = A([])
    assert type(ds.voc_ap(empty, empty, True)) is float
    assert type(ds.voc_ap(empty, empty)) is np.float64
    assert type(ds.voc_ap(A([0.5]), A([1.0]), True)) is np.float64
    assert type(ds.voc_ap(A([0.5]), A([1.0]))) is np.float64


@pytest.mark.parametrize('flag, eleven', [
    (1, True), ('yes', True), (True, True), (0, False), ('', False), (None, False)])
def test_method_choice_by_truth_value(flag, eleven):
    rec, prec = A([0.3]), A([1.0])
    assert ds.voc_ap(rec, prec, flag) == (3 / 11.0 if eleven else 0.3)


def test_truth_test_failure_propagates():
    class Bad(object):
        def __nonzero__(self):
            raise RuntimeError('no truth')
        __bool__ = __nonzero__
    with pytest.raises(RuntimeError):
        ds.voc_ap(A([0.3]), A([1.0]), Bad())


def test_nan_and_falling_recall(path):
    assert np.isnan(ds.voc_ap(A([np.nan]), A([1.0])))
    assert ds.voc_ap(A([np.nan]), A([1.0]), True) == 0.0
    assert ds.voc_ap(A([0.5, 0.25]), A([1.0, 1.0])) == 0.5 + (0.25 - 0.5) * 1.0 + 0.0


def test_inputs_are_not_modified():
    rec, prec = A([0.25, 0.5]), A([0.5, 1.0])
    ds.voc_ap(rec, prec)
    assert list(prec) == [0.5, 1.0] and list(rec) == [0.25, 0.5]


def curves(seed):
    rng = np.random.RandomState(seed)
    for n in [1, 2, 7, 8, 9, 127, 128, 129, 1000, 8191, 8193, 20000, 200000]:
        hits = rng.rand(n) < rng.rand()
        tp = np.cumsum(hits).astype(np.float64)
        fp = np.cumsum(~hits).astype(np.float64)
        npos = float(max(1, int(tp[-1] / max(rng.rand(), 0.1))))
        yield tp / npos, tp / np.maximum(tp + fp, np.finfo(np.float64).eps)
    yield rng.rand(500), rng.rand(500) * 1e300            # the sum overflows
    yield rng.rand(300) * 3 - 1, rng.rand(300)            # falling and negative recall
    yield np.array([0.5, np.inf]), np.array([1.0, 1.0])
    yield np.array([0.1, 0.2]), np.array([0.5, np.nan])
    yield np.arange(10.0)[::2] / 10, np.ones(5)           # not contiguous
    yield np.array([0.5, 1.0], dtype=np.float32), np.array([1.0, 1.0], dtype=np.float32)
    yield np.array([0.5, 1.0]), np.array([1.0])           # lengths differ


@pytest.mark.parametrize('flag', [False, True])
def test_native_and_reference_agree(module, flag):
    import numpy
    native = [outcome(ds.voc_ap, r, p, flag) for r, p in curves(7)]
    module.np = Transparent(numpy)
    reference = [outcome(ds.voc_ap, r, p, flag) for r, p in curves(7)]
    assert native == reference


def test_native_path_is_taken_for_plain_vectors():
    before = native_counts()['voc_ap']
    ds.voc_ap(np.array([0.5, 1.0]), np.array([1.0, 1.0]))
    ds.voc_ap(np.array([0.5, 1.0]), np.array([1.0, 1.0]), True)
    ds.voc_ap(np.array([0.5, np.nan]), np.array([1.0, 1.0]))  # not finite: reference
    assert native_counts()['voc_ap'] == before + (2 if NATIVE_AP else 0)


def test_changed_numpy_settings_take_the_reference_path():
    before = native_counts()['voc_ap']
    with np.errstate(under='raise'):
        assert ds.voc_ap(np.array([0.5]), np.array([1.0])) == 0.5
    old = np.getbufsize()
    np.setbufsize(16384)
    try:
        ds.voc_ap(np.array([0.5]), np.array([1.0]))
    finally:
        np.setbufsize(old)
    assert native_counts()['voc_ap'] == before


def test_truth_test_runs_before_the_checks(module):
    import numpy

    class Rebinds(object):
        def __nonzero__(self):
            module.np = Transparent(numpy)  # caller code, run by the truth test
            return False
        __bool__ = __nonzero__
    before = native_counts()['voc_ap']
    assert ds.voc_ap(np.array([0.5]), np.array([1.0]), Rebinds()) == 0.5
    assert native_counts()['voc_ap'] == before
