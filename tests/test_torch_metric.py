"""The drop-in for users of the usual torch metric of mean AP: its keys,
the COCO protocol's figures bit for bit (as scoring COCO files gives them),
micro averaging, VOC's protocol, and its refusals; no torch needed."""
from __future__ import division

import numpy as np
import pytest

from conftest import ds
from sample import scoring

dropin = __import__(ds.__name__.split('.')[0] + '.torch', fromlist=['MeanAveragePrecision'])
evaluator_module = __import__(ds.__name__.split('.')[0] + '.scoring.evaluator', fromlist=['NATIVE_BATCHES'])
MeanAveragePrecision = dropin.MeanAveragePrecision


def batches(seed=0, images=30):
    rng = np.random.RandomState(seed)
    preds, targets = [], []
    for _ in range(images):
        n, m = rng.randint(0, 5), rng.randint(0, 8)
        corner = rng.randint(0, 300, (n, 2))
        truth = np.hstack([corner, corner + rng.randint(8, 120, (n, 2))]).astype(float)
        labels = rng.choice([1, 3, 7], n)
        boxes = np.vstack([truth + rng.randn(n, 4) * 4, rng.randint(0, 300, (m, 4)).astype(float)])
        boxes[:, 2:] = np.maximum(boxes[:, 2:], boxes[:, :2] + 1)
        preds.append({'boxes': boxes, 'scores': rng.rand(len(boxes)),
                      'labels': np.concatenate([labels, rng.choice([1, 3, 7], m)])})
        targets.append({'boxes': truth, 'labels': labels, 'iscrowd': (rng.rand(n) < 0.1).astype(int)})
    return preds, targets


def as_coco(preds, targets, one_category=False, **settings):
    def category(label):
        return 1 if one_category else int(label)
    truth = {'images': [{'id': i + 1} for i in range(len(preds))],
             'categories': [{'id': c} for c in ([1] if one_category else [1, 3, 7])], 'annotations': []}
    results = []
    for i, (p, t) in enumerate(zip(preds, targets)):
        for b, label, crowd in zip(t['boxes'], t['labels'], t['iscrowd']):
            w, h = b[2] - b[0], b[3] - b[1]
            truth['annotations'].append({'id': len(truth['annotations']) + 1, 'image_id': i + 1,
                                         'category_id': category(label), 'bbox': [b[0], b[1], w, h],
                                         'area': w * h, 'iscrowd': int(crowd)})
        for b, label, s in zip(p['boxes'], p['labels'], p['scores']):
            results.append({'image_id': i + 1, 'category_id': category(label),
                            'bbox': [b[0], b[1], b[2] - b[0], b[3] - b[1]], 'score': float(s)})
    return scoring.score(coco=truth, results=results, **settings)


AT_TORCH_THRESHOLDS = dict(iou=dropin.TORCH_IOU_THRESHOLDS, recall_points=dropin.TORCH_REC_THRESHOLDS)


def test_the_torch_metrics_float32_thresholds():
    # As torch.linspace gives them (float32), observed by running it.
    assert dropin.TORCH_IOU_THRESHOLDS[1] == 0.550000011920929 and dropin.TORCH_IOU_THRESHOLDS[8] == 0.8999999761581421
    rec = dropin.TORCH_REC_THRESHOLDS
    assert (len(rec), rec[0], rec[5], rec[53], rec[84], rec[100]) == (
        101, 0.0, 0.04999999701976776, 0.5300000309944153, 0.8400000333786011, 1.0)


@pytest.mark.parametrize('native', [True, False], ids=['native', 'image by image'])
@pytest.mark.parametrize('given, settings', [
    ({}, AT_TORCH_THRESHOLDS),   # the torch metric's own defaults
    (dict(iou_thresholds=list(np.linspace(.5, .95, 10)), rec_thresholds=list(np.linspace(0, 1, 101))), {}),
])
def test_the_keys_and_the_coco_protocols_figures_bit_for_bit(given, settings, native, monkeypatch):
    monkeypatch.setattr(evaluator_module, 'NATIVE_BATCHES', native)
    preds, targets = batches()
    metric = MeanAveragePrecision(class_metrics=True, extended_summary=True, **given)
    metric.update(preds[:10], targets[:10])
    metric.update(preds[10:], targets[10:])
    found = metric.compute()
    reference = as_coco(preds, targets, **settings)
    assert list(found)[:12] == list(dropin.SUMMARY_KEYS)
    assert [found[k] for k in dropin.SUMMARY_KEYS] == [-1.0 if v != v else float(v) for v in reference.summary()]
    assert list(found['classes']) == [1, 3, 7]
    assert np.array_equal(found['precision'], reference.coco.precision)
    assert np.array_equal(found['recall'], reference.coco.recall)
    p = reference.coco.precision[:, :, 1, 0, -1]
    assert found['map_per_class'][1] == np.mean(p[p > -1])
    metric.reset()
    metric.update(preds[:3], targets[:3])
    assert metric.compute()['map'] == [-1.0 if v != v else float(v)
                                       for v in as_coco(preds[:3], targets[:3], **settings).summary()][0]


def test_micro_averaging_is_one_curve_over_all_classes():
    preds, targets = batches(1)
    metric = MeanAveragePrecision(average='micro')
    metric.update(preds, targets)
    assert metric.compute()['map'] == float(as_coco(preds, targets, one_category=True,
                                                    **AT_TORCH_THRESHOLDS).summary().AP)


@pytest.mark.parametrize('points', [None, [0.0, 0.2, 0.4, 0.6, 0.8, 1.0]])
def test_voc_protocol_through_the_same_keys(points):
    # rec_thresholds under VOC's protocol: its interpolated method at those points.
    preds, targets = batches(2)
    metric = MeanAveragePrecision(protocol='voc', rec_thresholds=points)
    metric.update(preds, targets)
    evaluator = scoring.Evaluator(classes=['1', '3', '7'], summary=True,
                                  **({} if points is None else dict(metric='101point', recall_points=points)))
    index = {1: 0, 3: 1, 7: 2}
    evaluator.update([dict(p, labels=np.array([index[v] for v in p['labels']])) for p in preds],
                     [{'boxes': t['boxes'], 'labels': np.array([index[v] for v in t['labels']]),
                       'difficult': t['iscrowd']} for t in targets])
    assert metric.compute()['map'] == evaluator.compute().summary().AP


@pytest.mark.parametrize('make, message', [
    (lambda: MeanAveragePrecision(iou_type='segm'), "iou_type: only 'bbox'"),
    (lambda: MeanAveragePrecision(average='weighted'), "average: 'macro' or 'micro'"),
    (lambda: MeanAveragePrecision(max_detection_thresholds=[1, 5, 50]), 'max_detection_thresholds'),
    (lambda: MeanAveragePrecision(iou_thresholds='half'), 'iou_thresholds: a list of numbers'),
    (lambda: MeanAveragePrecision(max_detection_thresholds=7), 'max_detection_thresholds: a list of numbers'),
    (lambda: MeanAveragePrecision().update({'boxes': []}, {'boxes': []}), 'lists of per-image dicts'),
    (lambda: MeanAveragePrecision().update([{'boxes': np.zeros((1, 4)), 'scores': [0.5], 'labels': [1.5]}],
                                           [{'boxes': np.zeros((0, 4)), 'labels': []}]), 'labels must be integers'),
    (lambda: MeanAveragePrecision().update([{'boxes': np.zeros((2, 4)), 'scores': [0.5], 'labels': [1, 1]}],
                                           [{'boxes': np.zeros((0, 4)), 'labels': []}]), 'different lengths'),
])
def test_bad_arguments_are_scoring_errors_that_name_them(make, message):
    with pytest.raises(scoring.ScoringError, match=message):
        make()
