"""After the number: operating points and calibration, on a hand-made case
whose figures are worked out by hand (and under both protocols' reports)."""
from __future__ import division

import functools
import json
import operator

import numpy as np
import pytest

from sample import SAMPLE_ANNOTATIONS, SAMPLE_DETECTIONS, SAMPLE_SET, scoring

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


def test_the_classes_taken_together_keep_each_classs_own_points():
    # cat's last confidence equals dog's first, and cat's best F1 is at its
    # last: one pass over both classes must not run them together.
    records = {'a': [{'name': 'cat', 'difficult': 0, 'bbox': [0, 0, 9, 9]},
                     {'name': 'dog', 'difficult': 0, 'bbox': [30, 30, 39, 39]}],
               'b': [{'name': 'dog', 'difficult': 0, 'bbox': [0, 0, 9, 9]}]}
    boxes = np.array([[50, 50, 59, 59], [0, 0, 9, 9]], dtype=float)
    detections = {'cat': (['b', 'a'], np.array([0.9, 0.6]), boxes),
                  'dog': (['a', 'b'], np.array([0.6, 0.4]), np.array([[30, 30, 39, 39], [0, 0, 9, 9]], dtype=float))}
    found = score(records, ['a', 'b'], detections, classes=['cat', 'dog'], ties='file')
    own = dict((c, found.operating_point(c, 0.5).best.confidence) for c in found.classes)
    assert own == {'cat': 0.6, 'dog': 0.4}
    assert dict(found.confusion(0.5).confidence) == own
    grid = found.mean_f1(0.5)
    at = lambda g: grid.f1[int(round(g * 1000))]
    assert (at(0.6), at(0.4)) == (pytest.approx((2 / 3 + 2 / 3) / 2), pytest.approx((2 / 3 + 1.0) / 2))


def test_calibration_bins_ece_and_mce(report):
    found = report.calibration(0.5, bins=2)
    low, high = found.classes['dog']['bins']
    assert (low.count, low.mean_confidence, low.correct) == (1, 0.3, 1.0)
    assert high.count == 3 and high.mean_confidence == pytest.approx(2.2 / 3) and high.correct == pytest.approx(1 / 3)
    assert found.pooled['ece'] == pytest.approx((0.7 + 3 * (2.2 / 3 - 1 / 3)) / 4)
    assert found.pooled['mce'] == pytest.approx(0.7)


def test_calibration_refuses_confidences_that_are_not_probabilities():
    # Another class's probabilities ranked before dog's first one: the message names dog.
    odd = {'cat': (['a', 'b'], np.array([0.9, 0.2]), np.array([[0, 0, 9, 9], [0, 0, 9, 9]], dtype=float))}
    odd['dog'] = (DETECTIONS['dog'][0], DETECTIONS['dog'][1] * 10, DETECTIONS['dog'][2])
    with pytest.raises(scoring.ScoringError) as raised:
        score(RECORDS, ['a', 'b'], odd, classes=['cat', 'dog']).calibration(0.5)
    assert 'dog has confidences outside [0, 1] (9.0)' in str(raised.value)


def test_the_analyses_read_a_coco_protocol_report_too():
    gt = {'images': [{'id': 1}], 'categories': [{'id': 1, 'name': 'dog'}],
          'annotations': [{'id': 1, 'image_id': 1, 'category_id': 1, 'bbox': [0, 0, 10, 10], 'area': 100}]}
    dt = [{'image_id': 1, 'category_id': 1, 'bbox': [0, 0, 10, 10], 'score': 0.7},
          {'image_id': 1, 'category_id': 1, 'bbox': [50, 50, 10, 10], 'score': 0.9}]
    report = score(coco=gt, results=dt)
    points = report.operating_point('dog', 0.5)
    assert list(points.confidences) == [0.9, 0.7] and points.best.confidence == 0.7


def coco_files(images, objects, found):
    """COCO files of dogs (category 1) and cats (2): objects (image, category,
    box, crowd) and detections (image, category, box, score)."""
    gt = {'images': [{'id': i} for i in images], 'categories': [{'id': 1, 'name': 'dog'}, {'id': 2, 'name': 'cat'}],
          'annotations': [{'id': n + 1, 'image_id': i, 'category_id': c, 'bbox': b, 'area': b[2] * b[3],
                           'iscrowd': crowd} for n, (i, c, b, crowd) in enumerate(objects)]}
    return gt, [{'image_id': i, 'category_id': c, 'bbox': b, 'score': s} for i, c, b, s in found]


def coco_suspect_files():
    return coco_files(range(1, 8), [
        (1, 1, [0, 0, 10, 10], 0), (1, 1, [4, 0, 10, 10], 0),  # A, B
        (2, 2, [50, 50, 100, 100], 1),  # a crowd region of cats
        (3, 1, [0, 0, 10, 10], 0),
        (4, 1, [0, 0, 10, 10], 0), (4, 1, [20, 0, 10, 10], 0), (4, 1, [40, 0, 10, 10], 0),
        (5, 1, [0, 0, 100, 100], 0), (5, 1, [0, 0, 100, 95], 0),
        (7, 1, [0, 0, 10, 10], 0), (7, 1, [0, 0, 10, 5], 0)], [
        (1, 1, [0, 0, 10, 10], .9),  # claims A
        (1, 1, [1, 0, 10, 10], .8),  # overlaps A by 0.82, B by 0.54: A is taken, so it claims B
        (1, 1, [8, 0, 10, 10], .7),  # overlaps B by 0.43, but B is claimed: no loose box
        (2, 1, [60, 60, 10, 10], .75),  # inside the cats' crowd region (overlap 1): the label may be wrong
        (3, 1, [0, 0, 10, 4.5], .65),  # overlaps 3's dog by 0.45: the box may be loose
        (6, 1, [0, 0, 10, 10], .6),  # nothing there: an object may be missing
        (7, 1, [0, 0, 10, 10], .95),  # claims 7's first dog; the second, overlapped by exactly 0.5, is no loose box
        (4, 1, [0, 0, 10, 10], .1), (4, 1, [20, 0, 10, 10], .1), (4, 1, [40, 0, 10, 10], .1)])


def test_the_annotations_to_check_under_the_coco_protocol():
    """Its overlaps (a crowd region's over the detection's area) and its
    claims (the best object still unclaimed, not the best overlapped)."""
    gt, dt = coco_suspect_files()
    report = score(coco=gt, results=dt)
    assert report.operating_point('dog', 0.5).best.confidence == 0.1
    found = report.suspects(0.5)
    assert [(s.kind, s.image, s.classname, s.box, s.confidence, s.other) for s in found] == [
        ('wrong label', 2, 'cat', (50.0, 50.0, 100.0, 100.0), 0.75, 'dog'),
        ('loose box', 3, 'dog', (0.0, 0.0, 10.0, 10.0), 0.65, None),
        ('missing object', 6, 'dog', (0.0, 0.0, 10.0, 10.0), 0.6, None),
        ('duplicate annotation', 5, 'dog', (0.0, 0.0, 100.0, 100.0), None, (0.0, 0.0, 100.0, 95.0))]
    assert 'below the threshold 0.5' in found[1].reason
    # The evaluator under the COCO protocol, with ids of its own and corner boxes, finds the same.
    evaluator = scoring.Evaluator(classes=['dog', 'cat'], protocol='coco')
    corners = lambda rows: np.array([[x, y, x + w, y + h] for x, y, w, h in rows], dtype=float).reshape(-1, 4)  # noqa: E731
    for image in range(1, 8):
        mine = [d for d in dt if d['image_id'] == image]
        truth = [o for o in gt['annotations'] if o['image_id'] == image]
        evaluator.update([{'image_id': 'i%d' % image, 'boxes': corners([d['bbox'] for d in mine]),
                           'scores': np.array([d['score'] for d in mine]),
                           'labels': np.array([d['category_id'] - 1 for d in mine], dtype=np.int64)}],
                         [{'image_id': 'i%d' % image, 'boxes': corners([o['bbox'] for o in truth]),
                           'labels': np.array([o['category_id'] - 1 for o in truth], dtype=np.int64),
                           'difficult': np.array([o['iscrowd'] for o in truth])}])
    assert evaluator.compute().suspects(0.5) == [s._replace(image='i%d' % s.image) for s in found]
    # A view's cap keeps one detection per image: the .8 one claims nothing, so B is left to the .9 one.
    capped = report.at(max_detections=1).suspects(0.5)
    assert ('loose box', 1, (4.0, 0.0, 10.0, 10.0), 0.9) in [(s.kind, s.image, s.box, s.confidence) for s in capped]


def test_duplicate_annotations_come_in_file_order_when_a_coco_file_mixes_its_images():
    def annotation(i, image, box):
        return {'id': i, 'image_id': image, 'category_id': 1, 'bbox': box, 'area': box[2] * box[3], 'iscrowd': 0}
    gt = {'images': [{'id': i} for i in (1, 2, 3)], 'categories': [{'id': 1, 'name': 'dog'}],
          'annotations': [annotation(1, 3, [0, 0, 100, 100]), annotation(2, 1, [0, 0, 100, 100]),
                          annotation(3, 1, [0, 0, 100, 99]), annotation(4, 3, [0, 0, 100, 98])]}
    found = score(coco=gt, results=[{'image_id': 2, 'category_id': 1, 'bbox': [0, 0, 5, 5], 'score': 0.5}])
    assert [(s.kind, s.image, s.other) for s in found.suspects(0.5)] == [
        ('duplicate annotation', 3, (0.0, 0.0, 100.0, 98.0)), ('duplicate annotation', 1, (0.0, 0.0, 100.0, 99.0))]


def random_coco_set(seed):
    """COCO files of 8 images: objects of two categories (some crowd
    regions), detections near most of them (some of the other category) and
    a few anywhere, on a coarse grid of confidences (ties within and across
    images)."""
    rng = np.random.RandomState(seed)
    objects, found = [], []
    for image in range(1, 9):
        for _ in range(rng.randint(0, 4)):
            x, y, w, h = [float(v) for v in rng.randint(0, 60, 4) + 5]
            objects.append({'id': len(objects) + 1, 'image_id': image, 'category_id': int(rng.randint(1, 3)),
                            'bbox': [x, y, w, h], 'area': w * h, 'iscrowd': int(rng.rand() < 0.15)})
        for o in [o for o in objects if o['image_id'] == image and rng.rand() < 0.7]:
            box = [max(v + float(rng.randint(-3, 4)), 0.0) for v in o['bbox']]
            category = o['category_id'] if rng.rand() < 0.8 else 3 - o['category_id']
            found.append({'image_id': image, 'category_id': category, 'bbox': box, 'score': round(rng.rand(), 1)})
        for _ in range(rng.randint(0, 3)):
            box = [float(v) for v in rng.randint(0, 60, 4) + 5]
            found.append({'image_id': image, 'category_id': int(rng.randint(1, 3)), 'bbox': box,
                          'score': round(rng.rand(), 1)})
    images = [{'id': i} for i in range(1, 9)]
    return {'images': images, 'annotations': objects, 'categories': [{'id': 1, 'name': 'a'}, {'id': 2, 'name': 'b'}]}, found


@pytest.mark.parametrize('seed', [3, 4, 5])
def test_an_images_cost_under_the_coco_protocol_is_the_ap_scored_without_it(seed):
    gt, found = random_coco_set(seed)
    report = score(coco=gt, results=found, diagnose=True)
    costs = report.images(0.5)
    assert any(e.cost != 0 for e in costs)
    for entry in costs:
        image = entry.image
        other = score(coco=dict(gt, images=[i for i in gt['images'] if i['id'] != image],
                                annotations=[o for o in gt['annotations'] if o['image_id'] != image]),
                      results=[d for d in found if d['image_id'] != image])
        for c, figures in entry.classes.items():
            expected = other.ap[c][0.5] - report.ap[c][0.5]
            assert figures.cost == expected or (np.isnan(figures.cost) and np.isnan(expected)), (image, c)
            # Crowd regions are no counted objects, their detections no false positives.
            mine = [o for o in gt['annotations'] if o['image_id'] == image and o['category_id'] == 'ab'.index(c) + 1]
            assert figures.true_positives + figures.missed == sum(1 for o in mine if not o['iscrowd'])
            assert figures.false_positives == sum(figures.false_positive_types)


def test_the_confusion_matrix_under_the_coco_protocol():
    """Its overlaps, an overlap that reaches the threshold taking the
    object, and a crowd region that takes a detection into no cell."""
    gt = {'images': [{'id': 1}], 'categories': [{'id': 1, 'name': 'a'}, {'id': 2, 'name': 'b'}],
          'annotations': [{'id': 1, 'image_id': 1, 'category_id': 1, 'bbox': [0, 0, 10, 10], 'area': 100},
                          {'id': 2, 'image_id': 1, 'category_id': 2, 'bbox': [20, 0, 10, 10], 'area': 100},
                          {'id': 3, 'image_id': 1, 'category_id': 1, 'bbox': [60, 60, 10, 10], 'area': 100,
                           'iscrowd': 1}]}
    found = [(1, [0, 0, 10, 5], .9),  # an overlap of exactly 0.5 with a's object
             (2, [0, 0, 10, 10], .8),  # that object taken: background
             (1, [20, 0, 10, 10], .7),  # b's object, found as a
             (1, [61, 61, 5, 5], .6)]  # inside the crowd region: in no cell
    dt = [{'image_id': 1, 'category_id': c, 'bbox': b, 'score': s} for c, b, s in found]
    matrix = score(coco=gt, results=dt).confusion(0.5, confidence=0.0)
    assert matrix.rows == ['a', 'b', 'background'] and matrix.columns == ['a', 'b', 'missed']
    assert matrix.counts.tolist() == [[1, 0, 0], [1, 0, 0], [0, 1, 0]]


def test_the_confusion_matrix_across_classes():
    records = {'a': [{'name': 'cat', 'difficult': 0, 'bbox': [0, 0, 9, 9]},
                     {'name': 'dog', 'difficult': 0, 'bbox': [20, 20, 29, 29]},
                     {'name': 'dog', 'difficult': 1, 'bbox': [40, 40, 49, 49]}],
               'b': [{'name': 'dog', 'difficult': 0, 'bbox': [0, 0, 9, 9]}]}
    boxes = lambda *b: np.array(b, dtype=float)  # noqa: E731
    detections = {
        # dog .9 takes the cat; dog .7 its dog; dog .6 the difficult dog (ignored, not used up: .55 too)
        'dog': (['a', 'a', 'a', 'a'], np.array([0.9, 0.7, 0.6, 0.55]),
                boxes([0, 0, 9, 9], [20, 20, 29, 29], [40, 40, 49, 49], [40, 40, 49, 49])),
        # cat .9 ties with dog .9 and goes first (class order): it takes the cat, so dog .9 finds nothing
        'cat': (['a', 'a'], np.array([0.9, 0.5]), boxes([0, 0, 9, 9], [60, 60, 69, 69]))}
    report = score(records, ['a', 'b'], detections, classes=['cat', 'dog'], ties='file')
    found = report.confusion(0.5, confidence=0.0)
    assert found.rows == ['cat', 'dog', 'background'] and found.columns == ['cat', 'dog', 'missed']
    assert found.counts.tolist() == [[1, 0, 0],    # cat: found by cat .9
                                     [0, 1, 1],    # dog: found by dog .7; b's dog missed
                                     [1, 1, 0]]    # background: cat .5, dog .9
    kept, ignored = 6, 2
    assert found.counts[:, :2].sum() + ignored == kept
    assert found.by_row[1].tolist() == [0.0, 0.5, 0.5]
    above = report.confusion(0.5, confidence={'cat': 0.95, 'dog': 0.0})  # no cat detection kept
    assert above.counts[0].tolist() == [0, 1, 0]  # now dog .9 takes the cat
    with pytest.raises(ValueError):
        report.confusion(0.6)  # the best-F1 confidences need a threshold scored


def test_the_command_prints_the_confusion_matrix_and_the_suspects(capsys, tmp_path):
    from datasets import cli
    written = str(tmp_path / 'images.csv')
    assert cli.main(['--confusion', '--suspects', '--images', written, '--quiet']) in (0, 3)
    with open(written) as f:
        rows = f.read().splitlines()
    assert rows[0].startswith('image,image cost,class,true positives,false positives,missed,cost at IoU 0.5')
    costs = [float(r.split(',')[1]) for r in rows[1:]]
    assert costs == sorted(costs, reverse=True) and len(set(r.split(',')[0] for r in rows[1:])) == 40
    out = capsys.readouterr().out
    block = out[out.index('confusion at IoU 0.5'):].splitlines()
    assert block[1].split()[-1] == 'missed' and block[7].startswith('background')
    assert block[8].startswith('kept from confidence: bicycle ')
    listed = out[out.index('annotations to check at IoU 0.5'):].splitlines()
    assert listed[1].split()[:4] == ['kind', 'image', 'class', 'confidence'] and len(listed) > 3
    assert cli.main(['--suspects', '--protocol', 'coco', '--quiet']) in (0, 3)
    assert 'annotations to check at IoU 0.5' in capsys.readouterr().out


def test_the_command_prints_the_operating_points_and_the_calibration(capsys):
    from datasets import cli
    presentation = __import__(scoring.__name__ + '.presentation', fromlist=['format_calibration'])
    report = score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, progress=None)
    assert cli.main(['--operating-points', '--calibration', '4', '--quiet']) in (0, 3)
    out = capsys.readouterr().out
    assert presentation.format_operating_points(report, 0.5) in out
    assert presentation.format_calibration(report.calibration(0.5, bins=4), 0.5) in out
    best = report.operating_point('car', 0.5).best
    car = [line.split() for line in out.splitlines() if line.startswith('car ') and len(line.split()) == 5]
    assert car == [['car', '%.4f' % best.f1, '%.4f' % best.confidence, '%.4f' % best.precision, '%.4f' % best.recall]]
    assert 'one confidence for every class: %.3f' % report.mean_f1(0.5).best[0] in out
    assert len([line for line in out.splitlines() if line.startswith('  [')]) == 4
    assert cli.main(['--calibration', '--protocol', 'coco', '--quiet']) in (0, 3)
    assert 'calibration at IoU 0.5: whether' in capsys.readouterr().out
    assert cli.main(['--calibration', '0']) == 2 and '--calibration: at least 1 bin' in capsys.readouterr().err


@pytest.mark.parametrize('protocol', ['voc', 'coco'])
def test_the_command_writes_the_analyses_it_is_asked_for_into_its_json(tmp_path, protocol):
    from datasets import cli
    written = str(tmp_path / 'figures.json')
    assert cli.main(['--confusion', '--suspects', '--operating-points', '--calibration', '4', '--json', written,
                     '--protocol', protocol, '--quiet']) in (0, 3)
    with open(written) as f:
        analyses = json.load(f)['analyses']
    report = score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, protocol=protocol, progress=None)
    assert analyses['iou'] == 0.5
    assert analyses['confusion']['counts'] == report.confusion(0.5).counts.tolist()
    assert [(s['kind'], s['image'], s['class'], tuple(s['box']), s['confidence']) for s in analyses['suspects']] == [
        (s.kind, s.image, s.classname, s.box, s.confidence) for s in report.suspects(0.5)]
    assert analyses['calibration']['pooled']['ece'] == report.calibration(0.5, bins=4).pooled['ece']
    best = report.operating_point('car', 0.5).best
    assert analyses['operating_points']['classes']['car'] == {
        'confidence': best.confidence, 'precision': best.precision, 'recall': best.recall, 'f1': best.f1}
    assert cli.main(['--json', written, '--protocol', protocol, '--quiet']) in (0, 3)
    with open(written) as f:
        assert 'analyses' not in json.load(f)


def test_the_command_shows_no_calibration_of_confidences_that_are_no_probabilities(tmp_path, capsys):
    from datasets import cli
    from voc import VocSet
    voc = VocSet(tmp_path, {'a': [('dog', (0, 0, 9, 9), 0)]})
    voc.detections('dog', ['a 2.5 0 0 9 9'])
    assert cli.main(['--annotations', voc.annopath, '--imageset', voc.imageset, '--detections', voc.detpath,
                     '--no-cache', '--calibration', '--quiet']) in (0, 3)
    out = capsys.readouterr().out
    assert 'calibration at IoU 0.5: not shown: calibration: dog has confidences outside [0, 1]' in out
    assert 'ECE' not in out and 'AP@0.5' in out
    # The JSON says so too, in the figure's place.
    written = str(tmp_path / 'figures.json')
    assert cli.main(['--annotations', voc.annopath, '--imageset', voc.imageset, '--detections', voc.detpath,
                     '--no-cache', '--calibration', '--json', written, '--quiet']) in (0, 3)
    with open(written) as f:
        assert 'dog has confidences outside [0, 1]' in json.load(f)['analyses']['calibration']['not_shown']


@pytest.mark.parametrize('call, message', [
    (lambda r: r.operating_point('dog', 0.5, confidence='high'), "confidence: a number, got 'high'"),
    (lambda r: r.confusion('half'), "iou: a number, got 'half'"),
    (lambda r: r.confusion(0.5, confidence={'dog': None}), "confidence['dog']: a number, got None"),
    (lambda r: r.calibration(0.5, bins=0), 'bins: a positive int, got 0'),
])
def test_bad_arguments_are_scoring_errors_that_name_them(report, call, message):
    with pytest.raises(scoring.ScoringError) as raised:
        call(report)
    assert message in str(raised.value)


# ---- annotations to check ----------------------------------------------------------

# a: a dog and a cat; b: a dog and a near copy of it; c: a dog that only a
# loose detection finds; d: a difficult dog. Every dog detection but the
# last is above the best-F1 confidence (0.05: 3 of 4 objects at 3/7 precision).
SUSPECT_RECORDS = {
    'a': [{'name': 'dog', 'difficult': 0, 'bbox': [0, 0, 99, 99]}, {'name': 'cat', 'difficult': 0, 'bbox': [200, 0, 299, 99]}],
    'b': [{'name': 'dog', 'difficult': 0, 'bbox': [0, 0, 99, 99]}, {'name': 'dog', 'difficult': 0, 'bbox': [0, 0, 99, 98]}],
    'c': [{'name': 'dog', 'difficult': 0, 'bbox': [0, 0, 99, 99]}],
    'd': [{'name': 'dog', 'difficult': 1, 'bbox': [0, 0, 99, 99]}]}
SUSPECT_DETECTIONS = {
    'dog': (['a', 'a', 'a', 'b', 'c', 'd', 'b'], np.array([0.9, 0.85, 0.8, 0.7, 0.6, 0.65, 0.05]),
            np.array([[0, 0, 99, 99],      # finds a's dog
                      [200, 0, 299, 99],   # on a's cat (overlap 1): its label may be wrong
                      [300, 300, 399, 399],  # nothing there: an object may be missing
                      [0, 0, 99, 99],      # finds b's first dog
                      [0, 0, 99, 39],      # overlaps c's dog by 0.4: the box may be loose
                      [0, 0, 99, 24],      # overlaps d's difficult dog by 0.25: neither missing nor loose
                      [0, 0, 99, 98]],     # finds b's second dog (overlap 1 against 0.99)
                     dtype=float)),
    'cat': (['a'], np.array([0.9]), np.array([[200, 0, 299, 99]], dtype=float))}


def test_the_annotations_to_check_by_hand():
    report = score(SUSPECT_RECORDS, ['a', 'b', 'c', 'd'], SUSPECT_DETECTIONS, ties='file')
    assert report.operating_point('dog', 0.5).best.confidence == 0.05
    found = report.suspects(0.5)
    assert [(s.kind, s.image, s.classname, s.box, s.confidence, s.other) for s in found] == [
        ('wrong label', 'a', 'cat', (200.0, 0.0, 299.0, 99.0), 0.85, 'dog'),
        ('missing object', 'a', 'dog', (300.0, 300.0, 399.0, 399.0), 0.8, None),
        ('loose box', 'c', 'dog', (0.0, 0.0, 99.0, 99.0), 0.6, None),
        ('duplicate annotation', 'b', 'dog', (0.0, 0.0, 99.0, 99.0), None, (0.0, 0.0, 99.0, 98.0))]
    assert 'overlaps it by 0.4000' in found[2].reason
    # At a threshold below the loose detection's overlap it finds c's dog: no loose box then.
    lower = score(SUSPECT_RECORDS, ['a', 'b', 'c', 'd'], SUSPECT_DETECTIONS, iou=0.3, ties='file')
    assert 'loose box' not in [s.kind for s in lower.suspects(0.3)]
    # In a view of an area range the objects outside it do not count: b's two dogs (about 100 x 100)
    # are no medium objects, so they are no duplicate pair there.
    medium = score(SUSPECT_RECORDS, ['a', 'b', 'c', 'd'], SUSPECT_DETECTIONS, areas=['all', 'medium'], ties='file')
    assert 'duplicate annotation' not in [s.kind for s in medium.at(area='medium').suspects(0.5)]
    assert 'duplicate annotation' in [s.kind for s in medium.suspects(0.5)]
    # The evaluator's report gives the same list.
    classes = ['cat', 'dog']
    evaluator = scoring.Evaluator(classes=classes)
    for image in ['a', 'b', 'c', 'd']:
        truth = SUSPECT_RECORDS[image]
        mine = [(c, k) for c, (images, _, _) in sorted(SUSPECT_DETECTIONS.items()) for k, i in enumerate(images)
                if i == image]
        evaluator.update([{'image_id': image,
                           'boxes': np.array([SUSPECT_DETECTIONS[c][2][k] for c, k in mine]).reshape(-1, 4),
                           'scores': np.array([SUSPECT_DETECTIONS[c][1][k] for c, k in mine]),
                           'labels': np.array([classes.index(c) for c, _ in mine], dtype=np.int64)}],
                         [{'image_id': image, 'boxes': np.array([r['bbox'] for r in truth], dtype=float),
                           'labels': np.array([classes.index(r['name']) for r in truth], dtype=np.int64),
                           'difficult': np.array([r['difficult'] for r in truth])}])
    assert evaluator.compute().suspects(0.5) == found
    with pytest.raises(ValueError, match='not among the thresholds'):
        report.suspects(0.75)


@pytest.mark.parametrize('first, second', [('cat', 'bird'), ('bird', 'cat')])
def test_a_wrong_label_names_the_first_of_equally_overlapped_objects(first, second):
    # A confident dog false positive on e overlaps a cat and a bird alike (1.0): the first in the file.
    records = {'e': [{'name': first, 'difficult': 0, 'bbox': [0, 0, 99, 99]},
                     {'name': second, 'difficult': 0, 'bbox': [0, 0, 99, 99]}],
               'f': [{'name': 'dog', 'difficult': 0, 'bbox': [0, 0, 99, 99]}]}
    found = {'dog': (['e', 'f'], np.array([0.97, 0.95]), np.array([[0, 0, 99, 99], [0, 0, 99, 99]], dtype=float))}
    report = score(records, ['e', 'f'], found, classes=['dog', 'cat', 'bird'], ties='file')
    assert [(s.kind, s.classname, s.other) for s in report.suspects(0.5)] == [('wrong label', first, 'dog')]


# ---- the images to look at -------------------------------------------------------

def random_set(seed, images=12):
    """Records and detections of two classes over `images` images, with
    near and far boxes, so that images both help and hurt."""
    rng = np.random.RandomState(seed)
    records, found = {}, {'cat': ([], [], []), 'dog': ([], [], [])}
    for k in range(images):
        name = 'i%02d' % k
        records[name] = []
        for _ in range(rng.randint(0, 4)):
            x, y = rng.randint(0, 200, 2)
            c = ['cat', 'dog'][rng.randint(2)]
            records[name].append({'name': c, 'difficult': int(rng.rand() < 0.15), 'bbox': [x, y, x + 40, y + 40]})
            if rng.rand() < 0.8:
                shift = rng.randint(-12, 12, 2)
                found[c][0].append(name)
                found[c][1].append(round(rng.rand(), 2))  # ties among confidences
                found[c][2].append([x + shift[0], y + shift[1], x + 40 + shift[0], y + 40 + shift[1]])
        for _ in range(rng.randint(0, 3)):
            x, y = rng.randint(0, 200, 2)
            c = ['cat', 'dog'][rng.randint(2)]
            found[c][0].append(name)
            found[c][1].append(round(rng.rand(), 2))
            found[c][2].append([x, y, x + 30, y + 30])
    return records, dict((c, (i, np.array(s), np.array(b, dtype=float).reshape(-1, 4))) for c, (i, s, b) in found.items())


def without(records, found, image):
    kept = dict((k, v) for k, v in records.items() if k != image)
    out = {}
    for c, (images, scores, boxes) in found.items():
        keep = [k for k, i in enumerate(images) if i != image]
        out[c] = ([images[k] for k in keep], scores[keep], boxes[keep].reshape(-1, 4))
    return kept, out


@pytest.mark.parametrize('seed, metric, per_call', [(1, 'area', 256), (2, 'area', 5), (3, '11point', 256),
                                                     (4, '101point', 256)])
def test_an_images_cost_is_the_ap_of_the_data_set_scored_without_it(seed, metric, per_call, monkeypatch):
    monkeypatch.setattr(scoring.__name__ + '.analyses._IMAGES_PER_CALL', per_call)  # 5: several native calls per class
    records, found = random_set(seed)
    ids = sorted(records)
    report = score(records, ids, found, ties='file', metric=metric, diagnose=True)
    costs = report.images(0.5)
    # Every image with a counted object or a detection, and no other.
    assert sorted(e.image for e in costs) == [i for i in ids if any(
        not r['difficult'] for r in records[i]) or any(i in found[c][0] for c in found)]
    assert [e.cost for e in costs if e.cost == e.cost] == sorted([e.cost for e in costs if e.cost == e.cost],
                                                                 reverse=True)
    for entry in costs:
        kept, rest = without(records, found, entry.image)
        other = score(kept, [i for i in ids if i != entry.image], rest, ties='file', metric=metric,
                      classes=report.classes)
        for c, figures in entry.classes.items():
            expected = other.ap[c][0.5] - report.ap[c][0.5]
            assert figures.cost == expected or (np.isnan(figures.cost) and np.isnan(expected)), (entry.image, c)
            assert figures.false_positives == sum(figures.false_positive_types)
        defined = [f.cost for f in entry.classes.values() if f.cost == f.cost]
        # Added one by one in class order, the same on every host (3.12's sum() compensates).
        assert entry.cost == (functools.reduce(operator.add, defined, 0.0) / len(defined) if defined
                              else entry.cost)


def test_an_images_counts_by_hand():
    # SUSPECT_RECORDS at 0.5: a has dog 0.9 TP, 0.85 and 0.8 FPs, cat 0.9 TP; c's dog is missed.
    report = score(SUSPECT_RECORDS, ['a', 'b', 'c', 'd'], SUSPECT_DETECTIONS, ties='file')
    by_image = dict((e.image, e) for e in report.images(0.5))
    assert by_image['a'].classes['dog'][:2] == (1, 2) and by_image['a'].classes['dog'].missed == 0
    assert by_image['a'].classes['cat'][:2] == (1, 0) and by_image['a'].classes['dog'].false_positive_types is None
    assert by_image['c'].classes['dog'][:2] == (0, 1) and by_image['c'].classes['dog'].missed == 1
    assert list(by_image['d'].classes) == ['dog'] and by_image['d'].classes['dog'].missed == 0
    assert by_image['d'].classes == {'dog': by_image['d'].classes['dog']} and 'cat' not in by_image['d'].classes
    assert by_image['a'].classes['cat'].cost != by_image['a'].classes['cat'].cost  # no cat left: NaN
    with pytest.raises(ValueError, match='not among the thresholds'):
        report.images(0.7)


def test_pair_overlaps_are_the_classic_formula_and_refuse_indices_out_of_range():
    analyses = __import__(scoring.__name__ + '.views', fromlist=['classic_overlaps'])
    boxes = np.array([[0, 0, 9, 9], [5, 5, 14, 14], [np.nan, 0, 1, 1]], dtype=np.float64)
    others = np.array([[0, 0, 9, 9], [20, 20, 29, 29]], dtype=np.float64)
    found = analyses.classic_overlaps(boxes, [0, 1, 0, 2], others, [0, 0, 1, 0])
    # 25 of 100 + 100 - 25 pixels shared; none; NaN stays NaN.
    assert found[:3].tolist() == [1.0, 25.0 / 175.0, 0.0] and np.isnan(found[3])
    for first, second in (([3], [0]), ([-1], [0]), ([0], [2])):
        with pytest.raises(ValueError, match='out of range'):
            analyses.classic_overlaps(boxes, first, others, second)
    with pytest.raises(ValueError, match='second'):
        analyses.classic_overlaps(boxes, [0, 1], others, [0])
