"""One cache folder shared by a 2.7 process and a 3.x process: each reads
the other's annots.pkl, natively, and gets what it would have computed
itself, without rewriting the file."""
import json
import os
import subprocess

import pytest

from conftest import ds, native_counts, on_both_paths, other_host
from outcome import outcome
from voc import VocSet

OTHER = other_host()
needs_other_host = pytest.mark.skipif(OTHER is None, reason="the other host's build is not in this tree")

# A name beyond ASCII: 2.7's table holds it as unicode (a V string), 3.x's as str.
IMAGES = {'a': [('dog', (0, 0, 9, 9), 0), (u'd\xf6g', (0, 0, 9, 9), 0), ('dog', (20, 20, 29, 29), 1)],
          'b': [('dog', (5, 5, 30, 30), 0), ('cat', (1, 1, 8, 8), 0)],
          'c': []}
LINES = ['a 0.9 0 0 9 9', 'b 0.8 5 5 30 30', 'a 0.7 20 20 29 29', 'c 0.6 0 0 20 20', 'b 0.5 1 1 8 8']

# What each host computes: AP, precision at the last rank and recall, of
# dog and cat; then how many cache reads ran natively.
SCORER = """
import json, os, sys
sys.path.insert(0, sys.argv[1])
%s
detpath, annopath, imageset, cachedir = json.loads(sys.argv[2])
saved, sys.stdout = sys.stdout, open(os.devnull, 'w')
scores = []
for name in ('dog', 'cat'):
    rec, prec, ap = ds.detscore(detpath, annopath, imageset, name, cachedir)
    scores.append([float(ap), float(prec[-1]), [float(v) for v in rec]])
sys.stdout = saved
print(json.dumps([scores, ds.voc_ap._native_path_counts()['cache_read']]))
"""


def run_here(voc):
    """SCORER's figures, computed in this process."""
    scores = []
    for name in ('dog', 'cat'):
        rec, prec, ap = ds.detscore(voc.detpath, voc.annopath, voc.imageset, name, voc.cachedir)
        scores.append([float(ap), float(prec[-1]), [float(v) for v in rec]])
    return scores


def run_other(voc):
    """SCORER's figures and native cache reads, in the other host's process."""
    interpreter, build, statement = OTHER
    env = dict(os.environ)
    env.pop('PYTHONPATH', None)
    paths = json.dumps([voc.detpath, voc.annopath, voc.imageset, voc.cachedir])
    out = subprocess.check_output([interpreter, '-c', SCORER % statement, build, paths], env=env)
    return json.loads(out.decode().strip().splitlines()[-1])


def cache_bytes(voc):
    with open(voc.cachefile, 'rb') as f:
        return f.read()


@needs_other_host
@pytest.mark.parametrize('writer', ['other host', 'this host'])
def test_a_cache_written_by_one_host_is_read_by_the_other(tmp_path, capsys, writer):
    voc = VocSet(tmp_path, IMAGES)
    voc.detections('dog', LINES)
    voc.detections('cat', LINES)
    if writer == 'other host':
        theirs, _ = run_other(voc)
        written = cache_bytes(voc)
        before = native_counts()['cache_read']
        native, reference = on_both_paths(lambda: outcome(run_here, voc))
        assert native == reference
        assert run_here(voc) == theirs
        assert native_counts()['cache_read'] > before  # read natively here
        assert capsys.readouterr().out == ''  # nothing rebuilt
    else:
        mine = run_here(voc)
        capsys.readouterr()
        written = cache_bytes(voc)
        theirs, native_reads = run_other(voc)
        assert theirs == mine
        assert native_reads > 0  # read natively there
    assert cache_bytes(voc) == written  # neither host rewrote the other's file
