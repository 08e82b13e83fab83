"""Area ranges, caps on the detections kept per image, recall and the
twelve-number summary: the range edges case by case, the identity of the
'all'/no-cap view with the plain call, and the summary against a
plain-Python statement of the definitions."""
import math

import numpy as np
import pytest

from conftest import ds
from oracle import view_curve
from sample import SAMPLE_ANNOTATIONS, SAMPLE_DETECTIONS, SAMPLE_SET, scoring


CODE = {scoring.OUTCOME_TRUE_POSITIVE: 'T', scoring.OUTCOME_FALSE_POSITIVE: 'F',
        scoring.OUTCOME_IGNORED: 'i', scoring.OUTCOME_REMOVED: '-'}


def marks(objects, detections, area, cap=None, iou=0.5):
    """The outcome letters of one class 'c' in rank order, and its npos.
    objects: image -> [(box, difficult)]; detections: [(image, score, box)]."""
    records = dict((image, [{'name': 'c', 'difficult': d, 'bbox': list(b)} for b, d in objs])
                   for image, objs in objects.items())
    ids = sorted(objects)
    columns = ([d[0] for d in detections], np.array([d[1] for d in detections], dtype=float),
               np.array([d[2] for d in detections], dtype=float).reshape(-1, 4))
    report = scoring.score(records, ids, {'c': columns}, classes=['c'], iou=iou, areas=[area],
                           max_detections=cap, ties='file')
    return ''.join(CODE[o] for o in report.outcomes('c')), report.objects['c']


SIDE_32 = (0, 0, 31, 31)    # area exactly 32**2: small and medium
SIDE_96 = (0, 0, 95, 95)    # area exactly 96**2: medium and large
SIDE_10 = (0, 0, 9, 9)      # small
SIDE_200 = (0, 0, 199, 199)  # large
REVERSED = (9, 0, 0, 9)     # area (0 - 9 + 1) * 10 = -80: in no named range

CASES = [
    # (what, objects, detections, area, cap, expected marks, expected npos)
    ('32**2 object is small', {'a': [(SIDE_32, 0)]}, [('a', 0.9, SIDE_32)], 'small', None, 'T', 1),
    ('32**2 object is medium', {'a': [(SIDE_32, 0)]}, [('a', 0.9, SIDE_32)], 'medium', None, 'T', 1),
    ('32**2 object is not large', {'a': [(SIDE_32, 0)]}, [('a', 0.9, SIDE_32)], 'large', None, 'i', 0),
    ('96**2 object is medium', {'a': [(SIDE_96, 0)]}, [('a', 0.9, SIDE_96)], 'medium', None, 'T', 1),
    ('96**2 object is large', {'a': [(SIDE_96, 0)]}, [('a', 0.9, SIDE_96)], 'large', None, 'T', 1),
    ('reversed box: every area only', {'a': [(REVERSED, 0)]}, [('a', 0.9, REVERSED)], 'all', None, 'F', 1),
    ('reversed box: in no range', {'a': [(REVERSED, 0)]}, [('a', 0.9, REVERSED)], 'small', None, 'i', 0),
    ('difficult and out of range', {'a': [(SIDE_200, 1)]}, [('a', 0.9, SIDE_200)], 'small', None, 'i', 0),
    ('difficult in range', {'a': [(SIDE_200, 1)]}, [('a', 0.9, SIDE_200)], 'large', None, 'i', 0),
    ('above, on an out-of-range object', {'a': [(SIDE_200, 0)]}, [('a', 0.9, (0, 0, 189, 189))], 'small', None,
     'i', 0),
    ('below the threshold, own area in range', {'a': [(SIDE_200, 0)]}, [('a', 0.9, SIDE_10)], 'small', None, 'F', 0),
    ('below the threshold, own area out of range', {'a': [(SIDE_10, 0)]}, [('a', 0.9, SIDE_200)], 'small', None,
     'i', 1),
    ('no objects in the image, small detection', {'a': [], 'b': [(SIDE_10, 0)]}, [('a', 0.9, SIDE_10)], 'small',
     None, 'F', 1),
    ('no objects in the image, large detection', {'a': [], 'b': [(SIDE_10, 0)]}, [('a', 0.9, SIDE_200)], 'small',
     None, 'i', 1),
    ('second claim', {'a': [(SIDE_10, 0)]}, [('a', 0.9, SIDE_10), ('a', 0.8, SIDE_10)], 'all', None, 'TF', 1),
    # Equal scores rank in file order (ties='file'): the cap keeps the first two.
    ('cap between equal scores', {'a': [(SIDE_10, 0)]},
     [('a', 0.8, SIDE_200), ('a', 0.9, SIDE_10), ('a', 0.8, SIDE_10)], 'all', 2, 'TF-', 1),
    ('cap per image', {'a': [(SIDE_10, 0)], 'b': [(SIDE_10, 0)]},
     [('a', 0.9, SIDE_10), ('a', 0.8, SIDE_10), ('b', 0.7, SIDE_10)], 'all', 1, 'T-T', 2),
]


@pytest.mark.parametrize('what,objects,detections,area,cap,expected,npos', CASES, ids=[c[0] for c in CASES])
def test_range_edges_and_caps(what, objects, detections, area, cap, expected, npos):
    assert marks(objects, detections, area, cap) == (expected, npos)


def test_removed_detections_leave_the_curve():
    report = scoring.score({'a': [{'name': 'c', 'difficult': 0, 'bbox': [0, 0, 9, 9]}]}, ['a'],
                           {'c': (['a', 'a'], np.array([0.9, 0.8]), np.array([[50, 50, 60, 60], [0, 0, 9, 9]]))},
                           max_detections=[1, None])
    rec, prec = report.curve('c')
    assert list(rec) == [0.0] and report.recall['c'][0.5] == 0.0 and report.ap['c'][0.5] == 0.0
    full = report.at(max_detections=None)
    assert list(full.curve('c')[0]) == [0.0, 1.0] and full.recall['c'][0.5] == 1.0


def sample(**settings):
    if not settings.get('summary'):
        settings.setdefault('iou', '0.5:0.95')
    return scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, progress=None, threads=3, **settings)


def test_every_area_without_cap_is_the_plain_call_bit_for_bit():
    plain = sample()
    wide = sample(areas=['all', 'small', 'large'], max_detections=[None, 3])
    for c in plain.classes:
        assert wide.objects[c] == plain.objects[c]
        for t in plain.thresholds:
            assert np.float64(wide.ap[c][t]).tobytes() == np.float64(plain.ap[c][t]).tobytes()
            rec, prec = plain.curve(c, t)
            wide_rec, wide_prec = wide.curve(c, t)
            assert rec.tobytes() == wide_rec.tobytes() and prec.tobytes() == wide_prec.tobytes()
    assert wide.at('small', 3).objects != plain.objects  # the other views are not the first's


def sample_records():
    with open(SAMPLE_SET) as f:
        ids = [line.strip() for line in f]
    parse_rec = ds.parse_rec
    return ids, dict((i, parse_rec(SAMPLE_ANNOTATIONS.format(i))) for i in ids)


def sample_detections(c):
    with open(SAMPLE_DETECTIONS.format(c)) as f:
        rows = [line.split() for line in f]
    return [(r[0], float(r[1]), [float(v) for v in r[2:]]) for r in rows]


def mean(values):
    total = 0.0
    for v in values:
        total += v
    return total / len(values) if values else float('nan')


def oracle_means(report, ranges, area, cap):
    """Per threshold the oracle's mean AP and mean recall of one view, each
    class's objects and recall checked on the way."""
    ids, records = sample_records()
    view = report.at(area, cap)
    aps, recalls = [], []
    for t in report.thresholds:
        per_class_ap, per_class_recall = [], []
        for c in report.classes:
            npos, rec, prec, ap = view_curve(records, ids, sample_detections(c), c, t, ranges[area], cap)
            assert view.objects[c] == npos
            got_rec, got_prec = view.curve(c, t)
            assert got_rec.tobytes() == rec.tobytes() and got_prec.tobytes() == prec.tobytes()
            if npos:
                per_class_ap.append(ap)
                per_class_recall.append(rec[-1] if len(rec) else 0.0)
                assert view.recall[c][t] == per_class_recall[-1]
        aps.append(mean(per_class_ap))
        recalls.append(mean(per_class_recall))
    return aps, recalls


def test_views_follow_the_definitions():
    # The sample's objects are all medium or large: ranges of its own cut it.
    ranges = {'all': None, 'lower': (0.0, 12000.0), 'upper': (12000.0, float('inf'))}
    report = sample(areas=ranges, max_detections=[None, 1, 2], ties='file')
    for area in ranges:
        for cap in (None, 1, 2):
            aps, recalls = oracle_means(report, ranges, area, cap)
            view = report.at(area, cap)
            assert np.array([view.mean_ap[t] for t in report.thresholds]).tobytes() == np.array(aps).tobytes()
            assert np.array([view.mean_recall[t] for t in report.thresholds]).tobytes() == np.array(recalls).tobytes()
    assert 0 < report.at('lower').objects['person'] < report.objects['person']


def test_summary_is_the_twelve_means():
    report = sample(summary=True, ties='file')
    ranges = dict(scoring.AREA_RANGES)
    expected = dict(((area, cap), oracle_means(report, ranges, area, cap))
                    for area in ('all', 'small', 'medium', 'large') for cap in (1, 10, 100))
    at = dict((t, k) for k, t in enumerate(report.thresholds))
    figures = report.summary()
    assert np.array(figures).tobytes() == np.array([
        mean(expected['all', 100][0]), expected['all', 100][0][at[0.5]], expected['all', 100][0][at[0.75]],
        mean(expected['small', 100][0]), mean(expected['medium', 100][0]), mean(expected['large', 100][0]),
        mean(expected['all', 1][1]), mean(expected['all', 10][1]), mean(expected['all', 100][1]),
        mean(expected['small', 100][1]), mean(expected['medium', 100][1]), mean(expected['large', 100][1])]).tobytes()
    assert math.isnan(figures.AP_small)  # the sample has no small objects: not 0
    assert figures.AR_1 < figures.AR_10 <= figures.AR_100


@pytest.mark.parametrize('settings,message', [
    (dict(areas=['small', 'tiny']), "'tiny' is not one of"),
    (dict(areas={'x': (5, 1)}), 'lo must be at most hi'),
    (dict(areas={'x': 'big'}), 'two numbers'),
    (dict(max_detections=0), 'a positive int'),
    (dict(max_detections=[10, 10]), 'names a cap twice'),
    (dict(summary=True, iou=0.75), 'leave out iou'),
    (dict(summary=True, max_detections=5), 'leave out max_detections'),
])
def test_bad_view_settings(settings, message):
    with pytest.raises(scoring.ScoringError) as error:
        sample(**settings)
    assert message in str(error.value)


def test_summary_names_the_settings_it_lacks():
    with pytest.raises(ValueError) as error:
        sample(areas=['all', 'small']).summary()
    assert "area 'medium'" in str(error.value) and 'max_detections=100' in str(error.value)
    with pytest.raises(KeyError):
        sample().at('small')


def test_recall_is_not_defined_without_objects_that_count():
    report = scoring.score({'a': [{'name': 'c', 'difficult': 0, 'bbox': [0, 0, 9, 9]}]}, ['a'],
                           {'c': (['a'], np.array([0.9]), np.array([[0, 0, 9, 9]]))}, areas=['large', 'all'])
    assert report.objects['c'] == 0 and math.isnan(report.recall['c'][0.5]) and math.isnan(report.mean_recall[0.5])
    assert report.at('all').recall['c'][0.5] == 1.0
