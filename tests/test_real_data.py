"""Optional checks on real files from labelling tools and a real detector,
when the shared data folder sits beside the project. Skipped otherwise:
the project does not depend on it."""
import os

import pytest

from conftest import ROOT, ds, native_counts, reference_path
from outcome import outcome

DATA = os.path.join(os.path.dirname(ROOT), 'shared', 'data')
LAYOUTS = os.path.join(DATA, 'voc-layouts')
VOC2007 = os.path.join(DATA, 'voc2007-test')

needs_layouts = pytest.mark.skipif(not os.path.isdir(LAYOUTS), reason='no shared real data')
needs_voc2007 = pytest.mark.skipif(not os.path.isdir(VOC2007), reason='no shared real data')


def parse_outcomes(paths):
    return [outcome(ds.parse_rec, p) for p in paths]


@needs_layouts
def test_tool_layouts_read_alike_by_both_readers(module):
    paths = []
    for folder in sorted(os.listdir(LAYOUTS)):
        root = os.path.join(LAYOUTS, folder)
        if os.path.isdir(root):
            paths += sorted(os.path.join(dp, f) for dp, _, fs in os.walk(root) for f in fs if f.endswith('.xml'))
    assert paths
    before = native_counts()['parse_rec']
    native = parse_outcomes(paths)
    taken = native_counts()['parse_rec'] - before
    with reference_path():
        assert parse_outcomes(paths) == native
    assert taken > 0


@needs_voc2007
@pytest.mark.parametrize('classname', ['bicycle', 'cat', 'person'])
def test_real_detector_output_scores_alike(module, tmp_path, classname, capsys):
    args = (os.path.join(VOC2007, 'results-a', 'comp4_det_test_{}.txt'),
            os.path.join(VOC2007, 'Annotations', '{}.xml'),
            os.path.join(VOC2007, 'ImageSets', 'Main', 'test.txt'), classname)
    native_cache, reference_cache = str(tmp_path / 'n'), str(tmp_path / 'r')
    native = outcome(ds.detscore, *(args + (native_cache,)))
    cached = outcome(ds.detscore, *(args + (native_cache,)))
    native_lines = capsys.readouterr().out
    with reference_path():
        reference = outcome(ds.detscore, *(args + (reference_cache,)))
    assert native == cached == reference and native[0][0] == 'ok'
    assert native_lines == capsys.readouterr().out.replace(reference_cache, native_cache)
    with open(os.path.join(native_cache, 'annots.pkl')) as a, open(os.path.join(reference_cache, 'annots.pkl')) as b:
        assert a.read() == b.read()


REAL_MUTATIONS = int(os.environ.get('DETSCORE_REAL_MUTATIONS', '60'))


@needs_voc2007
def test_single_token_mutations_of_a_real_cache_agree(tmp_path, capsys):
    """The shared folder is only read: the cache and the detection file of
    this check live under tmp_path."""
    from test_path_equivalence import genuine_cache, run_on_both_paths, single_token_mutations
    from voc import VocSet
    import random
    with open(os.path.join(VOC2007, 'ImageSets', 'Main', 'test.txt')) as f:
        names = [line.strip() for line in f][:300]
    voc = VocSet(tmp_path, {}, listed=names)  # the image list and det_{}.txt are ours
    voc.annopath = os.path.join(VOC2007, 'Annotations', '{}.xml')
    listed = set(names)
    with open(os.path.join(VOC2007, 'results-a', 'comp4_det_test_dog.txt')) as f:
        voc.detections('dog', [l.rstrip('\n') for l in f if l.split(' ')[0] in listed])
    genuine = genuine_cache(voc, capsys)
    divergent = []
    for mutated in single_token_mutations(genuine, random.Random(2007), REAL_MUTATIONS):
        native, reference = run_on_both_paths(voc, capsys, plant=mutated)
        if native != reference:
            divergent.append(mutated)
    assert divergent == []
