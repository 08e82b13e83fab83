"""Each false positive's type (the first that applies), what each type
costs (dAP), and the objects missed: hand-made cases, each tie between two
types, and a dAP worked out by hand."""
import numpy as np
import pytest

from sample import scoring

BOX = (0, 0, 9, 9)            # area 100
OTHER = (20, 20, 29, 29)      # another class's object, far from BOX
FAR = (60, 60, 69, 69)        # overlaps nothing
IOU_04 = (0, 0, 9, 3)         # IoU 0.4 with BOX (40 / 100)
IOU_05 = (0, 0, 9, 4)         # IoU exactly 0.5 with BOX: not above 0.5
IOU_01 = (0, 0, 9, 0)         # IoU exactly 0.1 with BOX: not above the background threshold
OTHER_04 = (20, 20, 29, 23)   # IoU 0.4 with OTHER


def types_of(objects, detections, iou=0.5):
    """The type of each of class c's detections, in rank order ('-' for
    none). objects: [(class, box, difficult)] in one image; detections:
    [(score, box)] of class c there."""
    records = {'a': [{'name': n, 'difficult': d, 'bbox': list(b)} for n, b, d in objects]}
    columns = (['a'] * len(detections), np.array([s for s, _ in detections]),
               np.array([b for _, b in detections], dtype=float).reshape(-1, 4))
    report = scoring.score(records, ['a'], {'c': columns}, classes=['c'], iou=iou, diagnose=True, ties='file')
    names = dict((k + 1, n) for k, n in enumerate(scoring.ERROR_TYPES))
    return [names.get(int(v), '-') for v in report.false_positive_types('c')]


CASES = [
    ('duplicate', [('c', BOX, 0)], [(0.9, BOX), (0.8, BOX)], ['-', 'duplicate']),
    ('classification', [('c', BOX, 0), ('o', OTHER, 0)], [(0.9, OTHER)], ['classification']),
    ('localisation', [('c', BOX, 0)], [(0.9, IOU_04)], ['localisation']),
    ('localisation at exactly the threshold', [('c', BOX, 0)], [(0.9, IOU_05)], ['localisation']),
    ('both', [('c', FAR, 0), ('o', OTHER, 0)], [(0.9, OTHER_04)], ['both']),
    ('background', [('c', BOX, 0), ('o', OTHER, 0)], [(0.9, FAR)], ['background']),
    ('background at exactly the background threshold', [('c', BOX, 0)], [(0.9, IOU_01)], ['background']),
    # ties between types: the first that applies
    ('duplicate before classification', [('c', BOX, 0), ('o', BOX, 0)], [(0.9, BOX), (0.8, BOX)],
     ['-', 'duplicate']),
    ('classification before localisation', [('c', IOU_04, 0), ('o', BOX, 0)], [(0.9, BOX)],
     ['classification']),
    ('localisation before both', [('c', BOX, 0), ('o', BOX, 0)], [(0.9, IOU_04)], ['localisation']),
    # a difficult object of another class does not count: not a confusion
    ('a difficult other object above the threshold', [('c', FAR, 0), ('o', OTHER, 1)], [(0.9, OTHER)],
     ['background']),
    ('a difficult own object is ignored, not typed', [('c', BOX, 1), ('c', FAR, 0)], [(0.9, BOX)], ['-']),
]


@pytest.mark.parametrize('what,objects,detections,expected', CASES, ids=[c[0] for c in CASES])
def test_each_false_positive_gets_the_first_type_that_applies(what, objects, detections, expected):
    assert types_of(objects, detections) == expected


def test_dap_counts_and_missed_worked_by_hand():
    records = {'a': [{'name': 'c', 'difficult': 0, 'bbox': list(BOX)}],
               'b': [{'name': 'c', 'difficult': 0, 'bbox': list(BOX)}, {'name': 'c', 'difficult': 0, 'bbox': list(FAR)}]}
    # ranked: a TP, a background false positive, b TP; FAR in b is never claimed
    columns = (['a', 'a', 'b'], np.array([0.9, 0.8, 0.7]), np.array([BOX, (30, 30, 39, 39), BOX], dtype=float))
    report = scoring.score(records, ['a', 'b'], {'c': columns}, diagnose=True)
    # npos 3: rec 1/3, 1/3, 2/3; prec 1, 1/2, 2/3: AP = 1/3 * 1 + 1/3 * 2/3
    assert report.ap['c'][0.5] == 1.0 / 3 * 1.0 + (2.0 / 3 - 1.0 / 3) * (2.0 / 3)
    errors = report.false_positives['c'][0.5]
    # without the false positive: prec 1, 1: AP = 1/3 + 1/3
    assert errors['background'] == (1, 1, (1.0 / 3 + (2.0 / 3 - 1.0 / 3)) - report.ap['c'][0.5])
    for name in ('duplicate', 'classification', 'localisation', 'both'):
        assert errors[name] == (0, 0, 0.0)
    assert report.missed['c'][0.5] == {'all': 1}
    assert report.mean_false_positives[0.5]['background'].count == 1.0
    # one object: the false positive ranked second is not among the first npos
    one = scoring.score({'a': records['a']}, ['a'], {'c': (['a', 'a'], np.array([0.9, 0.8]),
                                                          np.array([BOX, FAR], dtype=float))}, diagnose=True)
    assert one.false_positives['c'][0.5]['background'][:2] == (1, 0)


def test_diagnosis_leaves_the_figures_and_needs_its_flag():
    records = {'a': [{'name': 'c', 'difficult': 0, 'bbox': list(BOX)}]}
    columns = (['a', 'a'], np.array([0.9, 0.8]), np.array([FAR, BOX], dtype=float))
    plain = scoring.score(records, ['a'], {'c': columns}, iou='0.5:0.95')
    diagnosed = scoring.score(records, ['a'], {'c': columns}, iou='0.5:0.95', diagnose=True, background=0.2)
    assert plain.ap == diagnosed.ap and plain.false_positives == {}
    with pytest.raises(ValueError):
        plain.false_positive_types('c')
    with pytest.raises(scoring.ScoringError):
        scoring.score(records, ['a'], {'c': columns}, diagnose=True, background=1.5)
