"""After the number: operating points and calibration, on a hand-made case
whose figures are worked out by hand (and under both protocols' reports)."""
import numpy as np
import pytest

from sample import scoring

score = scoring.score

# Image a: a counted dog and a difficult one; image b: a counted dog.
RECORDS = {'a': [{'name': 'dog', 'difficult': 0, 'bbox': [0, 0, 9, 9]},
                 {'name': 'dog', 'difficult': 1, 'bbox': [20, 20, 29, 29]}],
           'b': [{'name': 'dog', 'difficult': 0, 'bbox': [0, 0, 9, 9]}]}
# 0.9 finds a's dog, 0.8 is far from everything, 0.8 claims the difficult
# dog (ignored), 0.5 is a's duplicate, 0.3 finds b's dog.
DETECTIONS = {'dog': (['a', 'a', 'a', 'a', 'b'], np.array([0.9, 0.8, 0.8, 0.5, 0.3]),
                      np.array([[0, 0, 9, 9], [50, 50, 59, 59], [20, 20, 29, 29], [0, 0, 9, 9], [0, 0, 9, 9]],
                               dtype=float))}


@pytest.fixture(scope='module')
def report():
    return score(RECORDS, ['a', 'b'], DETECTIONS, ties='file')


def test_operating_points_at_each_confidence_and_the_best_f1(report):
    points = report.operating_point('dog', 0.5, confidence=0.6)
    assert list(points.confidences) == [0.9, 0.8, 0.5, 0.3]
    assert list(points.precision) == pytest.approx([1.0, 0.5, 1 / 3, 0.5])   # the ignored one counts in neither
    assert list(points.recall) == pytest.approx([0.5, 0.5, 0.5, 1.0])
    assert list(points.f1) == pytest.approx([2 / 3, 0.5, 0.4, 2 / 3])
    assert points.best.confidence == 0.9 and points.best.f1 == pytest.approx(2 / 3)  # ties: the highest confidence
    assert tuple(points.at) == pytest.approx((0.6, 0.5, 0.5, 0.5))               # at 0.6: those at 0.8 and above
    above = report.operating_point('dog', 0.5, confidence=0.95).at
    assert tuple(above) == (0.95, 0.0, 0.0, 0.0)
    mean = report.mean_f1(0.5)
    assert len(mean.confidences) == 1001 and mean.best == (0.9, pytest.approx(2 / 3))


def test_calibration_bins_ece_and_mce(report):
    found = report.calibration(0.5, bins=2)
    low, high = found.classes['dog']['bins']
    assert (low.count, low.mean_confidence, low.correct) == (1, 0.3, 1.0)
    assert high.count == 3 and high.mean_confidence == pytest.approx(2.2 / 3) and high.correct == pytest.approx(1 / 3)
    assert found.pooled['ece'] == pytest.approx((0.7 + 3 * (2.2 / 3 - 1 / 3)) / 4)
    assert found.pooled['mce'] == pytest.approx(0.7)


def test_calibration_refuses_confidences_that_are_not_probabilities():
    odd = dict(DETECTIONS)
    odd['dog'] = (odd['dog'][0], odd['dog'][1] * 10, odd['dog'][2])
    with pytest.raises(scoring.ScoringError) as raised:
        score(RECORDS, ['a', 'b'], odd).calibration(0.5)
    assert 'dog has confidences outside [0, 1]' in str(raised.value)


def test_the_analyses_read_a_coco_protocol_report_too():
    gt = {'images': [{'id': 1}], 'categories': [{'id': 1, 'name': 'dog'}],
          'annotations': [{'id': 1, 'image_id': 1, 'category_id': 1, 'bbox': [0, 0, 10, 10], 'area': 100}]}
    dt = [{'image_id': 1, 'category_id': 1, 'bbox': [0, 0, 10, 10], 'score': 0.7},
          {'image_id': 1, 'category_id': 1, 'bbox': [50, 50, 10, 10], 'score': 0.9}]
    points = score(coco=gt, results=dt).operating_point('dog', 0.5)
    assert list(points.confidences) == [0.9, 0.7] and points.best.confidence == 0.7
