"""The bootstrap over images: a sample's weights equal, bit for bit, the
images written that many times; the same seed gives the same interval on
any thread count; compare() of a report with itself is exactly 0."""

import numpy as np
import pytest

from conftest import ds
from sample import SAMPLE_ANNOTATIONS, SAMPLE_DETECTIONS, SAMPLE_SET, scoring
if ds.__name__ == 'detscore':
    from detscore.scoring.bootstrap import sample_aps
else:
    from datasets.scoring.bootstrap import sample_aps

CLASSES = ['bicycle', 'car', 'cat', 'dog', 'person']


def sample_data():
    with open(SAMPLE_SET) as f:
        ids = [line.strip() for line in f]
    records = dict((i, ds.parse_rec(SAMPLE_ANNOTATIONS.format(i))) for i in ids)
    lines = {}
    for c in CLASSES:
        with open(SAMPLE_DETECTIONS.format(c)) as f:
            lines[c] = [(l.split()[0], float(l.split()[1]), [float(v) for v in l.split()[2:]]) for l in f]
    return ids, records, lines


def scored(ids, records, lines, metric, points=None):
    detections = dict((c, ([d[0] for d in lines[c]], np.array([d[1] for d in lines[c]]),
                           np.array([d[2] for d in lines[c]]).reshape(-1, 4))) for c in CLASSES)
    return scoring.score(records, ids, detections, classes=CLASSES, iou='0.5:0.95', metric=metric, ties='file',
                         recall_points=points)


def written_out(ids, records, lines, weights):
    """The data set with image i written weights[i] times: renamed copies,
    each copy's detection lines right after the original's."""
    copies = dict((i, ['%s#%d' % (i, j) for j in range(k)]) for i, k in zip(ids, weights))
    new_ids = [name for i in ids for name in copies[i]]
    new_records = dict((name, records[i]) for i in ids for name in copies[i])
    new_lines = dict((c, [(name, score, box) for image, score, box in lines[c] for name in copies[image]])
                     for c in CLASSES)
    return new_ids, new_records, new_lines


@pytest.mark.parametrize('metric, points', [('area', None), ('11point', None), ('101point', None),
                                            ('101point', [0.0, 0.3, 0.55, 1.0])])
def test_weights_are_the_images_written_that_often(metric, points):
    ids, records, lines = sample_data()
    report = scored(ids, records, lines, metric, points)
    rng = np.random.RandomState(4)
    for _ in range(3):
        weights = rng.randint(0, 4, size=len(ids))
        got = sample_aps(report, 1, 0, weights=weights[None, :])[0]
        expected = scored(*(written_out(ids, records, lines, weights) + (metric, points)))
        for k, c in enumerate(CLASSES):
            for j, t in enumerate(report.thresholds):
                assert np.float64(got[k, j]).tobytes() == np.float64(expected.ap[c][t]).tobytes(), (c, t, metric)


def test_the_seed_decides_the_interval_on_any_thread_count():
    report = scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, iou='0.5,0.75', progress=None)
    one = report.interval(samples=200, seed=3, threads=1)
    seven = report.interval(samples=200, seed=3, threads=7)
    other = report.interval(samples=200, seed=4, threads=7)
    assert one.ap == seven.ap and one.mean_ap == seven.mean_ap
    assert other.mean_ap != one.mean_ap
    lo, hi = one.mean_ap[0.5]
    assert 0 < lo < report.mean_ap[0.5] < hi < 1


def test_compare_with_itself_and_with_other_settings():
    a = scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, iou='0.5,0.75', progress=None)
    same = scoring.compare(a, a, samples=100)
    for c in a.classes:
        for t in a.thresholds:
            assert same.difference[c][t] == 0.0 and same.interval[c][t] == (0.0, 0.0) and same.p[c][t] == 1.0
    assert same.mean_p[0.5] == 1.0 and '*' not in same.table()
    other = scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, iou='0.5', progress=None)
    with pytest.raises(scoring.ScoringError) as error:
        scoring.compare(a, other)
    assert 'differ in thresholds' in str(error.value)
    points = [scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, metric='101point', recall_points=p,
                            progress=None) for p in (None, [0.0, 0.5, 1.0])]
    with pytest.raises(scoring.ScoringError, match='differ in recall_points'):
        scoring.compare(*points)
    with pytest.raises(scoring.ScoringError):
        a.interval(samples=0)


def test_an_interval_is_of_its_report_after_its_detection_files_are_ranked_again():
    """A later call ranks the kept detection files again (under the other
    ties rule, say): an earlier report's interval is still of its own
    ranking, which the report holds."""
    def bounds(interval):
        return [(c, dict(interval.ap[c])) for c in CLASSES], dict(interval.mean_ap)
    first = scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, classes=CLASSES, progress=None)
    expected = bounds(first.interval(samples=50, seed=3))
    kept = [d for _, d in scoring.detections._last_detections.values()]
    assert len(kept) == len(CLASSES)
    for d in kept:
        d.order = d.order[::-1].copy()  # as a ranking of a later call replaces it
    assert bounds(first.interval(samples=50, seed=3)) == expected


def test_an_interval_reads_as_a_table():
    report = scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, ties='file', progress=None)
    interval = report.interval(samples=50, seed=3)
    lo, hi = interval.mean_ap[0.5]
    assert repr(interval) == '<Interval: 95%%, 50 samples, seed 3; mean AP@0.5 [%.4f, %.4f]>' % (lo, hi)
    lines = str(interval).splitlines()
    assert interval.table() == str(interval) and lines[0] == 'bootstrap over images: 50 samples, seed 3'
    assert lines[-1].split()[:2] == ['mean', '%.4f' % report.mean_ap[0.5]]
    assert len(lines) == len(report.classes) + 3  # the line above, the heads and the mean


def test_a_sample_of_every_image_once_gives_the_reports_aps_in_each_area():
    """The bootstrap's objects per image follow the matching's rule of which
    objects count under an area range."""
    report = scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, iou='0.5:0.95', ties='file',
                           areas={'all': None, 'mid': (32 ** 2, 96 ** 2), 'big': (96 ** 2, 1e10)}, progress=None)
    for area in ('all', 'mid', 'big'):
        view = report.at(area=area)
        aps = sample_aps(view, 1, 0, weights=np.ones((1, len(view.image_ids)), dtype=np.int32))
        for k, c in enumerate(view.classes):
            got = aps[0, k, :].tobytes()
            assert got == np.array([view.ap[c][t] for t in view.thresholds]).tobytes(), (area, c)
