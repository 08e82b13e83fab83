"""score against the COCO evaluation tools, side by side, in one run.

    python scripts/bench_peers.py            (make bench-peers)

The tools are a benchmark's peers only: they go into a virtual environment
of their own (build/venv-peers), never into the package or its tests; a tool
that does not install is skipped, and the table says so. The data set
(../shared/data's VOC2007 test when present, else the synthetic set of
scripts/bench.py), and a copy ten times its size, are converted to COCO
JSON once, outside the timing: the tools get the same boxes (width and
height xmax - xmin + 1), maxDets large and one area range, all. Every cell
is the best of 3 fresh processes, the commands interleaved, timed inside
the process (interpreter start excluded): score with 20 classes at IoU
0.5:0.95, the tools' evaluate and accumulate after loading their JSON.
"""
from __future__ import division, print_function

import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, 'build')
REAL = os.path.join(os.path.dirname(ROOT), 'shared', 'data', 'voc2007-test')
SYNTHETIC = os.path.join(BUILD, 'bench-data')
VENV = os.path.join(BUILD, 'venv-peers')
PEERS = [('pycocotools', 'pycocotools'), ('faster-coco-eval', 'faster_coco_eval'), ('hotcoco', 'hotcoco')]
# The COCO protocol's table also has these (each installed when it can be).
COCO_PEERS = PEERS + [('ultrafast-pycocotools', 'ultrafast_pycocotools'), ('vernier', 'vernier')]
REPEATS = 3
CLASSES = ['aeroplane', 'bicycle', 'bird', 'boat', 'bottle', 'bus', 'car', 'cat', 'chair', 'cow', 'diningtable',
           'dog', 'horse', 'motorbike', 'person', 'pottedplant', 'sheep', 'sofa', 'train', 'tvmonitor']

# Each peer's loader and evaluator, by module name, as the child imports them.
PEER_IMPORTS = r'''
import contextlib, io, json, os, resource, sys, time
name, truth, detections, again = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == 'again'
if name == 'pycocotools':
    from pycocotools.coco import COCO
    from pycocotools.cocoeval import COCOeval
elif name == 'faster_coco_eval':
    from faster_coco_eval import COCO
    from faster_coco_eval import COCOeval_faster as COCOeval
elif name == 'ultrafast_pycocotools':
    from ultrafast_pycocotools import COCO, COCOeval
elif name == 'vernier':
    from pycocotools.coco import COCO  # vernier takes the reference's loaded files
    from vernier import COCOeval
else:
    from hotcoco import COCO, COCOeval
'''

# The timed work of each peer, run by the peers' interpreter: load the JSON,
# evaluate and accumulate; once, or twice in one process ("again").
PEER_RUN = PEER_IMPORTS + r'''
def once():
    with contextlib.redirect_stdout(io.StringIO()):
        gt = COCO(truth)
        dt = gt.loadRes(detections) if hasattr(gt, 'loadRes') else gt.load_res(detections)
        ev = COCOeval(gt, dt, 'bbox')
        params = getattr(ev, 'params', None)
        if params is not None:
            try:
                params.maxDets = [10000]  # above any image's detections of a class here
                params.areaRng = [[0.0, 1e12]]
                params.areaRngLbl = ['all']
            except Exception:
                pass
        ev.evaluate()
        ev.accumulate()
if again:
    once()
start = time.time()
once()
elapsed = time.time() - start
print(json.dumps({'seconds': elapsed, 'peak_mb': resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}))
'''

# The COCO protocol at the tools' defaults: load the JSON, evaluate,
# accumulate and summarize; once, or twice in one process ("again").
PEER_COCO_RUN = PEER_IMPORTS + r'''
def once():
    with contextlib.redirect_stdout(io.StringIO()):
        gt = COCO(truth)
        dt = gt.loadRes(detections) if hasattr(gt, 'loadRes') else gt.load_res(detections)
        ev = COCOeval(gt, dt, 'bbox')
        ev.evaluate()
        ev.accumulate()
        ev.summarize()
if again:
    once()
start = time.time()
once()
elapsed = time.time() - start
print(json.dumps({'seconds': elapsed, 'peak_mb': resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}))
'''

COCO_SCORE_RUN = r'''
import json, os, resource, sys, time
sys.path.insert(0, os.environ['DETSCORE_BUILD_LIB'])
from detscore import scoring
truth, detections, mode = sys.argv[1:4]
def once():
    scoring.score(coco=truth, results=detections).summary()
if mode == 'again':
    once()
start = time.time()
once()
elapsed = time.time() - start
print(json.dumps({'seconds': elapsed, 'peak_mb': resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}))
'''

EXPORT_RUN = r'''
import os, sys
sys.path.insert(0, os.environ['DETSCORE_BUILD_LIB'])
from detscore import scoring
root, results, folder = sys.argv[1:4]
scoring.export_coco(os.path.join(root, 'Annotations', '{}.xml'), os.path.join(root, 'ImageSets', 'Main', 'test.txt'),
                    os.path.join(folder, 'instances.json'), os.path.join(root, results, 'comp4_det_test_{}.txt'),
                    os.path.join(folder, 'results.json'), progress=None)
'''

SCORE_RUN = r'''
import json, os, resource, sys, time
sys.path.insert(0, os.environ['DETSCORE_BUILD_LIB'])
from detscore import scoring
root, results, cachedir, mode = sys.argv[1:5]
args = (os.path.join(root, 'Annotations', '{}.xml'), os.path.join(root, 'ImageSets', 'Main', 'test.txt'),
        os.path.join(root, results, 'comp4_det_test_{}.txt'))
def once():
    scoring.score(*args, iou='0.5:0.95', cachedir=None if mode == 'cold' else cachedir, progress=None)
if mode == 'again':
    once()
start = time.time()
once()
elapsed = time.time() - start
print(json.dumps({'seconds': elapsed, 'peak_mb': resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}))
'''


def python3():
    """The interpreter of the main job (scripts/find-python3's first)."""
    found = subprocess.check_output([os.path.join(HERE, 'find-python3')]).decode().split()
    return os.environ.get('PYTHON', found[0])


def install_peers(interpreter, peers=PEERS):
    """The peers that install; a note for each one that does not."""
    if not os.path.exists(os.path.join(VENV, 'bin', 'python')):
        subprocess.check_call([interpreter, '-m', 'venv', VENV])
    pip = [os.path.join(VENV, 'bin', 'python'), '-m', 'pip', 'install', '-q', '--disable-pip-version-check']
    subprocess.call(pip + ['numpy'])
    usable, notes = [], []
    for package, module in peers:
        if subprocess.call([os.path.join(VENV, 'bin', 'python'), '-c', 'import ' + module],
                           stderr=open(os.devnull, 'w')) != 0:
            subprocess.call(pip + [package])
        if subprocess.call([os.path.join(VENV, 'bin', 'python'), '-c', 'import ' + module],
                           stderr=open(os.devnull, 'w')) == 0:
            usable.append(module)
        else:
            notes.append('%s did not install here: skipped' % package)
    return usable, notes


def read_voc(root, results):
    """ids, objects per image [(class, box, difficult)], detections per class [(id, score, box)]."""
    import xml.etree.ElementTree as ET
    with open(os.path.join(root, 'ImageSets', 'Main', 'test.txt')) as f:
        ids = [line.strip() for line in f if line.strip()]
    objects = {}
    for i in ids:
        tree = ET.parse(os.path.join(root, 'Annotations', i + '.xml'))
        objects[i] = [(o.find('name').text, [int(o.find('bndbox').find(k).text) for k in ('xmin', 'ymin', 'xmax', 'ymax')],
                       int(o.find('difficult').text)) for o in tree.findall('object')]
    detections = {}
    for c in CLASSES:
        path = os.path.join(root, results, 'comp4_det_test_%s.txt' % c)
        with open(path) as f:
            detections[c] = [(l.split()[0], float(l.split()[1]), [float(v) for v in l.split()[2:6]]) for l in f]
    return ids, objects, detections


def scaled(root, results, folder, times):
    """A VOC layout `times` as large: each image written `times` times, renamed."""
    ids, objects, detections = read_voc(root, results)
    for sub in ('Annotations', os.path.join('ImageSets', 'Main'), results):
        os.makedirs(os.path.join(folder, sub))
    names = []
    for k in range(times):
        for i in ids:
            name = '%s_%d' % (i, k)
            names.append(name)
            shutil.copyfile(os.path.join(root, 'Annotations', i + '.xml'), os.path.join(folder, 'Annotations', name + '.xml'))
    with open(os.path.join(folder, 'ImageSets', 'Main', 'test.txt'), 'w') as f:
        f.write(''.join(n + '\n' for n in names))
    for c in CLASSES:
        with open(os.path.join(folder, results, 'comp4_det_test_%s.txt' % c), 'w') as f:
            for k in range(times):
                for image, score, box in detections[c]:
                    f.write('%s_%d %r %s\n' % (image, k, score, ' '.join(repr(v) for v in box)))
    return folder


def coco_json(root, results, folder):
    """The data set as COCO JSON (truth, detections), written once."""
    ids, objects, detections = read_voc(root, results)
    index = dict((i, k + 1) for k, i in enumerate(ids))
    category = dict((c, k + 1) for k, c in enumerate(CLASSES))

    def xywh(b):
        return [b[0], b[1], b[2] - b[0] + 1, b[3] - b[1] + 1]
    annotations = []
    for i in ids:
        for name, box, difficult in objects[i]:
            if name not in category:
                continue
            w = xywh(box)
            annotations.append({'id': len(annotations) + 1, 'image_id': index[i], 'category_id': category[name],
                                'bbox': w, 'area': w[2] * w[3], 'iscrowd': 0, 'ignore': difficult})
    truth = {'images': [{'id': index[i], 'file_name': i + '.jpg', 'width': 1000, 'height': 1000} for i in ids],
             'annotations': annotations, 'categories': [{'id': category[c], 'name': c} for c in CLASSES]}
    found = [{'image_id': index[image], 'category_id': category[c], 'bbox': xywh(box), 'score': score}
             for c in CLASSES for image, score, box in detections[c]]
    paths = os.path.join(folder, 'truth.json'), os.path.join(folder, 'detections.json')
    for path, data in zip(paths, (truth, found)):
        with open(path, 'w') as f:
            json.dump(data, f)
    return paths


def peers_of(peers, label, cores):
    """The slower tools take seconds to minutes at 10x and on one core: they
    run on the 1x set with all processors only; the fastest runs everywhere."""
    if label == '1x' and cores is None:
        return peers
    return [p for p in peers if p == 'hotcoco'] or peers[-1:]


def run(command, env=None, cores=None):
    prefix = ['taskset', '-c', '0'] if cores == 1 else []
    out = subprocess.check_output(prefix + command, env=env)
    return json.loads(out.decode().strip().splitlines()[-1])


def main():
    if len(sys.argv) == 3 and sys.argv[1] == '--scale':
        root, results, folder = json.loads(sys.argv[2])
        scaled(root, results, folder, 10)
        return
    if len(sys.argv) == 3 and sys.argv[1] == '--convert':
        coco_json(*json.loads(sys.argv[2]))
        return
    interpreter = python3()
    short = subprocess.check_output([interpreter, '-c', 'import sys; print("%d.%d" % sys.version_info[:2])'])
    short = short.decode().strip()
    ours = os.path.join(BUILD, 'venv-' + short, 'bin', 'python')
    env = dict(os.environ, DETSCORE_BUILD_LIB=os.path.join(BUILD, 'py' + short))
    # The headline: the package as `pip install .` installs it (make
    # bench-peers makes build/venv-installed-3.X); the pinned build a second column.
    installed = os.path.join(BUILD, 'venv-installed-' + short, 'bin', 'python')
    scorers = [('score, pinned numpy', ours, env)]
    if os.path.exists(installed):
        site = subprocess.check_output([installed, '-c', 'import os, detscore; '
                                        'print(os.path.dirname(os.path.dirname(detscore.__file__)))'],
                                       cwd=tempfile.gettempdir()).decode().strip()
        scorers.insert(0, ("score, pip's numpy", installed, dict(os.environ, DETSCORE_BUILD_LIB=site)))
    peers, notes = install_peers(interpreter)
    root, results = (REAL, 'results-a') if os.path.isdir(REAL) else (SYNTHETIC, 'results')
    if sys.argv[1:] == ['--coco']:
        coco_peers, coco_notes = install_peers(interpreter, COCO_PEERS)
        return coco_protocol_table(scorers, coco_peers, coco_notes, root, results)
    work = tempfile.mkdtemp(prefix='detscore-peers-')
    try:
        # Made in children: a child's peak memory starts from its parent's, so
        # this process stays small.
        x10 = os.path.join(work, 'x10')
        subprocess.check_call([sys.executable, os.path.abspath(__file__), '--scale', json.dumps([root, results, x10])])
        sets = [('1x', root), ('10x', x10)]
        rows = []
        for label, data in sets:
            folder = tempfile.mkdtemp(dir=work)
            subprocess.check_call([sys.executable, os.path.abspath(__file__), '--convert',
                                   json.dumps([data, results, folder])])
            truth, detections = os.path.join(folder, 'truth.json'), os.path.join(folder, 'detections.json')
            cachedir = tempfile.mkdtemp(dir=work)
            run([ours, '-c', SCORE_RUN, data, results, cachedir, 'warm'], env)  # annots.pkl, current
            for cores in (None, 1):
                for mode in ('cold', 'warm', 'again'):
                    best = {}
                    for _ in range(REPEATS):  # interleaved: one of each, then again
                        got = [(name, run([python, '-c', SCORE_RUN, data, results, cachedir, mode], scorer_env, cores))
                               for name, python, scorer_env in scorers]
                        for peer in peers_of(peers, label, cores):
                            peer_mode = 'again' if mode == 'again' else 'cold'
                            try:
                                got.append((peer, run([os.path.join(VENV, 'bin', 'python'), '-c', PEER_RUN, peer,
                                                       truth, detections, peer_mode], None, cores)))
                            except subprocess.CalledProcessError:
                                note = '%s failed on the %s set (%s): left out there' % (peer, label, mode)
                                if note not in notes:
                                    notes.append(note)
                        for name, value in got:
                            if name not in best or value['seconds'] < best[name]['seconds']:
                                best[name] = value
                    rows.append((label, 'one core' if cores == 1 else 'all processors', mode, best))
        print('score against the COCO tools: %s, 20 classes, IoU 0.5:0.95; best of %d fresh processes, interleaved; '
              '%d processors' % (root, REPEATS, len(os.sched_getaffinity(0))))
        for note in notes:
            print('- ' + note)
        print()
        heads = ['data', 'processors', 'mode'] + ['`%s`' % n for n, _, _ in scorers] + peers + [
            'fastest peer / %s (>1: ahead)' % scorers[0][0]]
        print('| ' + ' | '.join(heads) + ' |')
        print('|' + '---|' * len(heads))
        for label, cores, mode, best in rows:
            cells = [label, cores, {'cold': 'cold (no annots.pkl)', 'warm': 'annots.pkl current',
                                    'again': 'again in one process'}[mode]]
            cells += ['%.1f ms, %.0f MB' % (best[n]['seconds'] * 1e3, best[n]['peak_mb']) for n, _, _ in scorers]
            for peer in peers:
                cells.append('%.1f ms, %.0f MB' % (best[peer]['seconds'] * 1e3, best[peer]['peak_mb'])
                             if peer in best else 'not run')
            timed = [best[p]['seconds'] for p in peers if p in best]
            fastest = min(timed) if timed else float('nan')
            cells.append('%.2f' % (fastest / best[scorers[0][0]]['seconds']))
            print('| ' + ' | '.join(cells) + ' |')
        print()
        print('The peers load their JSON in every row (their "cold"); "again" is their second call in one process. '
              'The slower tools run only on the 1x set with all processors.')
    finally:
        shutil.rmtree(work, ignore_errors=True)


def coco_protocol_table(scorers, peers, notes, root, results):
    """The COCO protocol at the tools' defaults, every tool reading the same
    COCO JSON (the data set as export-coco writes it), at 1x and 10x, fresh
    processes, interleaved, on all processors and on one core."""
    work = tempfile.mkdtemp(prefix='detscore-peers-coco-')
    rows = []
    try:
        x10 = os.path.join(work, 'x10')
        subprocess.check_call([sys.executable, os.path.abspath(__file__), '--scale', json.dumps([root, results, x10])])
        for label, data in (('1x', root), ('10x', x10)):
            folder = tempfile.mkdtemp(dir=work)
            subprocess.check_call([scorers[-1][1], '-c', EXPORT_RUN, data, results, folder], env=scorers[-1][2])
            truth, detections = os.path.join(folder, 'instances.json'), os.path.join(folder, 'results.json')
            for cores in (None, 1):
                for mode in ('cold', 'again'):
                    best = {}
                    for _ in range(REPEATS):
                        got = [(name, run([python, '-c', COCO_SCORE_RUN, truth, detections, mode], scorer_env, cores))
                               for name, python, scorer_env in scorers]
                        for peer in coco_peers_of(peers, label, cores):
                            try:
                                got.append((peer, run([os.path.join(VENV, 'bin', 'python'), '-c', PEER_COCO_RUN, peer,
                                                       truth, detections, mode], None, cores)))
                            except subprocess.CalledProcessError:
                                note = '%s failed on the %s set (%s): left out there' % (peer, label, mode)
                                if note not in notes:
                                    notes.append(note)
                        for name, value in got:
                            if name not in best or value['seconds'] < best[name]['seconds']:
                                best[name] = value
                    rows.append((label, 'one core' if cores == 1 else 'all processors', mode, best))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print('The COCO protocol against the COCO tools: %s as COCO JSON, their default settings (10 thresholds, '
          '101 recall points, 4 areas, caps 1, 10, 100); best of %d fresh processes, interleaved; %d processors'
          % (root, REPEATS, len(os.sched_getaffinity(0))))
    for note in notes:
        print('- ' + note)
    print()
    heads = ['data', 'processors', 'mode'] + ['`%s`' % n for n, _, _ in scorers] + peers + [
        'fastest peer / %s (>1: ahead)' % scorers[0][0]]
    print('| ' + ' | '.join(heads) + ' |')
    print('|' + '---|' * len(heads))
    for label, cores, mode, best in rows:
        cells = [label, cores, {'cold': 'cold (parsing the JSON)', 'again': 'again in one process'}[mode]]
        cells += ['%.1f ms, %.0f MB' % (best[n]['seconds'] * 1e3, best[n]['peak_mb']) for n, _, _ in scorers]
        for peer in peers:
            cells.append('%.1f ms, %.0f MB' % (best[peer]['seconds'] * 1e3, best[peer]['peak_mb'])
                         if peer in best else 'not run')
        timed = [best[p]['seconds'] for p in peers if p in best]
        cells.append('%.2f' % ((min(timed) if timed else float('nan')) / best[scorers[0][0]]['seconds']))
        print('| ' + ' | '.join(cells) + ' |')


def coco_peers_of(peers, label, cores):
    """The slow tools (seconds at 1x) run on the 1x set with all processors
    only; the fast ones everywhere."""
    fast = [p for p in peers if p in ('hotcoco', 'ultrafast_pycocotools', 'vernier', 'faster_coco_eval')]
    return peers if (label == '1x' and cores is None) else fast


if __name__ == '__main__':
    main()
