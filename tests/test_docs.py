"""The docs stay true: every fenced python and sh example of README.md and
docs/*.md runs on 3.x, in a folder laid out from the bundled sample under
the names the examples use (VOC2007/, results/, other/, A/, list.txt,
det_{}.txt). A block after a line `<!-- doc-check: not run (why) -->` is
left out; a python block may use `loader` and `model`, a loader of the
sample's cat and dog images and a model that returns their detections."""
import glob
import io
import os
import re
import shlex
import shutil
import sys

import numpy as np
import pytest

from conftest import PYTHON3, ROOT

pytestmark = pytest.mark.skipif(not PYTHON3, reason='the docs show the 3.x package')

FENCE = re.compile(r'(<!-- doc-check: not run[^>]*-->\s*\n)?```(python|sh)\n(.*?)```', re.S)
PAGES = [os.path.join(ROOT, 'README.md')] + sorted(glob.glob(os.path.join(ROOT, 'docs', '*.md')))


def examples():
    found = []
    for page in PAGES:
        with io.open(page, encoding='utf-8') as f:
            text = f.read()
        for match in FENCE.finditer(text):
            if match.group(1):
                continue
            line = text[:match.start(2)].count('\n') + 1
            found.append(pytest.param(match.group(2), match.group(3),
                                      id='%s:%d' % (os.path.relpath(page, ROOT), line)))
    return found


@pytest.fixture(scope='module')
def layout(tmp_path_factory):
    """The sample under every name the examples use."""
    from sample import SAMPLE_ANNOTATIONS, SAMPLE_DETECTIONS, SAMPLE_SET
    root = str(tmp_path_factory.mktemp('docs'))
    annotations = os.path.dirname(SAMPLE_ANNOTATIONS)
    results = os.path.dirname(SAMPLE_DETECTIONS)
    voc = os.path.join(root, 'VOC2007')
    shutil.copytree(annotations, os.path.join(voc, 'Annotations'))
    os.makedirs(os.path.join(voc, 'ImageSets', 'Main'))
    shutil.copy(SAMPLE_SET, os.path.join(voc, 'ImageSets', 'Main', 'test.txt'))
    for folder in ('results', os.path.join('VOC2007', 'results'), 'other'):
        shutil.copytree(results, os.path.join(root, folder))
    shutil.copytree(annotations, os.path.join(root, 'A'))
    shutil.copy(SAMPLE_SET, os.path.join(root, 'list.txt'))
    for path in glob.glob(os.path.join(results, 'comp4_det_test_*.txt')):
        shutil.copy(path, os.path.join(root, 'det_%s' % os.path.basename(path)[len('comp4_det_test_'):]))
    return root


def sample_loader():
    """Batches of 8 of the sample's images: cat (label 0) and dog (label 1)
    only, as (images, targets); `model` gives each image's detections."""
    from test_evaluator import CLASSES, sample_images
    keep = dict((CLASSES.index(c), k) for k, c in enumerate(['cat', 'dog']))
    detections, batches = {}, []
    for image_id, p, t in sample_images():
        chosen = np.isin(p['labels'], list(keep))
        detections[image_id] = {'boxes': p['boxes'][chosen], 'scores': p['scores'][chosen],
                                'labels': np.array([keep[int(v)] for v in p['labels'][chosen]], dtype=np.int64)}
        objects = np.isin(t['labels'], list(keep))
        target = {'boxes': t['boxes'][objects], 'labels': np.array([keep[int(v)] for v in t['labels'][objects]],
                                                                    dtype=np.int64)}
        if 'difficult' in t:
            target['difficult'] = t['difficult'][objects]
        batches.append((image_id, target))
    loader = [([i for i, _ in batches[k:k + 8]], [t for _, t in batches[k:k + 8]]) for k in range(0, len(batches), 8)]
    return loader, lambda images: [detections[i] for i in images]


@pytest.mark.parametrize('language,code', examples())
def test_example_runs(language, code, layout, monkeypatch, capsys):
    monkeypatch.chdir(layout)
    if language == 'python':
        loader, model = sample_loader()
        namespace = {'__name__': '__doc_example__', 'loader': loader, 'model': model}
        exec(compile(code, 'example', 'exec'), namespace)
        return
    from datasets import cli
    commands = [line.split('#')[0].strip() for line in code.splitlines()]
    for command in [c for c in commands if c]:
        words = shlex.split(command)
        if words[:3] == ['python', '-m', 'detscore']:
            words = ['detscore'] + words[3:]
        assert words[0] == 'detscore', command
        status = cli.main(words[1:])
        out, err = capsys.readouterr()
        assert status in (0, 3), (command, status, err)  # 3: a figure with a warning, as the sample has
        assert 'Traceback' not in err


def test_every_public_name_is_in_the_reference():
    from sample import scoring
    reference = ''.join(io.open(page, encoding='utf-8').read() for page in PAGES)
    api = io.open(os.path.join(ROOT, 'docs', 'api.md'), encoding='utf-8').read()
    undocumented = [n for n in scoring.__all__ if '`%s' % n not in reference]
    for cls in (scoring.Report, scoring.Evaluator, scoring.Interval, scoring.Comparison, scoring.CocoEvaluation):
        undocumented += ['%s.%s' % (cls.__name__, m) for m in dir(cls) if not m.startswith('_') and
                         not re.search(r'`[^`]*\b%s\b' % re.escape(m), api)]
    assert undocumented == []

