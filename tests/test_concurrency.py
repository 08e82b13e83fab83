"""Several processes on one cache folder, and writers that are killed."""
import os
import random
import signal
import subprocess
import sys

from conftest import BUILD, IMPORT_MODULE, host_pickle, ROOT, ds
from voc import VocSet

CLASSES = ['c%d' % k for k in range(8)]

WORKER = '\n'.join([
    "import sys, os",
    "sys.path.insert(0, %r)" % BUILD,
    IMPORT_MODULE,
    "det, anno, imageset, classname, cachedir = sys.argv[1:6]",
    "saved, sys.stdout = sys.stdout, open(os.devnull, 'w')",
    "rec, prec, ap = ds.detscore(det, anno, imageset, classname, cachedir)",
    "sys.stdout = saved",
    "import binascii",
    "print('%s %s %r' % (binascii.hexlify(rec.tobytes()), binascii.hexlify(prec.tobytes()), float(ap)))",
])


def data_set(root, images=400, seed=5):
    rng = random.Random(seed)
    truth = {}
    for i in range(images):
        truth['%04d' % i] = [(rng.choice(CLASSES), (x, x, x + 20, x + 25), int(rng.random() < 0.2))
                             for x in (rng.randint(0, 200) for _ in range(rng.randint(1, 4)))]
    voc = VocSet(root, truth)
    for name in CLASSES:
        lines = []
        for image, objects in sorted(truth.items()):
            for cls, box, _ in objects:
                if cls == name and rng.random() < 0.8:
                    lines.append('%s %.3f %d %d %d %d' % ((image, rng.random()) + box))
        voc.detections(name, lines)
    return voc


def start(voc, classname, cachedir):
    return subprocess.Popen([sys.executable, '-c', WORKER, voc.detpath, voc.annopath, voc.imageset,
                             classname, cachedir], stdout=subprocess.PIPE, stderr=subprocess.PIPE)


WORKERS = 14


def test_fourteen_processes_share_one_fresh_cache(tmp_path):
    voc = data_set(tmp_path)
    shared = str(tmp_path / 'shared-cache')  # not there: every worker may find it missing
    names = [CLASSES[k % len(CLASSES)] for k in range(WORKERS)]
    workers = [start(voc, name, shared) for name in names]
    results = []
    for w in workers:
        out, err = w.communicate()
        assert w.returncode == 0, err
        results.append(out)
    sequential = []
    for name in names:
        w = start(voc, name, str(tmp_path / 'sequential-cache'))
        out, err = w.communicate()
        assert w.returncode == 0, err
        sequential.append(out)
    assert results == sequential
    assert os.listdir(shared) == ['annots.pkl']
    with open(os.path.join(shared, 'annots.pkl'), 'rb') as f:
        assert sorted(host_pickle.load(f)) == sorted('%04d' % i for i in range(400))


# The worker under a limit on the size of the files it writes, with the
# kernel's default for SIGXFSZ (the host ignores it): the write that passes
# the limit kills it, so it dies in the middle of writing, at a byte the test
# chooses, and never by a timer.
KILLED_AT_BYTE = "\n".join([
    "import os, resource, signal",
    "limit = int(os.environ['DETSCORE_TEST_FILE_LIMIT'])",
    "resource.setrlimit(resource.RLIMIT_CORE, (0, 0))",
    "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)",
    "resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))",
])


def test_writers_killed_while_writing_leave_no_partial_cache(tmp_path):
    voc = data_set(tmp_path, images=2000, seed=9)
    cachedir = str(tmp_path / 'cache')
    cache = os.path.join(cachedir, 'annots.pkl')
    complete = subprocess.Popen([sys.executable, '-c', WORKER, voc.detpath, voc.annopath, voc.imageset,
                                 CLASSES[0], str(tmp_path / 'complete')], stdout=subprocess.PIPE)
    expected = complete.communicate()[0]
    size = os.path.getsize(os.path.join(str(tmp_path / 'complete'), 'annots.pkl'))
    for limit in (1, 4096, size // 2, size - 1):
        env = dict(os.environ, DETSCORE_TEST_FILE_LIMIT=str(limit))
        w = subprocess.Popen([sys.executable, '-c', KILLED_AT_BYTE + '\n' + WORKER, voc.detpath, voc.annopath,
                              voc.imageset, CLASSES[0], cachedir], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=env)
        w.communicate()
        assert w.returncode == -signal.SIGXFSZ, (limit, w.returncode)  # killed in the middle of its write
        assert not os.path.exists(cache)  # and nothing partial took the cache's name
    w = start(voc, CLASSES[0], cachedir)
    out, err = w.communicate()
    assert w.returncode == 0, err
    assert out == expected
    with open(cache, 'rb') as f:
        assert len(host_pickle.load(f)) == 2000
