"""What the analyses cost on top of a score call, in one process.

    python scripts/bench_analyses.py [DATA_ROOT RESULTS]

On VOC2007 test (../shared/data) when present, else the synthetic set that
scripts/bench.py writes, with annots.pkl current: a diagnosed score at IoU
0.5, then each analysis the median of REPEATS calls on that report, beside
the score call's own time and the data set's check against a score call
that reads every annotation file (no cache). Prints a table with the
targets each row is held to.
"""
from __future__ import division, print_function

import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# The data sets and the build this interpreter imports, as the training benchmark finds them.
from bench_training import REAL, SYNTHETIC, package  # noqa: E402

REPEATS = 15


def median_ms(call, repeats=REPEATS):
    clock = getattr(time, 'perf_counter', time.time)
    spent = []
    for _ in range(repeats):
        start = clock()
        call()
        spent.append(clock() - start)
    return sorted(spent)[len(spent) // 2] * 1000.0


FRESH = r'''
import sys, time
sys.path.insert(0, sys.argv[1])
if sys.version_info[0] >= 3:
    from detscore import scoring
else:
    from datasets import scoring
clock = getattr(time, 'perf_counter', time.time)
annotations, imageset, detections, what = sys.argv[2:6]
start = clock()
if what == 'score':
    scoring.score(annotations, imageset, detections, iou=0.5)
else:
    scoring.check(annotations, imageset)
print(clock() - start)
'''


def fresh_processes(annotations, imageset, detections, repeats=5):
    """Median ms of a cold score call and of the check, each in fresh
    processes run in turn (neither has a cache or a kept table)."""
    import compileall
    import subprocess
    # As an install has them: else a process that may not write bytecode
    # (PYTHONDONTWRITEBYTECODE) compiles each module it imports, and the
    # check imports one more than the score call.
    compileall.compile_dir(os.path.join(sys.path[0], 'detscore' if sys.version_info[0] >= 3 else 'datasets'), quiet=1)
    spent = {'score': [], 'check': []}
    for _ in range(repeats):
        for what in ('score', 'check'):
            out = subprocess.check_output([sys.executable, '-c', FRESH, sys.path[0], annotations, imageset,
                                           detections, what])
            spent[what].append(float(out.decode('ascii').split()[-1]) * 1000.0)
    return [sorted(spent[w])[repeats // 2] for w in ('score', 'check')]


def main():
    scoring = package()[1]
    root, results = (sys.argv[1], sys.argv[2]) if len(sys.argv) == 3 else (
        (REAL, 'results-a') if os.path.isdir(REAL) else (SYNTHETIC, 'results'))
    annotations = os.path.join(root, 'Annotations', '{}.xml')
    imageset = os.path.join(root, 'ImageSets', 'Main', 'test.txt')
    detections = os.path.join(root, results, 'comp4_det_test_{}.txt')
    cachedir = tempfile.mkdtemp(prefix='detscore-bench-analyses-')
    try:
        def scored():
            return scoring.score(annotations, imageset, detections, cachedir=cachedir, iou=0.5, diagnose=True,
                                 progress=None)

        report = scored()  # writes annots.pkl
        score_ms = median_ms(scored, 5)
        report = scored()
        classes = list(report.classes)
        page = os.path.join(cachedir, 'report.html')
        rows = [
            ('score(iou=0.5, diagnose=True), annots.pkl current', score_ms, None),
            ('report.confusion(0.5)', median_ms(lambda: report.confusion(0.5)), '10 ms'),
            ('report.operating_point(c, 0.5), every class', median_ms(
                lambda: [report.operating_point(c, 0.5) for c in classes]), '10 ms'),
            ('report.mean_f1(0.5)', median_ms(lambda: report.mean_f1(0.5)), '10 ms'),
            ('report.calibration(0.5)', median_ms(lambda: report.calibration(0.5)), '10 ms'),
            ('report.suspects(0.5)', median_ms(lambda: report.suspects(0.5)), '10 ms'),
            ('report.images(0.5)', median_ms(lambda: report.images(0.5)), '50 ms'),
            ('report.to_html(...), every section', median_ms(lambda: report.to_html(page), 5), None),
        ]
        cold, checked = fresh_processes(annotations, imageset, detections)
        rows.append(('score(iou=0.5) in a fresh process, no annots.pkl', cold, None))
        rows.append(('check(annotations, image list) in a fresh process', checked, 'the cold score: %.1f ms' % cold))
    finally:
        shutil.rmtree(cachedir, ignore_errors=True)
    print('The analyses on %s (%d images), in one process, median of %d (5 for the score calls and the page)' % (
        root, report.image_count, REPEATS))
    print()
    print('| call | time | target |')
    print('|---|---|---|')
    for name, ms, target in rows:
        print('| %s | %.1f ms | %s |' % (name, ms, target or ''))


if __name__ == '__main__':
    main()
