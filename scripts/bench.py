"""Benchmark of the native paths against the reference path, in one run.

    make bench                      (2.7)
    make bench PYTHON=python3.12    (the package detscore on 3.x)

Makes a deterministic data set the size of VOC2007 test (4,952 images,
20 classes, about 130,000 detections) under build/bench-data, then times,
each in a fresh process so that its peak memory is its own:
  - the first call, which reads every annotation file and writes the cache;
  - 20 class calls on the cache;
  - voc_ap on 200,000 points;
once through the native paths and once through the reference path (forced
by rebinding the module's np, cPickle and ET to transparent proxies). A
second, "messy" set has 2% degenerate boxes (zero-width, reversed, negative
corners) in both the annotations and the detections, as labelling-tool
exports do. With ../shared/data/voc2007-test present, the real annotations
and detections are measured too. Last, the cost of the freshness check of
a cached call without its folder watch (one stat per listed annotation
file) is bounded by timing os.stat over the listed files. Then the native
cached call's fixed cost (an empty detection file) and cost per detection,
at VOC2007 test's size, at 20 times that (99,040 images, 2.6 M detections)
and on one class of 1,000,000 detections (`scripts/bench.py --costs` runs
only these; `--classic` runs everything but the scoring API's part).
`scripts/bench.py --against OTHER_CHECKOUT` times this
checkout's native first call and cached calls, and score() cold, warm and
again, against another built checkout's, interleaved in one run.

Then the scoring API (`score`): the whole data set, 20 classes, at IoU 0.5
and at the ten thresholds 0.5:0.95, cold (no annots.pkl: every annotation
file is read) and warm (annots.pkl present, a fresh process), on all the
processors and on 2 (the process pinned to two of them), and "again" (a
second call in a process that has scored the data set), against 20 (and
200) classic native calls and 20 reference calls in the same run; and peak
memory on a set 20 times the size of VOC2007 test.
"""
from __future__ import print_function

import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON3 = sys.version_info[0] >= 3
# 2.7 builds datasets.detscore in place; 3.x the package detscore into
# build/py3.X (the Makefile says where).
sys.path.insert(0, ROOT if not PYTHON3 else os.environ.get(
    'DETSCORE_BUILD_LIB', os.path.join(ROOT, 'build', 'py%d.%d' % sys.version_info[:2])))
CLASSES = ['aeroplane', 'bicycle', 'bird', 'boat', 'bottle', 'bus', 'car', 'cat', 'chair', 'cow',
           'diningtable', 'dog', 'horse', 'motorbike', 'person', 'pottedplant', 'sheep', 'sofa',
           'train', 'tvmonitor']
SYNTHETIC = os.path.join(ROOT, 'build', 'bench-data')
MESSY = os.path.join(ROOT, 'build', 'bench-messy')
LARGE = os.path.join(ROOT, 'build', 'bench-x20')
DEGENERATE_SHARE = 0.02
REAL = os.path.join(os.path.dirname(ROOT), 'shared', 'data', 'voc2007-test')


def degenerate(rng, box):
    """A box as labelling tools sometimes write it: zero-width, reversed or
    with negative corners."""
    x1, y1, x2, y2 = box
    kind = rng.randrange(3)
    if kind == 0:
        return (x1, y1, x1 - 1, y2)
    if kind == 1:
        return (x2, y2, x1, y1)
    return (x1 - 300, y1 - 200, x2 - 300, y2 - 200)


def make_synthetic(root, images=4952, detections=130000, seed=2007, messy=False):
    marker = os.path.join(root, 'complete')
    if os.path.exists(marker):
        return
    if os.path.isdir(root):
        shutil.rmtree(root)
    rng = random.Random(seed)
    os.makedirs(os.path.join(root, 'Annotations'))
    os.makedirs(os.path.join(root, 'ImageSets', 'Main'))
    os.makedirs(os.path.join(root, 'results'))
    ids = ['%06d' % (i + 1) for i in range(images)]
    truth = {}
    for image_id in ids:
        objects = []
        for _ in range(1 + int(rng.random() * 5)):
            w, h = int(20 + rng.random() * 200), int(20 + rng.random() * 200)
            x, y = int(rng.random() * 280), int(rng.random() * 150)
            box = (x, y, x + w, y + h)
            if messy and rng.random() < DEGENERATE_SHARE:
                box = degenerate(rng, box)
            objects.append((rng.choice(CLASSES), box, int(rng.random() < 0.2)))
        truth[image_id] = objects
        parts = ['<annotation>\n\t<filename>%s.jpg</filename>\n' % image_id]
        for name, box, difficult in objects:
            parts.append('\t<object>\n\t\t<name>%s</name>\n\t\t<pose>Unspecified</pose>\n'
                         '\t\t<truncated>0</truncated>\n\t\t<difficult>%d</difficult>\n'
                         '\t\t<bndbox>\n\t\t\t<xmin>%d</xmin>\n\t\t\t<ymin>%d</ymin>\n'
                         '\t\t\t<xmax>%d</xmax>\n\t\t\t<ymax>%d</ymax>\n\t\t</bndbox>\n\t</object>\n'
                         % ((name, difficult) + box))
        parts.append('</annotation>\n')
        with open(os.path.join(root, 'Annotations', image_id + '.xml'), 'w') as f:
            f.write(''.join(parts))
    with open(os.path.join(root, 'ImageSets', 'Main', 'test.txt'), 'w') as f:
        f.write(''.join(i + '\n' for i in ids))
    per_class = dict((c, []) for c in CLASSES)
    for _ in range(detections):
        image_id = rng.choice(ids)
        objects = truth[image_id]
        if rng.random() < 0.5:
            name, box, _ = rng.choice(objects)
            box = [v + rng.uniform(-15, 15) for v in box]
        else:
            name = rng.choice(CLASSES)
            x, y = rng.random() * 300, rng.random() * 200
            box = [x, y, x + rng.random() * 200, y + rng.random() * 150]
        if messy and rng.random() < DEGENERATE_SHARE:
            box = degenerate(rng, box)
        per_class[name].append('%s %.6f %.1f %.1f %.1f %.1f\n' % ((image_id, round(rng.random(), 3)) + tuple(box)))
    for name, lines in per_class.items():
        with open(os.path.join(root, 'results', 'comp4_det_test_%s.txt' % name), 'w') as f:
            f.write(''.join(lines))
    open(marker, 'w').close()


def layout(root, results):
    return (os.path.join(root, results, 'comp4_det_test_{}.txt'),
            os.path.join(root, 'Annotations', '{}.xml'),
            os.path.join(root, 'ImageSets', 'Main', 'test.txt'))


# ---- one measurement, in its own process --------------------------------

def import_module():
    """The scorer and the name and module of its pickle global, on this host."""
    if PYTHON3:
        import pickle
        import detscore as ds
        return ds, 'pickle', pickle
    import cPickle
    import datasets.detscore as ds
    return ds, 'cPickle', cPickle


def measure(task, path, detpath, annopath, imageset, cachedir):
    import numpy as np
    ds, pickle_name, pickle_module = import_module()
    if path == 'reference':
        class Transparent(object):
            def __init__(self, target):
                self._target = target

            def __getattr__(self, name):
                return getattr(self._target, name)
        import xml.etree.ElementTree as ET
        ds.np, ds.ET = Transparent(np), Transparent(ET)
        setattr(ds, pickle_name, Transparent(pickle_module))
    import warnings
    warnings.simplefilter('ignore')  # the messy set warns; showing it is not what is measured
    devnull = open(os.devnull, 'w')
    saved, sys.stdout = sys.stdout, devnull
    try:
        if task == 'first call':
            start = time.time()
            ds.detscore(detpath, annopath, imageset, CLASSES[0], cachedir)
            elapsed = time.time() - start
        elif task == '20 cached class calls':
            ds.detscore(detpath, annopath, imageset, CLASSES[0], cachedir)  # the cache exists
            start = time.time()
            for name in CLASSES:
                ds.detscore(detpath, annopath, imageset, name, cachedir)
            elapsed = time.time() - start
        else:
            rng = np.random.RandomState(0)
            hits = rng.rand(200000) < 0.3
            tp, fp = np.cumsum(hits).astype(float), np.cumsum(~hits).astype(float)
            rec, prec = tp / 70000.0, tp / np.maximum(tp + fp, np.finfo(np.float64).eps)
            start = time.time()
            for flag in (False, True):
                ds.voc_ap(rec, prec, flag)
            elapsed = time.time() - start
    finally:
        sys.stdout = saved
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({'seconds': elapsed, 'peak_mb': peak_mb}))


def measure_costs(detpath, annopath, imageset, cachedir, classes):
    """The native cached call's costs, in this process: the fixed cost (a
    call on an empty detection file, best of 50) and the mean cached call
    over `classes` (best of 3 passes), with the detections they read."""
    ds = import_module()[0]
    classes = [str(name) for name in json.loads(classes)]  # str, not 2.7's unicode: a unicode class name is not native
    empty = os.path.join(cachedir, 'empty_{}.txt')
    open(empty.format('none'), 'w').close()
    devnull = open(os.devnull, 'w')
    saved, sys.stdout = sys.stdout, devnull
    try:
        ds.detscore(detpath, annopath, imageset, classes[0], cachedir)  # writes the cache
        fixed = None
        for _ in range(50):
            start = time.time()
            ds.detscore(empty, annopath, imageset, 'none', cachedir)
            elapsed = time.time() - start
            fixed = elapsed if fixed is None else min(fixed, elapsed)
        passes = None
        for _ in range(3):
            start = time.time()
            for name in classes:
                ds.detscore(detpath, annopath, imageset, name, cachedir)
            elapsed = time.time() - start
            passes = elapsed if passes is None else min(passes, elapsed)
    finally:
        sys.stdout = saved
    detections = 0
    for name in classes:
        with open(detpath.format(name), 'rb') as f:
            detections += sum(1 for _ in f)
    with open(imageset) as f:
        images = sum(1 for _ in f)
    print(json.dumps({'fixed': fixed, 'per_call': passes / len(classes), 'calls': len(classes),
                      'detections': detections, 'images': images,
                      'peak_mb': resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}))


def make_million(root):
    """results-1m/comp4_det_test_car.txt: 1,000,000 detections of one
    class on the large set, its own car lines repeated with new scores."""
    folder = os.path.join(root, 'results-1m')
    path = os.path.join(folder, 'comp4_det_test_car.txt')
    if os.path.exists(path):
        return
    if not os.path.isdir(folder):
        os.makedirs(folder)
    with open(os.path.join(root, 'results', 'comp4_det_test_car.txt')) as f:
        lines = [line.split() for line in f]
    rng = random.Random(1000000)
    with open(path + '.part', 'w') as f:
        f.write(''.join('%s %.6f %s\n' % (lines[i % len(lines)][0], round(rng.random(), 3),
                                           ' '.join(lines[i % len(lines)][2:])) for i in range(1000000)))
    os.rename(path + '.part', path)


def cost_rows():
    """The native cached call at VOC2007 test's size, at 20 times that, and
    on one class of 1,000,000 detections: fixed and per-detection costs."""
    runs = [('synthetic', layout(SYNTHETIC, 'results'), CLASSES),
            ('synthetic x20', layout(LARGE, 'results'), CLASSES),
            ('synthetic x20, 1M detections', layout(LARGE, 'results-1m'), ['car'])]
    if os.path.isdir(REAL):
        runs.insert(1, ('voc2007-test results-a', layout(REAL, 'results-a'), CLASSES))
    rows = []
    for label, data, classes in runs:
        cachedir = tempfile.mkdtemp(prefix='detscore-bench-')
        try:
            out = subprocess.check_output([sys.executable, os.path.abspath(__file__), '--measure-costs',
                                           json.dumps(list(data) + [cachedir, json.dumps(classes)])])
        finally:
            shutil.rmtree(cachedir, ignore_errors=True)
        got = json.loads(out.decode().strip().splitlines()[-1])
        per_detection = (got['per_call'] - got['fixed']) * got['calls'] / max(got['detections'], 1)
        rows.append((label, got, per_detection))
    print('The native cached call: fixed cost (an empty detection file) and cost per detection')
    print()
    print('| data | images | detections per call | cached call | fixed cost | per detection | peak MB |')
    print('|---|---|---|---|---|---|---|')
    for label, got, per_detection in rows:
        print('| %s | %d | %d | %.2f ms | %.2f ms | %.2f us | %.0f |' % (
            label, got['images'], got['detections'] // got['calls'], got['per_call'] * 1000, got['fixed'] * 1000,
            per_detection * 1e6, got['peak_mb']))
    small = [got for label, got, _ in rows if label == 'synthetic'][0]
    large = [got for label, got, _ in rows if label == 'synthetic x20'][0]
    print()
    print('A cached call on 20x the images and detections takes %.2fx 20 times the call on 1x.'
          % (large['per_call'] / (20 * small['per_call'])))
    print()


def import_scoring():
    if PYTHON3:
        from detscore import scoring
    else:
        from datasets import scoring
    return scoring


def measure_scoring(iou, warm, threads, detpath, annopath, imageset, cachedir):
    """One score() call, or with iou 'classic N', N classic native calls
    (20 classes at one threshold each, or at ten)."""
    devnull = open(os.devnull, 'w')
    saved, sys.stdout = sys.stdout, devnull
    try:
        if iou.startswith('classic'):
            ds = import_module()[0]
            ds.detscore(detpath, annopath, imageset, CLASSES[0], cachedir)
            thresholds = [0.5] if iou == 'classic 20' else import_scoring().iou_thresholds('0.5:0.95')
            start = time.time()
            for t in thresholds:
                for name in CLASSES:
                    ds.detscore(detpath, annopath, imageset, name, cachedir, ovthresh=t)
            elapsed = time.time() - start
        else:
            scoring = import_scoring()
            shared = cachedir if warm != 'cold' else None
            if warm != 'cold':  # annots.pkl exists, written by the classic function
                subprocess.check_call([sys.executable, os.path.abspath(__file__), '--write-cache',
                                       json.dumps([detpath, annopath, imageset, cachedir])])
            # 'summary' and 'diagnose': the twelve numbers' views, and the error types at 0.5:0.95.
            views = {'summary': dict(summary=True), 'diagnose': dict(iou='0.5:0.95', diagnose=True)}.get(
                iou, dict(iou=iou))
            if warm == 'again':  # this process has scored the data set before
                scoring.score(annopath, imageset, detpath, cachedir=shared, threads=int(threads), **views)
            start = time.time()
            scoring.score(annopath, imageset, detpath, cachedir=shared, threads=int(threads), **views)
            elapsed = time.time() - start
    finally:
        sys.stdout = saved
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({'seconds': elapsed, 'peak_mb': peak_mb}))


def pinned_to(threads):
    """The command prefix that pins a process to `threads` processors."""
    on_path = any(os.access(os.path.join(d, 'taskset'), os.X_OK) for d in os.environ.get('PATH', '').split(':'))
    if threads >= os.sysconf('SC_NPROCESSORS_ONLN') or not on_path:
        return []
    return ['taskset', '-c', '0-%d' % (threads - 1)]


def run_scoring(iou, warm, threads, data, cachedir):
    out = subprocess.check_output(pinned_to(threads) + [sys.executable, os.path.abspath(__file__),
                                                        '--measure-scoring',
                                                        json.dumps([iou, warm, threads] + list(data) + [cachedir])])
    return json.loads(out.decode().strip().splitlines()[-1])


def best_scoring(iou, warm, threads, data, repeats=3):
    best = None
    for _ in range(repeats):
        cachedir = tempfile.mkdtemp(prefix='detscore-bench-')
        try:
            got = run_scoring(iou, warm, threads, data, cachedir)
        finally:
            shutil.rmtree(cachedir, ignore_errors=True)
        if best is None or got['seconds'] < best['seconds']:
            best = got
    return best


def bench_scoring(label, data, all_threads):
    """Rows: (data, measured, seconds, peak MB), and the per-threshold cost."""
    rows = []
    for threads in (all_threads, 2):
        on = '%d threads' % threads
        single = {}
        for warm in ('cold', 'warm', 'again'):
            for iou in ('0.5', '0.5:0.95'):
                got = best_scoring(iou, warm, threads, data)
                single[warm, iou] = got['seconds']
                rows.append((label, 'score, IoU %s, %s, %s' % (iou, warm, on), got['seconds'], got['peak_mb']))
        per_threshold = (single['again', '0.5:0.95'] - single['again', '0.5']) / 9
        rows.append((label, 'score, cost per added threshold, again, %s' % on, per_threshold, None))
    for calls in ('classic 20', 'classic 200'):
        got = best_scoring(calls, 'warm', all_threads, data, repeats=1 if calls == 'classic 200' else 3)
        rows.append((label, '%s native calls, warm' % calls.split()[1], got['seconds'], got['peak_mb']))
    return rows


def run_measurement(task, path, data, cachedir):
    out = subprocess.check_output([sys.executable, os.path.abspath(__file__), '--measure',
                                   json.dumps([task, path] + list(data) + [cachedir])])
    return json.loads(out.decode().strip().splitlines()[-1])


def stat_cost(data):
    """Seconds for one os.stat of each listed annotation file, best of 5:
    an upper bound of the freshness check's native stats."""
    _, annopath, imageset = data
    with open(imageset) as f:
        paths = [annopath.format(line.strip()) for line in f]
    best = None
    for _ in range(5):
        start = time.time()
        for path in paths:
            os.stat(path)
        elapsed = time.time() - start
        best = elapsed if best is None else min(best, elapsed)
    return len(paths), best


TASKS = ('first call', '20 cached class calls', 'voc_ap, 200,000 points')


def bench(label, data, repeats=3, tasks=TASKS):
    rows = []
    for task in tasks:
        best = {}
        for _ in range(repeats):
            for path in ('reference', 'native'):  # interleaved, so both see the same noise
                cachedir = tempfile.mkdtemp(prefix='detscore-bench-')
                try:
                    if task == '20 cached class calls':
                        run_measurement('first call', 'native', data, cachedir)
                    got = run_measurement(task, path, data, cachedir)
                finally:
                    shutil.rmtree(cachedir, ignore_errors=True)
                if path not in best or got['seconds'] < best[path]['seconds']:
                    best[path] = got
        ref, nat = best['reference'], best['native']
        rows.append((label, task, ref['seconds'], nat['seconds'], ref['seconds'] / nat['seconds'],
                     ref['peak_mb'], nat['peak_mb']))
    return rows


def main():
    if len(sys.argv) == 3 and sys.argv[1] == '--measure':
        measure(*[str(a) for a in json.loads(sys.argv[2])])
        return
    if len(sys.argv) == 3 and sys.argv[1] == '--measure-costs':
        measure_costs(*[str(a) for a in json.loads(sys.argv[2])])
        return
    if len(sys.argv) == 3 and sys.argv[1] == '--make-million':
        make_million(json.loads(sys.argv[2]))
        return
    if len(sys.argv) == 3 and sys.argv[1] == '--against':
        against(sys.argv[2])
        return
    if sys.argv[1:] == ['--costs']:
        make_cost_data()
        cost_rows()
        return
    if len(sys.argv) == 3 and sys.argv[1] == '--measure-scoring':
        measure_scoring(*[str(a) for a in json.loads(sys.argv[2])])
        return
    if sys.argv[1:] == ['--scoring']:
        main_scoring()
        return
    if len(sys.argv) == 3 and sys.argv[1] == '--write-cache':
        detpath, annopath, imageset, cachedir = json.loads(sys.argv[2])
        sys.stdout = open(os.devnull, 'w')
        import_module()[0].detscore(detpath, annopath, imageset, CLASSES[0], cachedir)
        return
    if len(sys.argv) == 3 and sys.argv[1] == '--make-data':
        make_synthetic(**json.loads(sys.argv[2]))
        return
    import numpy
    print('Python %d.%d, numpy %s' % (sys.version_info[:2] + (numpy.__version__,)))
    print()
    for data in (dict(root=SYNTHETIC), dict(root=MESSY, messy=True)):
        subprocess.check_call([sys.executable, os.path.abspath(__file__), '--make-data', json.dumps(data)])
    rows = bench('synthetic', layout(SYNTHETIC, 'results'))
    rows += bench('messy', layout(MESSY, 'results'), tasks=TASKS[:2])
    if os.path.isdir(REAL):
        for results in ('results-a',):
            rows += bench('voc2007-test ' + results, layout(REAL, results))
    print('| data | measured | reference | native | speed-up | peak MB, reference | peak MB, native |')
    print('|---|---|---|---|---|---|---|')
    for label, task, ref, nat, ratio, ref_mb, nat_mb in rows:
        print('| %s | %s | %.3f s | %.4f s | %.1fx | %.0f | %.0f |' % (label, task, ref, nat, ratio, ref_mb, nat_mb))
    files, seconds = stat_cost(layout(SYNTHETIC, 'results'))
    print()
    print('Freshness check of a cached call without the folder watch: %d stats in at most %.2f ms (os.stat loop).'
          % (files, seconds * 1000))
    print()
    make_cost_data()
    cost_rows()
    main_scoring()
    print()
    subprocess.check_call([sys.executable, os.path.join(ROOT, 'scripts', 'bench_training.py')])


def against(other_root, repeats=5):
    """This checkout's native paths against another checkout's (built for
    the same interpreter: `make build`, or build/py3.X on 3.x), interleaved
    in one run: the first call and 20 cached class calls, and score() cold,
    warm and again, best of `repeats` fresh processes each."""
    threads = len(os.sched_getaffinity(0)) if hasattr(os, 'sched_getaffinity') else os.sysconf('SC_NPROCESSORS_ONLN')
    here = os.path.abspath(__file__)
    there = os.path.join(os.path.abspath(other_root), 'scripts', 'bench.py')
    sets = [('synthetic', layout(SYNTHETIC, 'results'))]
    if os.path.isdir(REAL):
        sets.append(('voc2007-test results-a', layout(REAL, 'results-a')))
    env = dict(os.environ)
    if PYTHON3:
        env['DETSCORE_BUILD_LIB'] = os.path.join(os.path.abspath(other_root), 'build', 'py%d.%d' % sys.version_info[:2])
    print('| data | measured | other checkout | this checkout | speed-up | peak MB, other | peak MB, this |')
    print('|---|---|---|---|---|---|---|')
    for label, data in sets:
        for task in ('first call', '20 cached class calls'):
            best = {}
            for _ in range(repeats):
                for which, script, environment in (('other', there, env), ('this', here, os.environ)):
                    cachedir = tempfile.mkdtemp(prefix='detscore-bench-')
                    try:
                        argv = [sys.executable, script, '--measure']
                        if task == '20 cached class calls':
                            subprocess.check_output(argv + [json.dumps(['first call', 'native'] + list(data) + [cachedir])],
                                                    env=environment)
                        out = subprocess.check_output(argv + [json.dumps([task, 'native'] + list(data) + [cachedir])],
                                                      env=environment)
                    finally:
                        shutil.rmtree(cachedir, ignore_errors=True)
                    got = json.loads(out.decode().strip().splitlines()[-1])
                    if which not in best or got['seconds'] < best[which]['seconds']:
                        best[which] = got
            print_against_row(label, task, best)
        for warm in ('cold', 'warm', 'again'):
            best = {}
            for _ in range(repeats):
                for which, script, environment in (('other', there, env), ('this', here, os.environ)):
                    cachedir = tempfile.mkdtemp(prefix='detscore-bench-')
                    try:
                        out = subprocess.check_output(
                            [sys.executable, script, '--measure-scoring',
                             json.dumps(['0.5:0.95', warm, threads] + list(data) + [cachedir])], env=environment)
                    finally:
                        shutil.rmtree(cachedir, ignore_errors=True)
                    got = json.loads(out.decode().strip().splitlines()[-1])
                    if which not in best or got['seconds'] < best[which]['seconds']:
                        best[which] = got
            print_against_row(label, 'score, IoU 0.5:0.95, %s, %d threads' % (warm, threads), best)


def print_against_row(label, task, best):
    print('| %s | %s | %.4f s | %.4f s | %.2fx | %.0f | %.0f |' % (
        label, task, best['other']['seconds'], best['this']['seconds'],
        best['other']['seconds'] / best['this']['seconds'], best['other']['peak_mb'], best['this']['peak_mb']))


def make_cost_data():
    for data in (dict(root=SYNTHETIC), dict(root=LARGE, images=20 * 4952, detections=20 * 130000, seed=2020)):
        subprocess.check_call([sys.executable, os.path.abspath(__file__), '--make-data', json.dumps(data)])
    subprocess.check_call([sys.executable, os.path.abspath(__file__), '--make-million', json.dumps(LARGE)])


def best_wall(argv, env, repeats=3):
    best = None
    for _ in range(repeats):
        start = time.time()
        subprocess.check_call(argv, env=env, stdout=open(os.devnull, 'w'))
        elapsed = time.time() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def command_rows(data):
    """A warm run of the command (its cache made by a first run), against
    the interpreter starting and importing numpy."""
    detpath, annopath, imageset = data
    env = dict(os.environ, PYTHONPATH=sys.path[0], XDG_CACHE_HOME=tempfile.mkdtemp(prefix='detscore-bench-'))
    command = [sys.executable, '-m', 'detscore' if PYTHON3 else 'datasets', '--annotations', annopath,
               '--imageset', imageset, '--detections', detpath, '--quiet']
    try:
        subprocess.check_call(command, env=env, stdout=open(os.devnull, 'w'))
        run = best_wall(command, env)
        bare = best_wall([sys.executable, '-c', 'import numpy'], env)
    finally:
        shutil.rmtree(env['XDG_CACHE_HOME'], ignore_errors=True)
    return [('command', 'a warm run of `detscore` (20 classes)', run, None),
            ('command', 'the interpreter starting and importing numpy', bare, None)]


def main_scoring():
    all_threads = len(os.sched_getaffinity(0)) if hasattr(os, 'sched_getaffinity') else os.sysconf(
        'SC_NPROCESSORS_ONLN')
    # Made in a child, so that this process stays small: a child's peak
    # memory starts from its parent's.
    for data in (dict(root=SYNTHETIC), dict(root=LARGE, images=20 * 4952, detections=20 * 130000, seed=2020)):
        subprocess.check_call([sys.executable, os.path.abspath(__file__), '--make-data', json.dumps(data)])
    rows = bench_scoring('synthetic', layout(SYNTHETIC, 'results'), all_threads)
    if os.path.isdir(REAL):
        rows += bench_scoring('voc2007-test results-a', layout(REAL, 'results-a'), all_threads)
    large = layout(LARGE, 'results')
    score_large = best_scoring('0.5:0.95', 'warm', all_threads, large, repeats=1)
    classic_large = best_scoring('classic 20', 'warm', all_threads, large, repeats=1)
    rows.append(('synthetic x20', 'score, IoU 0.5:0.95, warm, %d threads' % all_threads,
                 score_large['seconds'], score_large['peak_mb']))
    rows.append(('synthetic x20', '20 native calls, warm', classic_large['seconds'], classic_large['peak_mb']))
    for views in ('summary', 'diagnose'):
        got = best_scoring(views, 'warm', all_threads, large, repeats=1)
        rows.append(('synthetic x20', 'score, %s, warm, %d threads (peak %.2fx the plain 0.5:0.95 call)' % (
            'summary=True' if views == 'summary' else 'IoU 0.5:0.95, diagnose=True', all_threads,
            got['peak_mb'] / score_large['peak_mb']), got['seconds'], got['peak_mb']))
    rows += command_rows(layout(REAL, 'results-a') if os.path.isdir(REAL) else layout(SYNTHETIC, 'results'))
    print('The scoring API (this machine: %d processors)' % all_threads)
    print()
    print('| data | measured | time | peak MB |')
    print('|---|---|---|---|')
    for label, task, seconds, peak in rows:
        print('| %s | %s | %.1f ms | %s |' % (label, task, seconds * 1000, '' if peak is None else '%.0f' % peak))


if __name__ == '__main__':
    main()
