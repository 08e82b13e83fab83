"""The evaluator fed per batch, its state merged across processes, and
columns for score: each report equals score's on the same data, bit for
bit, with the tie rule accounted for."""
import multiprocessing
import os
import random
import subprocess
import sys

import numpy as np
import pytest

from conftest import ds
from sample import SAMPLE_ANNOTATIONS, SAMPLE_DETECTIONS, SAMPLE_SET, scoring
if ds.__name__ == 'detscore':
    from detscore.scoring import evaluator as evaluator_module
else:
    from datasets.scoring import evaluator as evaluator_module

CLASSES = ['bicycle', 'car', 'cat', 'dog', 'person']
SETTINGS = dict(iou='0.5:0.95', areas=['all', 'medium', 'large'], max_detections=[None, 2])


@pytest.fixture(params=['native', 'python'])
def batches(request, monkeypatch):
    """Runs a test with plain batches read natively, then image by image."""
    monkeypatch.setattr(evaluator_module, 'NATIVE_BATCHES', request.param == 'native')
    return request.param


def sample_images():
    """Per image of the sample, in list order: its id, the prediction and the target."""
    with open(SAMPLE_SET) as f:
        ids = [line.strip() for line in f]
    boxes = dict((i, []) for i in ids)
    for k, c in enumerate(CLASSES):
        with open(SAMPLE_DETECTIONS.format(c)) as f:
            for line in f:
                fields = line.split()
                boxes[fields[0]].append((float(fields[1]), k, [float(v) for v in fields[2:]]))
    images = []
    for i in ids:
        records = [r for r in ds.parse_rec(SAMPLE_ANNOTATIONS.format(i)) if r['name'] in CLASSES]
        found = boxes[i]
        images.append((i, {'boxes': np.array([b for _, _, b in found]).reshape(-1, 4),
                           'scores': np.array([s for s, _, _ in found]),
                           'labels': np.array([k for _, k, _ in found], dtype=np.int64), 'image_id': i},
                       {'boxes': np.array([r['bbox'] for r in records], dtype=np.float64).reshape(-1, 4),
                        'labels': np.array([CLASSES.index(r['name']) for r in records]),
                        'difficult': np.array([r['difficult'] for r in records], dtype=np.uint8)}))
    return images


def columns_of(images):
    """score()'s columns of the images, in the order given."""
    image, label, scores, boxes = [], [], [], []
    t_image, t_label, t_boxes, t_difficult = [], [], [], []
    for at, (_, p, t) in enumerate(images):
        image += [at] * len(p['scores'])
        label += list(p['labels'])
        scores += list(p['scores'])
        boxes += list(p['boxes'])
        t_image += [at] * len(t['labels'])
        t_label += list(t['labels'])
        t_boxes += list(t['boxes'])
        t_difficult += list(t['difficult'])
    return ((np.array(t_image), np.array(t_label), np.array(t_boxes).reshape(-1, 4), np.array(t_difficult)),
            (np.array(image), np.array(label), np.array(scores), np.array(boxes).reshape(-1, 4)))


def same_figures(a, b):
    assert a.classes == b.classes and a.areas == b.areas and a.max_detections == b.max_detections
    for area in a.areas:
        for cap in a.max_detections:
            va, vb = a.at(area, cap), b.at(area, cap)
            for c in a.classes:
                assert va.objects[c] == vb.objects[c]
                for t in a.thresholds:
                    assert np.float64(va.ap[c][t]).tobytes() == np.float64(vb.ap[c][t]).tobytes(), (area, cap, c, t)
                    assert np.float64(va.recall[c][t]).tobytes() == np.float64(vb.recall[c][t]).tobytes()
                    assert va.curve(c, t)[1].tobytes() == vb.curve(c, t)[1].tobytes()


@pytest.mark.parametrize('ties', ['numpy', 'file'])
def test_columns_score_as_the_files(ties):
    files = scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, ties=ties, progress=None, **SETTINGS)
    # The files' lines in their order: the columns hold them class by class, as the files do.
    with open(SAMPLE_SET) as f:
        ids = [line.strip() for line in f]
    image, label, scores, boxes = [], [], [], []
    for k, c in enumerate(CLASSES):
        with open(SAMPLE_DETECTIONS.format(c)) as f:
            for line in f:
                fields = line.split()
                image.append(ids.index(fields[0]))
                label.append(c)  # names as labels
                scores.append(float(fields[1]))
                boxes.append([float(v) for v in fields[2:]])
    truth, _ = columns_of(sample_images())
    columns = scoring.score(truth, ids, (np.array(image), np.array(label), np.array(scores), np.array(boxes)),
                            classes=CLASSES, ties=ties, **SETTINGS)
    same_figures(files, columns)


def fed(images, batch=16, **settings):
    evaluator = scoring.Evaluator(classes=CLASSES, **dict(SETTINGS, **settings))
    for k in range(0, len(images), batch):
        chunk = images[k:k + batch]
        evaluator.update([p for _, p, _ in chunk], [t for _, _, t in chunk])
    return evaluator


def test_evaluator_is_score_on_columns_in_image_id_order(batches):
    images = sample_images()
    by_id = sorted(images, key=lambda i: i[0])
    truth, detections = columns_of(by_id)
    expected = scoring.score(truth, [i for i, _, _ in by_id], detections, classes=CLASSES, ties='file', **SETTINGS)
    shuffled = list(images)
    random.Random(5).shuffle(shuffled)
    got = fed(shuffled, batch=7).compute()
    same_figures(expected, got)
    assert got.image_count == len(images) and got.detections == expected.detections
    # compute() between updates, once the ids rose and once they did not: the same figures.
    evaluator = fed(by_id[:20], batch=7)
    evaluator.compute()
    rest = by_id[20:][::-1]
    for k in range(0, len(rest), 7):
        evaluator.update([p for _, p, _ in rest[k:k + 7]], [t for _, _, t in rest[k:k + 7]])
        evaluator.compute()
    same_figures(expected, evaluator.compute())


def test_merged_shards_equal_one_evaluator(batches):
    images = sample_images()
    single = fed(images).compute()
    shuffled = list(images)
    random.Random(1).shuffle(shuffled)
    shards = [fed(shuffled[k::3], batch=5) for k in range(3)]
    states = [s.state() for s in shards]
    for order in ([0, 1, 2], [2, 0, 1]):
        same_figures(single, scoring.Evaluator.merged([states[k] for k in order]).compute())
    same_figures(single, scoring.Evaluator.merged(shards).compute())  # evaluators themselves


def shard_state(args):
    images, k = args
    return fed(images[k::4], batch=3).state()


def shards_from_processes(folder):
    """In a child interpreter: a pool of 4 processes feeds shuffled shards and
    writes their states into `folder` (the pool's threads and queues never
    live in the test's process)."""
    images = sample_images()
    random.Random(2).shuffle(images)
    pool = multiprocessing.Pool(4)
    try:
        states = pool.map(shard_state, [(images, k) for k in range(4)])
    finally:
        pool.close()
        pool.join()
    for k, state in enumerate(states):
        with open(os.path.join(folder, 'shard%d' % k), 'wb') as f:
            f.write(state)


def test_merged_across_processes(tmp_path):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here] + sys.path))
    subprocess.check_call([sys.executable, '-c', 'import sys, test_evaluator; '
                           'test_evaluator.shards_from_processes(sys.argv[1])', str(tmp_path)], env=env)
    states = []
    for k in range(4):
        with open(str(tmp_path / ('shard%d' % k)), 'rb') as f:
            states.append(f.read())
    random.Random(3).shuffle(states)
    same_figures(fed(sample_images()).compute(), scoring.Evaluator.merged(states).compute())


@pytest.mark.parametrize('seed, threads', [(0, 1), (1, 4)])
def test_the_native_split_ranks_as_a_stable_sort_of_the_falling_scores(seed, threads):
    from sample import scoring as package
    columns = __import__(package.__name__ + '.columns', fromlist=['split_by_class'])
    rng = np.random.RandomState(seed)
    n = 3000
    label = rng.randint(0, 5, n).astype(np.int32)
    scores = np.round(rng.rand(n), 1)  # many ties
    scores[rng.rand(n) < 0.02] = np.nan
    scores[rng.rand(n) < 0.02] = -0.0
    image, boxes = np.sort(rng.randint(0, 50, n)).astype(np.int64), rng.rand(n, 4)
    found = columns.split_by_class(['a', 'b', 'c', 'd', 'e'], image, label, scores, boxes, threads, rank=True)
    for k, c in enumerate('abcde'):
        mine = np.flatnonzero(label == k)
        d = found[c]
        assert np.array_equal(d.image, image[mine]) and np.array_equal(d.boxes.reshape(-1, 4), boxes[mine])
        assert np.array_equal(np.isnan(d.confidence), np.isnan(scores[mine]))
        assert np.array_equal(np.nan_to_num(d.confidence), np.nan_to_num(scores[mine]))
        assert np.array_equal(d.order, np.argsort(-scores[mine], kind='mergesort'))


class TensorLike(object):
    """An array from another framework: __array__, not numpy's type."""

    def __init__(self, values, device='cpu'):
        self.values = np.asarray(values)
        self.device = device

    def __array__(self, dtype=None, copy=None):
        return self.values if dtype is None else self.values.astype(dtype)


def no_image_by_image_reading(batches, monkeypatch):
    """Under the native reader, the image-by-image one must not be needed."""
    if batches == 'native':
        def refuse(self, predictions, targets):
            raise AssertionError('read image by image')
        monkeypatch.setattr(evaluator_module.Evaluator, '_read_batch', refuse)


def test_tensor_likes_and_reused_buffers(batches, monkeypatch):
    images = sample_images()[:6]
    plain = fed(images).compute()
    wrapped = [(i, dict((k, TensorLike(v) if k != 'image_id' else v) for k, v in p.items()),
                dict((k, TensorLike(v)) for k, v in t.items())) for i, p, t in images]
    no_image_by_image_reading(batches, monkeypatch)
    same_figures(plain, fed(wrapped).compute())
    # update copies: the caller may reuse its buffers
    evaluator = scoring.Evaluator(classes=CLASSES, **SETTINGS)
    for _, p, t in images:
        p, t = dict(p, boxes=p['boxes'].copy()), dict(t, boxes=t['boxes'].copy())
        evaluator.update([p], [t])
        p['boxes'][:] = 0
        t['boxes'][:] = 0
    same_figures(plain, evaluator.compute())


def test_image_ids_given_as_one_element_tensors(batches, monkeypatch):
    images = sample_images()[:3]
    plain = scoring.Evaluator(classes=CLASSES, **SETTINGS)
    for k, (_, p, t) in enumerate(images):
        plain.update([dict(p, image_id=k + 7)], [dict(t, image_id=k + 7)])
    no_image_by_image_reading(batches, monkeypatch)
    given = scoring.Evaluator(classes=CLASSES, **SETTINGS)
    for k, (_, p, t) in enumerate(images):
        given.update([dict(p, image_id=TensorLike(np.int64(k + 7)))], [dict(t, image_id=TensorLike([k + 7]))])
    assert given.compute().image_ids == [7, 8, 9]
    same_figures(plain.compute(), given.compute())


class Raising(object):
    """A tensor-like whose __array__ or .device raises what it is given."""

    def __init__(self, array=None, device=None):
        self.array_error, self.device_error = array, device

    @property
    def device(self):
        if self.device_error is not None:
            raise self.device_error
        return 'cpu'

    def __array__(self, dtype=None, copy=None):
        if self.array_error is not None:
            raise self.array_error
        return np.zeros((1, 4))


def prediction(**fields):
    base = {'boxes': np.array([[0.0, 0, 9, 9]]), 'scores': np.array([0.5]), 'labels': np.array([1]), 'image_id': 2}
    base.update(fields)
    return dict((k, v) for k, v in base.items() if v is not None)


def target(**fields):
    base = {'boxes': np.array([[0.0, 0, 9, 9]]), 'labels': np.array([1])}
    base.update(fields)
    return dict((k, v) for k, v in base.items() if v is not None)


BAD_UPDATES = [
    ('lengths differ', [prediction(), prediction()], [target()], '2 predictions for 1 targets'),
    ('boxes of 5 columns', [prediction(boxes=np.zeros((1, 5)))], [target()], 'image 0 (image_id 2): prediction boxes: an array of numbers of shape (n, 4)'),
    ('scores and boxes differ', [prediction(scores=np.array([0.5, 0.4]))], [target()], '1 boxes, 2 scores'),
    ('a NaN score', [prediction(scores=np.array([np.nan]))], [target()], 'prediction scores: nan is not finite'),
    ('a label past the classes', [prediction(labels=np.array([9]))], [target()],
     'prediction labels: the label 9 is not an index of the 2 classes'),
    ('an unknown name', [prediction(labels=np.array(['cow']))], [target()], "the label 'cow' is not one of"),
    ('no boxes in the target', [prediction()], [target(boxes=None)], "image 0 (image_id 2): the target has no 'boxes'"),
    ('difficult of another length', [prediction()], [target(difficult=np.array([0, 1]))],
     'the target has 1 boxes, 1 labels and 2 difficult flags'),
    ('a tensor on a GPU', [prediction(boxes=TensorLike([[0, 0, 9, 9]], device='cuda:0'))], [target()],
     'a tensor on cuda:0: move it to the CPU first'),
    ('the second image is bad', [prediction(image_id=7), prediction(image_id=8, scores=np.array([np.inf]))],
     [target(), target()], 'image 1 (image_id 8): prediction scores: inf is not finite'),
    ('an image given twice', [prediction(image_id=3), prediction(image_id=3)], [target(), target()],
     'image 1 (image_id 3): this image_id was given before'),
    ('ids on some images only', [prediction(image_id=3), prediction(image_id=None)], [target(), target()],
     'image 1: has no image_id; give it on every image or on none'),
    ('ids that differ', [prediction(image_id=3)], [target(image_id=4)], 'the prediction image_id 3 is not the target one 4'),
    ('a float id', [prediction(image_id=3.5)], [target()], 'is not an int or a str'),
    # Both readers refuse flags that are not integers (0.5 is neither 0 nor 1).
    ('float difficult flags', [prediction()], [target(difficult=np.array([0.5]))],
     'image 0 (image_id 2): target difficult: an array of ints or bools'),
    ('NaN difficult flags', [prediction()], [target(difficult=np.array([np.nan]))], 'target difficult'),
    ('an __array__ that raises', [prediction(scores=Raising(array=KeyError('x')))], [target()],
     'image 0 (image_id 2): prediction scores: not an array (KeyError'),
    ('a .device that raises', [prediction(boxes=Raising(device=RuntimeError('gone')))], [target()],
     'image 0 (image_id 2): prediction boxes: its .device cannot be read (RuntimeError: gone)'),
]


@pytest.mark.parametrize('what,predictions,targets,message', BAD_UPDATES, ids=[c[0] for c in BAD_UPDATES])
def test_bad_updates_name_the_image_and_change_nothing(batches, what, predictions, targets, message):
    evaluator = scoring.Evaluator(classes=['a', 'b'])
    evaluator.update([prediction(image_id=1)], [target()])
    before = evaluator.state()
    assert evaluator.state() == before  # the state is a pure function of the images
    with pytest.raises(scoring.ScoringError) as error:
        evaluator.update(predictions, targets)
    assert message in str(error.value)
    assert evaluator.state() == before


def test_bad_states_and_merges():
    images = sample_images()
    good = fed(images[:4]).state()
    for blob, message in [(good[:-10], 'truncated or damaged'), (b'PK\x03\x04' + good[4:], 'not an evaluator state'),
                          (good[:-5] + b'\x00' + good[-4:], 'truncated or damaged'), (42, 'got int')]:
        with pytest.raises(scoring.ScoringError) as error:
            scoring.Evaluator.merged([blob])
        assert message in str(error.value)
    with pytest.raises(scoring.ScoringError) as error:
        scoring.Evaluator.merged([good, fed(images[3:6]).state()])
    assert "the image_id '000007' is in two shards" in str(error.value) or 'is in two shards' in str(error.value)
    with pytest.raises(scoring.ScoringError) as error:
        scoring.Evaluator.merged([good, fed(images[4:6], iou=0.5).state()])
    assert 'other settings (iou)' in str(error.value)
    anonymous = scoring.Evaluator(classes=CLASSES, **SETTINGS)
    anonymous.update([prediction(image_id=None)], [target()])
    with pytest.raises(scoring.ScoringError) as error:
        scoring.Evaluator.merged([good, anonymous.state()])
    assert 'without image_id' in str(error.value)


def test_names_as_labels_and_reset(batches):
    evaluator = scoring.Evaluator()
    evaluator.update([prediction(labels=np.array(['dog']))], [target(labels=np.array(['dog']))])
    evaluator.update([prediction(labels=np.array(['cat']), image_id=3)], [target(labels=np.array(['dog']))])
    report = evaluator.compute()
    assert report.classes == ['dog', 'cat'] and report.ap['dog'][0.5] == 0.5  # one of its two objects found
    assert 'no objects' in report.warnings['cat']
    evaluator.reset()
    assert len(evaluator) == 0 and evaluator.compute().classes == []


class GradTensor(object):
    """A tensor that records gradients (numpy is refused until detached), in
    float32 or in bfloat16 (numpy has no such type: .float() reads it)."""

    def __init__(self, values, bfloat16=False):
        self.values, self.requires_grad = np.asarray(values, dtype=np.float32), True
        self.dtype = 'framework.bfloat16' if bfloat16 else 'framework.float32'
        self.detached = False

    def detach(self):
        out = GradTensor(self.values, self.dtype.endswith('bfloat16'))
        out.requires_grad, out.detached = False, True
        return out

    def float(self):
        out = GradTensor(self.values)
        out.requires_grad, out.detached = self.requires_grad, self.detached
        return out

    def __array__(self, dtype=None, copy=None):
        if self.requires_grad:
            raise RuntimeError("Can't call numpy() on Tensor that requires grad. Use tensor.detach().numpy().")
        if self.dtype.endswith('bfloat16'):
            raise TypeError('Got unsupported ScalarType BFloat16')
        return self.values if dtype is None else self.values.astype(dtype)


def test_what_training_loops_pass(batches):
    images = sample_images()[:6]
    plain = fed(images).compute()
    for bfloat16 in (False, True):
        wrapped = [(i, dict(p, boxes=GradTensor(p['boxes'], bfloat16), scores=GradTensor(p['scores'], bfloat16)), t)
                   for i, p, t in images]
        same_figures(plain, fed(wrapped).compute())
    evaluator = scoring.Evaluator(classes=CLASSES)
    with pytest.raises(scoring.ScoringError) as error:
        evaluator.update(images[0][1], images[0][2])
    assert 'update takes a list of per-image dicts' in str(error.value)


@pytest.mark.parametrize('box_format', ['xywh', 'cxcywh'])
def test_box_formats_score_as_corners(batches, box_format):
    images = sample_images()[:8]

    def converted(boxes):
        boxes = np.asarray(boxes, dtype=np.float64)
        size = boxes[:, 2:] - boxes[:, :2]
        start = boxes[:, :2] if box_format == 'xywh' else boxes[:, :2] + size / 2.0
        return np.hstack([start, size])
    given = [(i, dict(p, boxes=converted(p['boxes'])), dict(t, boxes=converted(t['boxes']))) for i, p, t in images]
    evaluator = scoring.Evaluator(classes=CLASSES, box_format=box_format, **SETTINGS)
    for _, p, t in given:
        evaluator.update([p], [t])
    same_figures(fed(images).compute(), evaluator.compute())
    with pytest.raises(scoring.ScoringError, match="box_format: one of xyxy, xywh, cxcywh, got 'ltrb'"):
        scoring.Evaluator(box_format='ltrb')


def test_a_slice_of_the_evaluator_is_the_evaluator_of_its_images(batches):
    images = sample_images()
    # Int image ids, as a training loop's: the tags are keyed by them.
    numbered = [(int(i), dict(p, image_id=int(i)), t) for i, p, t in images]
    night = set(i for i, _, _ in numbered[::3])
    tagged = fed(numbered).compute(slices=['tag=night'], tags=dict((i, 'night') for i in night))
    same_figures(tagged.at(slice='tag=night'), fed([image for image in numbered if image[0] in night]).compute())
    report = fed(images).compute(slices=['difficult=1'])
    # On difficult flags: score()'s slice of the same columns.
    by_id = sorted(images, key=lambda i: i[0])
    truth, detections = columns_of(by_id)
    expected = scoring.score(truth, [i for i, _, _ in by_id], detections, classes=CLASSES, ties='file',
                             slices=['difficult=1'], **SETTINGS)
    same_figures(report.at(slice='difficult=1'), expected.at(slice='difficult=1'))
    assert report.at(slice='difficult=1').objects != report.objects
    with pytest.raises(scoring.ScoringError, match='<truncated>'):
        fed(images[:4]).compute(slices=['truncated=1'])
    # Under the COCO protocol a difficult=1 slice counts the difficult objects alone (else crowd regions).
    coco = fed(images, protocol='coco').compute(slices=['difficult=1']).at(slice='difficult=1')
    assert coco.objects == dict((c, sum(int(np.sum((t['labels'] == k) & (t['difficult'] == 1))) for _, _, t in images))
                                for k, c in enumerate(CLASSES))
