"""A fresh process's score() on the package as `pip install .` installs it
(with the numpy pip picks), against the same with one BLAS thread and
against a build with the pinned numpy; the import; all processors against
one core. Each row is the median of fresh processes run in turn, so that
every row sees the same noise.

    bench_fresh.py INSTALLED_PYTHON [PINNED_PYTHON PINNED_BUILD_LIB]
"""
from __future__ import division, print_function

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REAL = os.path.join(os.path.dirname(ROOT), 'shared', 'data', 'voc2007-test')
SYNTHETIC = os.path.join(ROOT, 'build', 'bench-synthetic')
REPEATS = 15

ONE_CALL = r'''
import json, sys, time
import numpy
t = time.perf_counter()
from detscore.scoring import score
imported = time.perf_counter() - t
root, results, cachedir, threads = sys.argv[1:5]
t = time.perf_counter()
score(root + '/Annotations/{}.xml', root + '/ImageSets/Main/test.txt', root + '/' + results + '/comp4_det_test_{}.txt',
      cachedir=cachedir, threads=int(threads) if threads != 'all' else None, iou='0.5:0.95')
print(json.dumps({'import': imported, 'score': time.perf_counter() - t}))
'''


def data_set():
    if os.path.isdir(REAL):
        return 'voc2007-test results-a', REAL, 'results-a'
    subprocess.check_call([sys.executable, os.path.join(ROOT, 'scripts', 'bench.py'), '--make-data',
                           json.dumps(dict(root=SYNTHETIC))])
    return 'synthetic', SYNTHETIC, 'results'


def run(python, env, args, pin=None):
    argv = (['taskset', '-c', '0'] if pin else []) + [python, '-c', ONE_CALL] + args
    # From a folder outside the tree: the installed package, not the source.
    out = subprocess.check_output(argv, env=env, cwd=tempfile.gettempdir())
    return json.loads(out.decode().strip().splitlines()[-1])


def main():
    installed = sys.argv[1]
    label, root, results = data_set()
    cachedir = tempfile.mkdtemp(prefix='detscore-bench-')
    plain = dict(os.environ)
    plain.pop('OPENBLAS_NUM_THREADS', None)
    plain.pop('PYTHONPATH', None)
    cases = [("pip's numpy", installed, plain, 'all', False),
             ("pip's numpy, OPENBLAS_NUM_THREADS=1", installed, dict(plain, OPENBLAS_NUM_THREADS='1'), 'all', False),
             ("pip's numpy, pinned to one core", installed, plain, 'all', True)]
    if len(sys.argv) == 4:
        cases.append(('pinned numpy (the build the suite tests)', sys.argv[2],
                      dict(plain, PYTHONPATH=sys.argv[3], DETSCORE_BUILD_LIB=sys.argv[3]), 'all', False))
    try:
        run(installed, plain, [root, results, cachedir, 'all'])  # annots.pkl current for every row
        got = {case[0]: [] for case in cases}
        for _ in range(REPEATS):
            for name, python, env, threads, pin in cases:
                got[name].append(run(python, env, [root, results, cachedir, threads], pin))
    finally:
        shutil.rmtree(cachedir, ignore_errors=True)
    numpy_version = subprocess.check_output([installed, '-c', 'import numpy; print(numpy.__version__)']).decode().strip()
    print('A fresh process, %s, annots.pkl current, score(iou=0.5:0.95); installed numpy %s; median of %d, in turn'
          % (label, numpy_version, REPEATS))
    print()
    print('| process | score() | ratio to the first row | import of detscore.scoring after numpy |')
    print('|---|---|---|---|')
    first = statistics.median(r['score'] for r in got[cases[0][0]])
    for name, _, _, _, _ in cases:
        seconds = statistics.median(r['score'] for r in got[name])
        imported = statistics.median(r['import'] for r in got[name])
        print('| %s | %.1f ms | %.2f | %.1f ms |' % (name, seconds * 1000, seconds / first, imported * 1000))


if __name__ == '__main__':
    main()
