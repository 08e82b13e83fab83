"""The COCO protocol against its reference tool, array by array, to the bit.

    check_coco.py REFERENCE_PYTHON      (make check-coco)

REFERENCE_PYTHON is an interpreter with the reference tool installed
(build/venv-reference): it runs in a child process of its own, never in this
one, with the very numpy this one runs (the stats are numpy's means, and
their last bit moves between numpy releases; a mismatch fails the check).
Compared: precision, recall, scores and the twelve stats, at the
default settings and at others (thresholds, recall points, caps, areas),
on the bundled sample, on VOC2007 test with both detectors of
../shared/data where present, and on a generated set made to hit the
protocol's edges: crowd regions, objects at the area edges, more than 100
detections in an image, images without objects or detections, a category
without objects, tied scores across and within images, overlaps exactly at
a threshold, zero-size detections, an annotation whose id is 0.
"""
from __future__ import division, print_function

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
REAL = os.path.join(os.path.dirname(ROOT), 'shared', 'data', 'voc2007-test')
SAMPLE = os.path.join(ROOT, 'datasets', 'sample', 'voc')

REFERENCE = r'''
import contextlib, io, json, sys
import numpy as np
from pycocotools.coco import COCO
from pycocotools.cocoeval import COCOeval
truth, results, settings, out = sys.argv[1:5]
settings = json.loads(settings)
with contextlib.redirect_stdout(io.StringIO()):
    gt = COCO(truth)
    dt = gt.loadRes(results)
    ev = COCOeval(gt, dt, 'bbox')
    if 'iou' in settings:
        ev.params.iouThrs = np.array(settings['iou'])
    if 'recall_points' in settings:
        ev.params.recThrs = np.array(settings['recall_points'])
    if 'caps' in settings:
        ev.params.maxDets = settings['caps']
    if 'areas' in settings:
        ev.params.areaRng = [list(r) for _, r in settings['areas']]
        ev.params.areaRngLbl = [n for n, _ in settings['areas']]
    ev.evaluate()
    ev.accumulate()
    ev.summarize()
np.savez(out, precision=ev.eval['precision'], recall=ev.eval['recall'], scores=ev.eval['scores'], stats=ev.stats,
         numpy=np.__version__)
'''

# Settings besides the defaults: each a dict of the reference's parameters.
SETTINGS = [
    ('defaults', {}),
    ('iou 0.33, 0.5, 0.75, 0.9', {'iou': [0.33, 0.5, 0.75, 0.9]}),
    ('caps 1, 5, 300', {'caps': [1, 5, 300]}),
    ('caps 100, 50, 10 (the last not the largest)', {'caps': [100, 50, 10]}),
    ('recall points 0:1 in 11', {'recall_points': [float(r) for r in np.linspace(0, 1, 11)]}),
    ('areas tiny, mid, all', {'areas': [['tiny', [0, 400]], ['mid', [400, 20000]], ['all', [0, 1e10]]]}),
]


def ours(truth, results, settings):
    from detscore.scoring import score
    kwargs = {}
    if 'iou' in settings:
        kwargs['iou'] = settings['iou']
    if 'recall_points' in settings:
        kwargs['recall_points'] = settings['recall_points']
    if 'caps' in settings:
        kwargs['max_detections'] = settings['caps']
    if 'areas' in settings:
        import collections
        kwargs['areas'] = collections.OrderedDict((n, tuple(r)) for n, r in settings['areas'])
    return score(coco=truth, results=results, **kwargs)


def compare(label, peers_python, truth, results, folder, voc_report=None):
    failures = 0
    for name, settings in SETTINGS:
        out = os.path.join(folder, 'reference.npz')
        subprocess.check_call([peers_python, '-c', REFERENCE, truth, results, json.dumps(settings), out])
        expected = np.load(out)
        report = ours(truth, results, settings)
        got = report.coco
        cells = []
        if str(expected['numpy']) != np.__version__:
            # The stats are numpy's means: their last bit moves between numpy releases.
            cells.append('the reference runs numpy %s, this side %s: the stats cannot be compared to the bit'
                         % (expected['numpy'], np.__version__))
        for key in ('precision', 'recall', 'scores', 'stats'):
            a, b = getattr(got, key), expected[key]
            if a.shape != b.shape:
                cells.append('%s: shape %s, the reference %s' % (key, a.shape, b.shape))
            elif not np.array_equal(a, b):
                cells.append('%s: %d of %d cells differ' % (key, int(np.count_nonzero(a != b)), a.size))
        if voc_report is not None and name == 'defaults':
            same = all(np.array_equal(getattr(voc_report.coco, k), expected[k])
                       for k in ('precision', 'recall', 'scores', 'stats'))
            if not same:
                cells.append("score(protocol='coco') on the VOC layout differs from its files")
        print('%-6s %-28s %-40s %s' % ('ok' if not cells else 'FAILED', label, name, '; '.join(cells)))
        failures += bool(cells)
    return failures


def voc_case(label, peers_python, root, results_folder, imageset, folder):
    from detscore.scoring import export_coco, score
    annotations = os.path.join(root, 'Annotations', '{}.xml')
    detections = os.path.join(root, results_folder, 'comp4_det_test_{}.txt')
    truth, results = os.path.join(folder, 'truth.json'), os.path.join(folder, 'results.json')
    export_coco(annotations, imageset, truth, detections, results, progress=None)
    voc = score(annotations, imageset, detections, protocol='coco', progress=None)
    return compare(label, peers_python, truth, results, folder, voc_report=voc)


def generated(folder, seed=7):
    """A set made to hit the protocol's edges (see the module's text)."""
    rng = random.Random(seed)
    images = [{'id': i} for i in (3, 1, 2, 10, 11, 12, 20, 21)]  # ids out of order; 12: nothing at all
    categories = [{'id': 5, 'name': 'a'}, {'id': 2, 'name': 'b'}, {'id': 9, 'name': 'no objects'}]
    annotations, detections = [], []

    def obj(image, cat, box, crowd=0, area=None, ident=None):
        annotations.append({'id': len(annotations) + 1 if ident is None else ident, 'image_id': image,
                            'category_id': cat, 'bbox': box, 'area': box[2] * box[3] if area is None else area,
                            'iscrowd': crowd})

    def det(image, cat, box, score):
        detections.append({'image_id': image, 'category_id': cat, 'bbox': box, 'score': score})
    # Objects at the area edges: 32 x 32 is both small and medium, 96 x 96 medium and large.
    obj(1, 5, [0, 0, 32, 32])
    obj(1, 5, [100, 100, 96, 96])
    obj(1, 5, [300, 300, 10, 10], area=1024)  # the annotated area decides, not the box
    det(1, 5, [0, 0, 32, 32], 0.9)
    det(1, 5, [100, 100, 96, 96], 0.9)        # tied with the one above
    det(1, 5, [300, 300, 10, 10], 0.8)
    # Overlap exactly 0.5 and 0.75 (matches at and below those thresholds).
    obj(2, 5, [0, 0, 10, 10])
    det(2, 5, [0, 0, 10, 5], 0.7)
    obj(2, 5, [50, 50, 20, 20])
    det(2, 5, [50, 50, 20, 15], 0.7)
    # A crowd region overlapping more than an ordinary object; a zero-size detection in a crowd region.
    obj(3, 5, [0, 0, 100, 100], crowd=1)
    obj(3, 5, [10, 10, 30, 30])
    det(3, 5, [12, 12, 30, 30], 0.6)
    det(3, 5, [0, 0, 90, 90], 0.6)
    det(3, 5, [40, 40, 0, 10], 0.95)
    det(3, 5, [60, 60, 20, 20], 0.5)
    # An annotation whose id is 0.
    obj(10, 2, [5, 5, 40, 40], ident=0)
    det(10, 2, [5, 5, 40, 40], 0.99)
    # More than 100 detections in an image, with ties within it.
    for j in range(20):
        obj(11, 2, [rng.randint(0, 400), rng.randint(0, 400), rng.randint(4, 80), rng.randint(4, 80)])
    for j in range(150):
        box = [rng.randint(0, 420), rng.randint(0, 420), rng.randint(1, 90), rng.randint(1, 90)]
        det(11, 2, box, round(rng.random(), 1))
    # Detections without objects (image 20), objects without detections (image 21).
    det(20, 2, [1, 1, 5, 5], 0.3)
    det(20, 5, [1, 1, 500, 500], 0.3)
    obj(21, 2, [10, 10, 300, 200])
    obj(21, 5, [10.5, 10.25, 33.3, 12.7])
    # The category without objects has detections.
    det(2, 9, [0, 0, 10, 10], 0.5)
    truth = os.path.join(folder, 'truth.json')
    results = os.path.join(folder, 'results.json')
    with open(truth, 'w') as f:
        json.dump({'images': images, 'annotations': annotations, 'categories': categories}, f)
    with open(results, 'w') as f:
        json.dump(detections, f)
    return truth, results


def main():
    peers_python = sys.argv[1]
    folder = tempfile.mkdtemp(prefix='detscore-check-coco-')
    failures = 0
    try:
        failures += voc_case('bundled sample', peers_python, SAMPLE, 'results',
                             os.path.join(SAMPLE, 'ImageSets', 'Main', 'test.txt'), folder)
        if os.path.isdir(REAL):
            for results in ('results-a', 'results-b'):
                failures += voc_case('voc2007-test ' + results, peers_python, REAL, results,
                                     os.path.join(REAL, 'ImageSets', 'Main', 'test.txt'), folder)
        else:
            print('skipped: VOC2007 test (no %s)' % REAL)
        truth, results = generated(folder)
        failures += compare('generated edges', peers_python, truth, results, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if failures:
        print('check-coco: %d comparisons differ from the reference' % failures)
        sys.exit(1)
    print('check-coco: every array and stat equals the reference, to the bit')


if __name__ == '__main__':
    main()
