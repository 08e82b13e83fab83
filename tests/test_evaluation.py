"""One class evaluation, stage by stage and end to end, against the
plain-Python oracle: the same values bit for bit, the same dtypes and
result types, the same exceptions and the same warnings."""
import math
import sys
import traceback

import numpy as np
import pytest

import oracle
from conftest import PYTHON3, MODULE, ds, native_counts
from outcome import outcome, without_entry
from voc import VocSet

D = 'dog'
TWO = {'img2': [(D, (5, 0, 14, 9), 0), (D, (0, 0, 9, 4), 0)]}       # overlaps 1/3 and 0.5
TIE = {'img3': [(D, (0, 0, 9, 10), 0), (D, (0, -1, 9, 9), 0)]}      # 100/110 with both
MIXED = {
    'a': [(D, (0, 0, 9, 9), 0), ('cat', (0, 0, 9, 9), 0), (D, (20, 20, 29, 29), 1),
          ('cat', (5, 5, 9, 9), 0), (D, (40, 40, 49, 49), 0)],
    'b': [(D, (0, 0, 19, 19), 2), (D, (30, 30, 39, 39), 0)],
    'c': [('cat', (0, 0, 9, 9), 0)],
}

# id, images, listed names (None: all), class, detection lines, keyword arguments
CASES = [
    ('falling confidences', MIXED, None, D,
     ['a 0.3 0 0 9 9', 'a 0.9 40 40 49 49', 'b 0.5 30 30 39 39'], {}),
    ('ties', MIXED, None, D,
     ['a 0.5 0 0 9 9', 'c 0.5 0 0 9 9', 'a 0.5 40 40 49 49', 'b 0.7 0 0 9 9'], {}),
    ('inf first and nan last', MIXED, None, D,
     ['a nan 0 0 9 9', 'c 0.9 0 0 9 9', 'a inf 40 40 49 49', 'a -inf 0 0 9 9'], {}),
    ('crlf and trailing spaces', MIXED, None, D,
     ['a 0.3 0 0 9 9  \r', 'b 0.5 30 30 39 39\r'], {}),
    ('extra fields kept in the row', MIXED, None, D,
     ['a 0.3 0 0 9 9 7 7', 'b 0.5 30 30 39 39 1 1'], {}),
    ('number forms', MIXED, None, D, ['a 9e-1 0.0 +0 9. 9e0', 'b .5 30 30 39 39'], {}),
    ('blank line', MIXED, None, D, ['a 0.3 0 0 9 9', ''], {}),
    ('only blank lines', MIXED, None, D, ['', ''], {}),
    ('one field', MIXED, None, D, ['a'], {}),
    ('tabs', MIXED, None, D, ['a\t0.3\t0\t0\t9\t9'], {}),
    ('double space', MIXED, None, D, ['a 0.3  0 0 9 9'], {}),
    ('not a number', MIXED, None, D, ['a high 0 0 9 9'], {}),
    ('ragged rows', MIXED, None, D, ['a 0.3 0 0 9 9', 'b 0.5 30 30 39'], {}),
    ('short row with ground truth', MIXED, None, D, ['a 0.3 0 0 9', 'b 0.5 30 30 39'], {}),
    ('short row without ground truth', MIXED, None, D, ['c 0.3 0 0 9', 'c 0.5 30 30 39'], {}),
    ('empty file', MIXED, None, D, [], {}),
    ('empty file, 11-point', MIXED, None, D, [], {'use_07_metric': True}),
    ('class in no image', MIXED, None, 'bird', ['a 0.3 0 0 9 9'], {}),
    ('class in no image, 11-point', MIXED, None, 'bird', ['a 0.3 0 0 9 9'], {'use_07_metric': 1}),
    ('wrong letter case', MIXED, None, 'Dog', ['a 0.3 0 0 9 9'], {}),
    ('name listed twice', MIXED, ['a', 'b', 'a', 'c'], D, ['a 0.9 0 0 9 9', 'b 0.5 30 30 39 39'], {}),
    ('image outside the set', MIXED, ['a', 'b'], D, ['a 0.9 0 0 9 9', 'c 0.5 0 0 9 9'], {}),
    ('difficult best match, 1 and 2', MIXED, None, D,
     ['a 0.9 20 20 29 29', 'b 0.8 0 0 19 19', 'a 0.7 21 20 29 29', 'a 0.1 0 0 9 9'], {}),
    ('threshold equal is no match', TWO, None, D, ['img2 0.9 0 0 9 9'], {}),
    ('threshold just below', TWO, None, D, ['img2 0.9 0 0 9 9'], {'ovthresh': 0.49}),
    ('int threshold', TWO, None, D, ['img2 0.9 0 0 9 9'], {'ovthresh': 0}),
    ('tie goes to object 0, claimed', TIE, None, D, ['img3 0.9 0 0 9 10', 'img3 0.8 0 0 9 9'], {}),
    ('duplicates, third and fourth', MIXED, None, D,
     ['a 0.9 0 0 9 9', 'a 0.8 0 0 9 9', 'a 0.7 0 0 9 9', 'a 0.6 1 0 9 9', 'a 0.5 40 40 49 49'], {}),
    ('touching boxes', {'t': [(D, (9, 0, 18, 9), 0), (D, (10, 0, 19, 9), 0)]}, None, D,
     ['t 0.9 0 0 9 9'], {'ovthresh': 0.05}),
    ('single pixel', {'p': [(D, (3, 3, 3, 3), 0)]}, None, D, ['p 0.9 3 3 3 3'], {}),
    ('negative extent', {'n': [(D, (5, 5, 9, 9), 0)]}, None, D, ['n 0.9 5 5 3 9'], {'ovthresh': 0.0}),
    ('zero union', {'z': [(D, (5, 5, 4, 9), 0), (D, (5, 5, 9, 9), 0)]}, None, D,
     ['z 0.9 5 5 4 9'], {}),
    ('no ground truth in image', MIXED, None, D, ['c 0.9 0 0 9 9'], {'ovthresh': -1e300}),
    ('threshold below -inf, jmax unbound', MIXED, None, D, ['c 0.9 0 0 9 9'], {'ovthresh': None}),
    ('threshold below -inf, stale jmax', MIXED, None, D,
     ['a 0.9 0 0 9 9', 'c 0.5 0 0 9 9'], {'ovthresh': None}),
    ('11-point', MIXED, None, D,
     ['a 0.3 0 0 9 9', 'a 0.9 40 40 49 49', 'b 0.5 30 30 39 39', 'b 0.1 0 0 1 1'],
     {'use_07_metric': True}),
]


def make(tmp_path, images, listed, lines, classname):
    voc = VocSet(tmp_path, images, listed)
    voc.detections(classname, lines)
    return voc


def oracle_call(voc, classname, kwargs):
    with open(voc.imageset) as f:
        names = [x.strip() for x in f.readlines()]
    recs = dict((n, ds.parse_rec(voc.annopath.format(n))) for n in set(names))
    return oracle.evaluate(voc.detpath.format(classname), names, recs, classname, **kwargs)


@pytest.mark.parametrize('label, images, listed, classname, lines, kwargs', CASES,
                         ids=[c[0] for c in CASES])
def test_same_outcome_as_the_oracle(tmp_path, capsys, path, label, images, listed, classname,
                                    lines, kwargs):
    voc = make(tmp_path, images, listed, lines, classname)
    expected = outcome(oracle_call, voc, classname, kwargs)
    before = native_counts()
    got = outcome(voc.score, classname, **kwargs)
    assert without_entry(got) == without_entry(expected)
    # The cached second call gives the same outcome.
    assert outcome(voc.score, classname, **kwargs) == got
    after = native_counts()
    if path == 'reference':
        assert after == before
    elif expected[0][0] == 'ok' and not expected[1]:
        assert after['class_evaluation'] == before['class_evaluation'] + 2
        assert after['cache_read'] == before['cache_read'] + 1


def run(tmp_path, images, lines, classname=D, listed=None, **kwargs):
    return make(tmp_path, images, listed, lines, classname).score(classname, **kwargs)


def test_ranking_order_and_count(tmp_path):
    rec, prec, ap = run(tmp_path, MIXED, ['a 0.3 0 0 9 9', 'a 0.9 40 40 49 49', 'c 0.5 0 0 9 9'])
    # ranked: 0.9 (tp), 0.5 (fp: no dog in c), 0.3 (tp); npos = 3
    assert list(rec) == [1 / 3.0, 1 / 3.0, 2 / 3.0] and list(prec) == [1.0, 0.5, 2 / 3.0]


@pytest.mark.parametrize('kwargs, ap', [({}, 5 / 12.0), ({'use_07_metric': True}, None)])
def test_worked_curve_example(tmp_path, kwargs, ap):
    images = {'w': [(D, (0, 0, 9, 9), 0), (D, (20, 0, 29, 9), 0), (D, (40, 0, 49, 9), 0),
                    (D, (60, 0, 69, 9), 0), (D, (80, 0, 89, 9), 1)]}
    lines = ['w 0.9 0 0 9 9', 'w 0.8 100 100 109 109', 'w 0.7 20 0 29 9', 'w 0.6 80 0 89 9']
    rec, prec, got = run(tmp_path, images, lines, **kwargs)
    assert list(rec) == [0.25, 0.25, 0.5, 0.5]
    assert list(prec) == [1.0, 0.5, 2 / 3.0, 2 / 3.0]
    assert rec.dtype == prec.dtype == np.float64
    if ap is not None:
        assert got == 0.41666666666666663
    else:
        expected = 0.0
        for p in [1.0] * 3 + [2 / 3.0] * 3 + [0] * 5:
            expected = expected + p / 11.0
        assert got == expected


def test_threshold_examples(tmp_path):
    assert list(run(tmp_path / 'x', TWO, ['img2 0.9 0 0 9 9'])[1]) == [0.0]
    assert list(run(tmp_path / 'y', TWO, ['img2 0.9 0 0 9 9'], ovthresh=0.49)[1]) == [1.0]


def test_empty_detection_file_scores_zero(tmp_path):
    rec, prec, ap = run(tmp_path, MIXED, [])
    assert rec.dtype == prec.dtype == np.float64 and rec.shape == prec.shape == (0,)
    assert type(ap) is np.float64 and ap == 0.0
    rec, prec, ap = run(tmp_path, MIXED, [], use_07_metric=True)
    assert type(ap) is float and ap == 0.0


def test_no_positives_gives_nan_recall_with_a_warning(tmp_path):
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        rec, prec, ap = run(tmp_path, MIXED, ['a 0.3 0 0 9 9'], classname='bird')
    assert [w.category for w in caught] == [RuntimeWarning]
    assert math.isnan(rec[0]) and list(prec) == [0.0] and math.isnan(ap)


@pytest.mark.skipif(PYTHON3, reason='3.x refuses to order a float and None before jmax is read')
def test_unbound_jmax_message(tmp_path):
    with pytest.raises(UnboundLocalError) as e:
        run(tmp_path, MIXED, ['c 0.9 0 0 9 9'], ovthresh=None)
    assert str(e.value) == "local variable 'jmax' referenced before assignment"
    assert traceback.extract_tb(e.tb)[-1][2] == MODULE + '.detscore'


def test_rebound_voc_ap_is_called_with_three_positionals(tmp_path, module):
    calls = []

    def fake(*args, **kwargs):
        calls.append((len(args), kwargs))
        return 'AP'
    module.voc_ap = fake
    assert run(tmp_path, MIXED, ['a 0.3 0 0 9 9'])[2] == 'AP'
    assert calls == [(3, {})]


def test_detection_file_is_opened_after_the_ground_truth(tmp_path, module):
    voc = make(tmp_path, MIXED, None, [], D)
    import os
    os.remove(voc.detpath.format(D))
    module.parse_rec = lambda path: [{}]  # records without a name fail the class stage
    with pytest.raises(KeyError) as e:
        voc.score(D)
    assert e.value.args == ('name',)
    assert os.path.isfile(voc.cachefile)  # the cache was written before
