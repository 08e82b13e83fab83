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


def coco_set(rng, copies=None):
    """A COCO ground truth and results of 12 images and 3 categories, with
    crowd regions and objects of every area range; every score distinct.
    With `copies` (per image), image i written copies[i] times: ids 10 i + j,
    so that each copy comes right after the one before it."""
    copies = [1] * 12 if copies is None else copies
    size = lambda: float(rng.choice([4, 20, 40, 120]))  # noqa: E731  small, medium and large
    objects, found = [], []
    for i in range(12):
        for _ in range(rng.randint(0, 4)):
            w, h = size(), size()
            objects.append((i, int(rng.randint(1, 3)), [float(rng.randint(0, 60)), float(rng.randint(0, 60)), w, h],
                            int(rng.rand() < 0.2)))
    for n, (i, c, box, crowd) in enumerate(objects):
        for _ in range(rng.randint(0, 3)):  # near the object, of either category
            moved = [box[0] + rng.randint(-3, 4), box[1] + rng.randint(-3, 4), box[2], box[3]]
            found.append((i, int(rng.randint(1, 3)), moved))
    for i in range(12):
        found.append((i, 1, [float(rng.randint(0, 90)), 5.0, 30.0, 30.0]))  # background
    scores = list(rng.permutation(len(found)) / float(len(found)) + 0.001)
    # Category 3: many objects, of which one is found, ranked first, then a
    # false positive: the precision there is 1 / (1 + eps), not 1, and with
    # so few recall points reached that last bit stays in the AP.
    objects += [(i, 3, [300.0 + 60 * k, 300.0, 50.0, 50.0], 0) for i in range(12) for k in range(3)]
    found += [(0, 3, [300.0, 300.0, 50.0, 50.0]), (0, 3, [200.0, 200.0, 50.0, 50.0])]
    scores += [1.5, 1.4]
    gt = {'images': [{'id': 10 * i + j} for i in range(12) for j in range(copies[i])],
          'categories': [{'id': 1, 'name': 'a'}, {'id': 2, 'name': 'b'}, {'id': 3, 'name': 'c'}],
          'annotations': [{'id': len(objects) * j + n + 1, 'image_id': 10 * i + j, 'category_id': c, 'bbox': box,
                           'area': box[2] * box[3], 'iscrowd': crowd}
                          for n, (i, c, box, crowd) in enumerate(objects) for j in range(copies[i])]}
    dt = [{'image_id': 10 * i + j, 'category_id': c, 'bbox': box, 'score': float(s)}
          for (i, c, box), s in zip(found, scores) for j in range(copies[i])]
    return gt, dt


@pytest.mark.parametrize('view', [('all', 100), ('small', 10), ('large', 1)])
def test_coco_weights_are_the_images_written_that_often(view):
    """Under the COCO protocol too, at every view: its precision (tp over
    tp + fp + eps) sampled at its recall points, and its -1 as NaN."""
    rng = np.random.RandomState(8)
    gt, dt = coco_set(np.random.RandomState(1))
    report = scoring.score(coco=gt, results=dt).at(*view)
    for _ in range(3):
        weights = rng.randint(0, 4, size=12)
        got = sample_aps(report, 1, 0, weights=weights[None, :])[0]
        expected = scoring.score(coco=coco_set(np.random.RandomState(1), list(weights))[0],
                                 results=coco_set(np.random.RandomState(1), list(weights))[1]).at(*view)
        for k, c in enumerate(report.classes):
            for j, t in enumerate(report.thresholds):
                assert np.float64(got[k, j]).tobytes() == np.float64(expected.ap[c][t]).tobytes(), (c, t, weights)


def test_coco_intervals_and_comparisons():
    gt, dt = coco_set(np.random.RandomState(1))
    report = scoring.score(coco=gt, results=dt)
    interval = report.interval(samples=100, seed=2)
    lo, hi = interval.mean_ap[0.5]
    assert lo <= report.mean_ap[0.5] <= hi and 'AP@0.9 [' in interval.table()  # the threshold as a decimal
    same = scoring.compare(report, report, samples=50)
    assert same.mean_difference[0.5] == 0.0 and same.mean_interval[0.5] == (0.0, 0.0)
    fewer = scoring.score(coco=gt, results=dt[: len(dt) // 2])
    assert scoring.compare(report, fewer, samples=50).mean_difference[0.5] == report.mean_ap[0.5] - fewer.mean_ap[0.5]
    last = gt['images'][-1]['id']
    other = [scoring.score(coco=gt, results=dt, recall_points=np.linspace(0, 1, 11)),
             scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, iou='0.5:0.95', progress=None),
             scoring.score(coco=dict(gt, images=gt['images'][:-1],
                                     annotations=[o for o in gt['annotations'] if o['image_id'] != last]),
                           results=[d for d in dt if d['image_id'] != last])]
    for b, differs in zip(other, ['recall points', 'protocol', 'image list']):
        with pytest.raises(scoring.ScoringError, match='differ in .*' + differs):
            scoring.compare(report, b)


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
