"""Scoring from a training loop against scoring from files, in one run.

    python scripts/bench_training.py [DATA_ROOT RESULTS]

On VOC2007 test (../shared/data) when present, else the synthetic set that
scripts/bench.py writes: 20 classes at IoU 0.5:0.95. Each mode runs in a
fresh process (pinned to 1, 2 or all processors) and times its first call
and a second one; the arrays are built before the timing, as a model's
outputs would exist. The outputs are loaded from an .npz made once, so a
process's peak is its scoring's and its arrays'. Modes: score from files
(annots.pkl current), score from columns, the Evaluator fed batches of 16 images then compute(), and
score(summary=True) against a plain call. Prints ratios against the files.
"""
from __future__ import division, print_function

import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
REAL = os.path.join(os.path.dirname(ROOT), 'shared', 'data', 'voc2007-test')
SYNTHETIC = os.path.join(ROOT, 'build', 'bench-data')
PYTHON3 = sys.version_info[0] >= 3
BATCH = 16
# The build this interpreter imports, found as the suite finds it: the source
# tree itself on 2.7, the per-version build folder on 3.x (or DETSCORE_BUILD_LIB).
sys.path.insert(0, ROOT if not PYTHON3 else os.environ.get(
    'DETSCORE_BUILD_LIB', os.path.join(ROOT, 'build', 'py%d.%d' % sys.version_info[:2])))


def package():
    if PYTHON3:
        import detscore as classic
        from detscore import scoring
    else:
        from datasets import detscore as classic
        from datasets import scoring
    return classic, scoring


def data_paths(root, results):
    return (os.path.join(root, 'Annotations', '{}.xml'), os.path.join(root, 'ImageSets', 'Main', 'test.txt'),
            os.path.join(root, results, 'comp4_det_test_{}.txt'))


def model_outputs(paths, classes, classic):
    """Per image its prediction and target dicts, as a training loop has them."""
    import numpy as np
    annopath, imageset, detpath = paths
    with open(imageset) as f:
        ids = [line.strip() for line in f]
    found = dict((i, ([], [], [])) for i in ids)
    for k, c in enumerate(classes):
        with open(detpath.format(c)) as f:
            for line in f:
                fields = line.split()
                entry = found[fields[0]]
                entry[0].append([float(v) for v in fields[2:6]])
                entry[1].append(float(fields[1]))
                entry[2].append(k)
    index = dict((c, k) for k, c in enumerate(classes))
    predictions, targets = [], []
    for at, i in enumerate(ids):
        boxes, scores, labels = found[i]
        predictions.append({'boxes': np.array(boxes, dtype=np.float64).reshape(-1, 4), 'scores': np.array(scores),
                            'labels': np.array(labels, dtype=np.int64), 'image_id': at})
        records = [r for r in classic.parse_rec(annopath.format(i)) if r['name'] in index]
        targets.append({'boxes': np.array([r['bbox'] for r in records], dtype=np.float64).reshape(-1, 4),
                        'labels': np.array([index[r['name']] for r in records], dtype=np.int64),
                        'difficult': np.array([r['difficult'] for r in records], dtype=np.uint8)})
    return ids, predictions, targets


def save_outputs(root, results, path):
    """The model outputs as columns in an .npz: the measuring processes load
    them without the temporary lists that parsing text makes, so that their
    peak memory is the scoring's and the arrays'."""
    import numpy as np
    classic, scoring = package()
    ids, predictions, targets = model_outputs(data_paths(root, results), sorted(scoring.VOC_CLASSES), classic)
    truth, detections = columns_of(predictions, targets)
    np.savez(path, ids=np.array(ids), t_image=truth[0], t_label=truth[1], t_boxes=truth[2], t_difficult=truth[3],
             image=detections[0], label=detections[1], scores=detections[2], boxes=detections[3])


def load_outputs(path):
    """ids, per-image predictions and targets (views of the loaded columns), and the columns."""
    import numpy as np
    data = np.load(path)
    ids = [str(i) for i in data['ids']]
    truth = (data['t_image'], data['t_label'], data['t_boxes'], data['t_difficult'])
    detections = (data['image'], data['label'], data['scores'], data['boxes'])
    det_ends = np.searchsorted(detections[0], np.arange(1, len(ids) + 1))
    obj_ends = np.searchsorted(truth[0], np.arange(1, len(ids) + 1))
    predictions, targets = [], []
    d0 = o0 = 0
    for k in range(len(ids)):
        d1, o1 = det_ends[k], obj_ends[k]
        predictions.append({'boxes': detections[3][d0:d1], 'scores': detections[2][d0:d1],
                            'labels': detections[1][d0:d1], 'image_id': k})
        targets.append({'boxes': truth[2][o0:o1], 'labels': truth[1][o0:o1], 'difficult': truth[3][o0:o1]})
        d0, o0 = d1, o1
    return ids, predictions, targets, truth, detections


def columns_of(predictions, targets):
    import numpy as np
    image = np.concatenate([np.full(len(p['scores']), k, dtype=np.int64) for k, p in enumerate(predictions)])
    t_image = np.concatenate([np.full(len(t['labels']), k, dtype=np.int64) for k, t in enumerate(targets)])
    truth = (t_image, np.concatenate([t['labels'] for t in targets]), np.concatenate([t['boxes'] for t in targets]),
             np.concatenate([t['difficult'] for t in targets]))
    detections = (image, np.concatenate([p['labels'] for p in predictions]),
                  np.concatenate([p['scores'] for p in predictions]), np.concatenate([p['boxes'] for p in predictions]))
    return truth, detections


def measure(mode, root, results, threads, cachedir, outputs):
    """One mode in this process: its first and second call, in seconds, and the peak."""
    import numpy as np
    classic, scoring = package()
    paths = data_paths(root, results)
    classes = sorted(scoring.VOC_CLASSES)
    settings = dict(iou='0.5:0.95', threads=threads)
    extra = {}
    if mode == 'files' or mode == 'summary':
        call = lambda: scoring.score(paths[0], paths[1], paths[2], cachedir=cachedir, progress=None,
                                     classes=classes, summary=mode == 'summary',
                                     **({} if mode == 'summary' else dict(iou='0.5:0.95', threads=threads)))
    else:
        ids, predictions, targets, truth, detections = load_outputs(outputs)
        if mode == 'columns':
            call = lambda: scoring.score(truth, ids, detections, classes=classes, **settings)
        else:
            def call():
                evaluator = scoring.Evaluator(classes=classes, **settings)
                for k in range(0, len(predictions), BATCH):
                    evaluator.update(predictions[k:k + BATCH], targets[k:k + BATCH])
                return evaluator.compute()
            # update alone, per batch, and the bare copy of the same arrays
            evaluator = scoring.Evaluator(classes=classes, **settings)
            start = time.time()
            for k in range(0, len(predictions), BATCH):
                evaluator.update(predictions[k:k + BATCH], targets[k:k + BATCH])
            batches = (len(predictions) + BATCH - 1) // BATCH
            extra['update_us'] = (time.time() - start) / batches * 1e6
            del evaluator  # its columns are no part of the calls' peak
            start = time.time()
            for k in range(0, len(predictions), BATCH):
                np.concatenate([p['boxes'] for p in predictions[k:k + BATCH]])
                np.concatenate([p['scores'] for p in predictions[k:k + BATCH]])
                np.concatenate([p['labels'] for p in predictions[k:k + BATCH]])
                np.concatenate([t['boxes'] for t in targets[k:k + BATCH]])
                np.concatenate([t['labels'] for t in targets[k:k + BATCH]])
                np.concatenate([t['difficult'] for t in targets[k:k + BATCH]])
            extra['copy_us'] = (time.time() - start) / batches * 1e6
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0  # the outputs loaded, nothing scored
    start = time.time()
    call()
    first = time.time() - start
    start = time.time()
    call()
    again = time.time() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps(dict(extra, first=first, again=again, peak_mb=peak, base_mb=base)))


def pinned(threads):
    if threads >= os.sysconf('SC_NPROCESSORS_ONLN'):
        return []
    return ['taskset', '-c', '0-%d' % (threads - 1)]


def run(mode, root, results, threads, cachedir, outputs, repeats=3):
    best = None
    for _ in range(repeats):
        out = subprocess.check_output(pinned(threads) + [sys.executable, os.path.abspath(__file__), '--measure',
                                                         json.dumps([mode, root, results, threads, cachedir, outputs])])
        got = json.loads(out.decode().strip().splitlines()[-1])
        if best is None or got['first'] + got['again'] < best['first'] + best['again']:
            best = got
    return best


def main():
    if len(sys.argv) == 3 and sys.argv[1] == '--measure':
        measure(*json.loads(sys.argv[2]))
        return
    if len(sys.argv) == 3 and sys.argv[1] == '--cache':  # annots.pkl, current
        root, results, cachedir = json.loads(sys.argv[2])
        paths = data_paths(root, results)
        sys.stdout = open(os.devnull, 'w')
        package()[0].detscore(paths[2], paths[0], paths[1], 'dog', cachedir)
        return
    if len(sys.argv) == 3 and sys.argv[1] == '--save':
        save_outputs(*json.loads(sys.argv[2]))
        return
    root, results = (sys.argv[1], sys.argv[2]) if len(sys.argv) == 3 else (
        (REAL, 'results-a') if os.path.isdir(REAL) else (SYNTHETIC, 'results'))
    all_threads = len(os.sched_getaffinity(0)) if hasattr(os, 'sched_getaffinity') else os.sysconf(
        'SC_NPROCESSORS_ONLN')
    cachedir = tempfile.mkdtemp(prefix='detscore-bench-training-')
    try:
        subprocess.check_call([sys.executable, os.path.abspath(__file__), '--cache', json.dumps([root, results, cachedir])])
        outputs = os.path.join(cachedir, 'outputs.npz')
        # In a child: a child's peak memory starts from its parent's.
        subprocess.check_call([sys.executable, os.path.abspath(__file__), '--save',
                               json.dumps([root, results, outputs])])
        print('Scoring from a training loop: %s, 20 classes, IoU 0.5:0.95 (best of 3 fresh processes)' % root)
        print()
        print('| processors | mode | first call | again | peak MB | over its inputs, MB | first / files | again / files |')
        print('|---|---|---|---|---|---|---|---|')
        for threads in sorted(set([1, 2, all_threads])):
            files = run('files', root, results, threads, cachedir, outputs)
            for mode in ('files', 'columns', 'evaluator', 'summary'):
                got = files if mode == 'files' else run(mode, root, results, threads, cachedir, outputs)
                print('| %d | %s | %.1f ms | %.1f ms | %.0f | %.0f | %.2f | %.2f |' % (
                    threads, {'files': 'score, files (annots.pkl current)', 'columns': 'score, columns',
                              'evaluator': 'Evaluator, batches of 16, then compute()',
                              'summary': 'score, files, summary=True'}[mode],
                    got['first'] * 1e3, got['again'] * 1e3, got['peak_mb'], got['peak_mb'] - got['base_mb'],
                    got['first'] / files['first'],
                    got['again'] / files['again']))
                if mode == 'evaluator':
                    print('| %d | update of 16 images: %.0f us, of which the bare copy %.0f us | | | | | | |' % (
                        threads, got['update_us'], got['copy_us']))
    finally:
        shutil.rmtree(cachedir, ignore_errors=True)


if __name__ == '__main__':
    main()
