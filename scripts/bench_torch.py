"""The training loop with torch, in one run: tensors against numpy arrays,
the drop-in metric against the torch metric's own, and a sync across 4 ranks.

    build/venv-torch/bin/python scripts/bench_torch.py [DATA_ROOT RESULTS]

Run with an interpreter that has torch (and, for the comparison,
the torch metric's package with pycocotools and faster-coco-eval) and detscore installed
by `pip install .`: build/venv-torch, never a dependency of the package or
its tests. On VOC2007 test (../shared/data) when present, else the
synthetic set that scripts/bench.py writes. The model outputs are built
before the timing, as a model's outputs would exist: per image float32
boxes and scores and int64 labels, as tensors and as numpy arrays of the
same dtypes. Prints:
- 310 updates of 16 images, tensors against numpy arrays (best of 5, in turn);
- MeanAveragePrecision (COCO protocol, 0.5:0.95) of detscore.torch against
  the torch metric's with each backend: update + compute, every key compared;
- Evaluator.synced over 4 gloo ranks on 127.0.0.1 against one evaluator of
  every image: the figures compared bit for bit, and the sync's time.
"""
from __future__ import division, print_function

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
REAL = os.path.join(os.path.dirname(ROOT), 'shared', 'data', 'voc2007-test')
SYNTHETIC = os.path.join(ROOT, 'build', 'bench-data')
BATCH = 16
RANKS = 4


def outputs(root, results):
    """Per image (id, prediction, target) as numpy arrays of the dtypes a
    detector gives: float32 boxes and scores, int64 labels; the difficult
    objects left out, as the usual torch datasets leave them."""
    import importlib.util
    import numpy as np
    # bench_training reads the outputs; it puts a build folder first on the path unless told
    # where the package is: here, where pip installed it.
    installed = os.path.dirname(os.path.dirname(importlib.util.find_spec('detscore').origin))
    os.environ['DETSCORE_BUILD_LIB'] = installed
    sys.path.insert(0, HERE)
    import bench_training
    classic, scoring = bench_training.package()
    classes = sorted(scoring.VOC_CLASSES)
    _, predictions, targets = bench_training.model_outputs(bench_training.data_paths(root, results), classes, classic)
    images = []
    for p, t in zip(predictions, targets):
        kept = t['difficult'] == 0
        images.append((p['image_id'], {'boxes': p['boxes'].astype(np.float32), 'scores': p['scores'].astype(np.float32),
                                       'labels': p['labels']},
                       {'boxes': t['boxes'][kept].astype(np.float32), 'labels': t['labels'][kept]}))
    return classes, images


def as_tensors(images):
    import torch
    return [(i, dict((k, torch.from_numpy(v)) for k, v in p.items()),
             dict((k, torch.from_numpy(v)) for k, v in t.items())) for i, p, t in images]


def batches_of(images, with_ids=True):
    for b in range(0, len(images), BATCH):
        chunk = images[b:b + BATCH]
        predictions = [dict(p, image_id=i) if with_ids else p for i, p, _ in chunk]
        targets = [t for _, _, t in chunk]
        yield predictions, targets


UPDATE_KINDS = ('numpy', 'torch', 'torch, image by image')


def time_updates(classes, images, rounds=5):
    """Best time of all the updates, numpy arrays and tensors in turn, and
    tensors through the image-by-image reader (the way they took before
    the native reader read them)."""
    from detscore.scoring import Evaluator
    from detscore.scoring import evaluator as evaluator_module
    tensors = as_tensors(images)
    best = dict((kind, float('inf')) for kind in UPDATE_KINDS)
    prepared = {'numpy': list(batches_of(images)), 'torch': list(batches_of(tensors))}
    prepared['torch, image by image'] = prepared['torch']
    for _ in range(rounds):
        for kind in UPDATE_KINDS:
            evaluator_module.NATIVE_BATCHES = kind != 'torch, image by image'
            evaluator = Evaluator(classes=classes, iou='0.5:0.95')
            start = time.perf_counter()
            for predictions, targets in prepared[kind]:
                evaluator.update(predictions, targets)
            best[kind] = min(best[kind], time.perf_counter() - start)
    evaluator_module.NATIVE_BATCHES = True
    return best, len(prepared['numpy'])


def metric_keys(result):
    import torch
    return dict((k, v.detach().cpu().numpy() if isinstance(v, torch.Tensor) else v) for k, v in result.items())


def compare_metrics(classes, images):
    """detscore.torch against the torch metric (each backend that imports):
    update + compute time, and which keys differ."""
    import numpy as np
    from detscore.torch import MeanAveragePrecision as Ours
    tensors = as_tensors(images)
    batches = list(batches_of(tensors, with_ids=False))
    rows = []

    def run(make):
        metric = make()
        start = time.perf_counter()
        for predictions, targets in batches:
            metric.update(predictions, targets)
        result = metric.compute()
        return time.perf_counter() - start, metric_keys(result)
    ours_time, ours = run(lambda: Ours(class_metrics=True))
    rows.append(('detscore.torch', ours_time, None))
    try:
        from torchmetrics.detection import MeanAveragePrecision as Theirs
    except ImportError as error:
        print('the torch metric: not installed (%s): no comparison' % error)
        return rows, ours
    for backend in ('pycocotools', 'faster_coco_eval'):
        try:
            elapsed, theirs = run(lambda: Theirs(class_metrics=True, backend=backend))
        except Exception as error:  # a backend that is not installed
            print('the torch metric, backend %s: not run (%s: %s)' % (backend, type(error).__name__, error))
            continue
        differ = [k for k in sorted(theirs) if k in ours and not np.array_equal(np.asarray(ours[k]),
                                                                               np.asarray(theirs[k]))]
        missing = [k for k in sorted(theirs) if k not in ours]
        rows.append(('the torch metric, backend %s' % backend, elapsed, (differ, missing, theirs)))
    return rows, ours


def rank_main(rank, port, shards_path, out_path):
    """One of RANKS processes: its share of the images, then synced."""
    import pickle
    import warnings
    warnings.simplefilter('ignore')  # each rank's figures' warnings: the check compares them
    import torch.distributed as dist
    from detscore.scoring import Evaluator
    dist.init_process_group('gloo', init_method='tcp://127.0.0.1:%d' % port, rank=rank, world_size=RANKS)
    with open(shards_path, 'rb') as f:
        classes, images = pickle.load(f)
    evaluator = Evaluator(classes=classes, iou='0.5:0.95')
    for predictions, targets in batches_of(images[rank::RANKS]):
        evaluator.update(predictions, targets)

    def all_gather(value):
        gathered = [None] * dist.get_world_size()
        dist.all_gather_object(gathered, value)
        return gathered
    dist.barrier()
    start = time.perf_counter()
    merged = evaluator.synced(all_gather)
    elapsed = time.perf_counter() - start
    report = merged.compute()
    if rank == 0:
        with open(out_path, 'wb') as f:
            pickle.dump((elapsed, report.mean_ap, dict((c, report.ap[c]) for c in report.classes)), f)
    dist.destroy_process_group()


def sync_check(classes, images):
    import pickle
    import socket
    import subprocess
    import tempfile
    from detscore.scoring import Evaluator
    folder = tempfile.mkdtemp(prefix='detscore-sync-')
    shards, out = os.path.join(folder, 'images.pkl'), os.path.join(folder, 'out.pkl')
    with open(shards, 'wb') as f:
        pickle.dump((classes, images), f)
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        port = s.getsockname()[1]
    children = [subprocess.Popen([sys.executable, __file__, '--rank', str(r), str(port), shards, out])
                for r in range(RANKS)]
    codes = [c.wait() for c in children]
    if any(codes):
        return None, 'a rank failed: exit codes %s' % codes
    with open(out, 'rb') as f:
        elapsed, mean_ap, ap = pickle.load(f)
    one = Evaluator(classes=classes, iou='0.5:0.95')
    # One evaluator of every image, in the order the ranks' merge puts them (by image id).
    for predictions, targets in batches_of(sorted(images, key=lambda image: image[0])):
        one.update(predictions, targets)
    report = one.compute()
    same = report.mean_ap == mean_ap and all(report.ap[c] == ap[c] for c in report.classes)
    return elapsed, 'bit for bit the same as one evaluator' if same else 'DIFFERS from one evaluator'


def main():
    import warnings
    warnings.simplefilter('ignore')  # the figures' warnings are not what is timed
    import torch
    if len(sys.argv) > 2 and sys.argv[1] != '--rank':
        root, results = sys.argv[1], sys.argv[2]
    elif os.path.isdir(REAL):
        root, results = REAL, 'results-a'
    else:
        root, results = SYNTHETIC, 'results'
    classes, images = outputs(root, results)
    print('torch %s, %s, %d images, %d processors' % (torch.__version__, root, len(images),
                                                      len(os.sched_getaffinity(0))))
    best, count = time_updates(classes, images)
    print('| updates (%d batches of %d), best of 5 in turn | numpy arrays | tensors | tensors, image by image '
          '| tensors / numpy | image by image / numpy |' % (count, BATCH))
    print('|---|---|---|---|---|---|')
    print('| | %.1f ms | %.1f ms | %.1f ms | %.2f | %.2f |' % (
        best['numpy'] * 1e3, best['torch'] * 1e3, best['torch, image by image'] * 1e3,
        best['torch'] / best['numpy'], best['torch, image by image'] / best['numpy']))
    rows, ours = compare_metrics(classes, images)
    print()
    print('| MeanAveragePrecision, update + compute | time | / detscore.torch | keys |')
    print('|---|---|---|---|')
    for name, elapsed, found in rows:
        if found is None:
            print('| %s | %.1f ms | 1.00 | %d keys |' % (name, elapsed * 1e3, len(ours)))
            continue
        differ, missing, theirs = found
        said = 'every key equal' if not differ and not missing else 'differ: %s%s' % (
            ', '.join(differ), '; not given: %s' % ', '.join(missing) if missing else '')
        print('| %s | %.1f ms | %.1f | %s |' % (name, elapsed * 1e3, elapsed / rows[0][1], said))
    elapsed, said = sync_check(classes, images)
    print()
    print('Evaluator.synced over %d gloo ranks: %s%s' % (RANKS, said, '' if elapsed is None else
                                                         ', the sync %.1f ms' % (elapsed * 1e3)))


if __name__ == '__main__':
    if len(sys.argv) > 1 and sys.argv[1] == '--rank':
        rank_main(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])
    else:
        main()
