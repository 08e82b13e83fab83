"""Inputs on which a native path could be told apart from the reference
path: hand-written caches at the edge of the form that the host's dump
writes, NUL bytes in paths, a caller's own unpickler, and detections whose
arithmetic makes numpy warn. Each runs through both paths, which must agree
on values, types, exceptions, warnings, printed lines and files."""
import os
import random
import re
import shutil
import warnings

import numpy as np
import pytest

from conftest import PYTHON3, MODULE, host_pickle, pickled_text, ROOT, ds, native_counts, reference_path
from lines import DETSCORE
from outcome import describe, forget_warnings_shown, outcome, outcome_under
from voc import VocSet

IMAGES = {'a': [('dog', (0, 0, 9, 9), 0), ('dog', (20, 20, 29, 29), 1), ('cat', (0, 0, 20, 20), 0)],
          'b': [('dog', (5, 5, 30, 30), 0)]}
LINES = ['a 0.9 0 0 9 9', 'b 0.8 5 5 30 30', 'a 0.7 20 20 29 29', 'a 0.6 0 0 20 20']


def cache_files(voc):
    """What the cache folder holds: annots.pkl's bytes, and other names."""
    if not os.path.isdir(voc.cachedir):
        return None
    names = sorted(os.listdir(voc.cachedir))
    content = None
    if 'annots.pkl' in names:
        with open(voc.cachefile, 'rb') as f:
            content = f.read()
    return names, content


def run_on_both_paths(voc, capsys, plant=None, call=None):
    """Each path from the same files: `plant` (the cache's bytes) is written
    before each run. The outcome, printed lines and cache folder of each."""
    call = call or (lambda: voc.score('dog'))
    results = []
    for reference in (False, True):
        shutil.rmtree(voc.cachedir, ignore_errors=True)
        if plant is not None:
            os.mkdir(voc.cachedir)
            voc.write(voc.cachefile, plant)
        if reference:
            with reference_path():
                got = outcome(call)
        else:
            got = outcome(call)
        results.append((got, capsys.readouterr().out, cache_files(voc)))
    return results


def genuine_cache(voc, capsys):
    """The bytes that the host's dump writes for the fixture's table."""
    shutil.rmtree(voc.cachedir, ignore_errors=True)
    with reference_path():
        voc.score('dog')
    capsys.readouterr()
    with open(voc.cachefile, 'rb') as f:
        return f.read()


# The host's own line for the pose and the name, whose forms differ by host.
POSE = pickled_text('Unspecified')
DOG = pickled_text('dog')

# (label, text of the genuine cache, replacement): the first occurrence is
# replaced. Forms the host reads another way, or refuses, or reads alike.
EDITS = [
    ('leading zero, octal to the host', b'I9\n', b'I011\n'),
    ('leading zero, read as 16 by the host', b'I20\n', b'I020\n'),
    ('leading zero, not octal', b'I9\n', b'I09\n'),
    ('plus sign', b'I9\n', b'I+9\n'),
    ('minus zero', b'I0\n', b'I-0\n'),
    ('space before digits', b'I9\n', b'I 9\n'),
    ('trailing space', b'I9\n', b'I9 \n'),
    ('very long digit run', b'I9\n', b'I' + b'0' * 40 + b'9\n'),
    ('beyond a C long', b'I9\n', b'I99999999999999999999\n'),
    ('True as truncated', b'I0\n', b'I01\n'),
    ('False as truncated', b'I0\n', b'I00\n'),
    ('digit garbage as truncated', b'I0\n', b'I1_0\n'),
    ('letters as truncated', b'I0\n', b'Iabc\n'),
    ('garbage float as pose', POSE, b'Fxyz\n'),
    ('float as pose', POSE, b'F1.5\n'),
    ('long as pose', POSE, b'L5L\n'),
    ('octal long as pose', POSE, b'L05L\n'),
    ('str pose', POSE, b"S'Unspecified'\n"),
    ('unicode pose', POSE, b'VUnspecified\n'),
    ('unicode pose with an escape', POSE, b'V\\u00e9\n'),
    ('unicode pose with a latin-1 byte', POSE, b'V\xe9\n'),
    ('str pose with a byte beyond ASCII', POSE, b"S'\\xe9'\n"),
    ('bad unicode escape', POSE, b'V\\u00\n'),
    ('doubled backslash before u', POSE, b'V\\\\u0041\n'),
    ('lone backslash', POSE, b'Va\\b\n'),
    ('surrogate escape', POSE, b'V\\ud800\n'),
    ('escape beyond U+10FFFF', POSE, b'V\\U00110000\n'),
    ('name with escapes, upper-case hex', DOG, b'Vd\\u006Fg\n'),
    ('name with an astral escape', DOG, b'Vd\\U0001F600g\n'),
    ('name with a latin-1 byte', DOG, b'Vd\xf6g\n'),
    ('name as an escaped str', DOG, b"S'd\\x6fg'\n"),
    ('string with trailing space', POSE, POSE[:-1] + b' \n'),
    ('memo put with a leading zero', b'p4\n', b'p04\n'),
    ('memo get with a leading zero', b'g4\n', b'g04\n'),
    ('memo put of a huge index', b'p1\n', b'p99999999999\n'),
    ('memo get never put', b'g4\n', b'g999\n'),
    ('cut short', b'.', b''),
    ('trailing bytes after the stop', b'.', b'.garbage'),
]


@pytest.mark.parametrize('label, old, new', EDITS, ids=[e[0] for e in EDITS])
def test_hand_written_caches(tmp_path, capsys, label, old, new):
    voc = VocSet(tmp_path, IMAGES)
    voc.detections('dog', LINES)
    genuine = genuine_cache(voc, capsys)
    assert old in genuine, label
    native, reference = run_on_both_paths(voc, capsys, plant=genuine.replace(old, new, 1))
    assert native == reference


def test_memo_index_of_a_shared_list_written_another_way(tmp_path, capsys):
    voc = VocSet(tmp_path, IMAGES)
    voc.detections('dog', LINES)
    shared = [{'name': 'dog', 'pose': 'x', 'truncated': 0, 'difficult': 0, 'bbox': [0, 0, 9, 9]}]
    table = host_pickle.dumps({'a': shared, 'b': shared}, 0)
    put = re.search(br'\(lp(\d+)\n', table).group(1)  # the shared list's memo index
    assert b'g' + put + b'\n' in table
    native, reference = run_on_both_paths(voc, capsys,
                                          plant=table.replace(b'(lp' + put, b'(lp0' + put, 1))
    assert native == reference
    assert native[1].splitlines()[-1].startswith('Saving cached annotations')  # rebuilt


def single_token_mutations(text, rng, count):
    """Cache texts (bytes) that differ from `text` in one token (one line's
    argument or opcode), with the kinds of change that a hand edit or a
    fault makes."""
    lines = text.split(b'\n')
    changes = [lambda t: b'0' + t, lambda t: b'+' + t, lambda t: t + b' ', lambda t: t[:-1],
               lambda t: t + b'0', lambda t: t.replace(b'9', b'x'), lambda t: b'F' + t[1:],
               lambda t: b'I' + t[1:], lambda t: b'V' + t[1:], lambda t: b'L' + t[1:] + b'L',
               lambda t: b"S'" + t[1:] + b"'", lambda t: t + b'\\u00e9', lambda t: t + b'\xe9',
               lambda t: t[:1] + b'0' + t[1:], lambda t: t[:1] + b'-' + t[1:], lambda t: b'']
    for _ in range(count):
        at = rng.randrange(len(lines))
        mutated = list(lines)
        mutated[at] = rng.choice(changes)(lines[at])
        yield b'\n'.join(mutated)


def test_single_token_mutations_of_a_real_cache(tmp_path, capsys):
    sample = os.path.join(ROOT, 'datasets', 'sample', 'voc')
    voc = VocSet(tmp_path, {})
    voc.annopath = os.path.join(sample, 'Annotations', '{}.xml')
    voc.imageset = os.path.join(sample, 'ImageSets', 'Main', 'test.txt')
    voc.detpath = os.path.join(sample, 'results', 'comp4_det_test_{}.txt')
    genuine = genuine_cache(voc, capsys)
    rng = random.Random(14)
    for mutated in single_token_mutations(genuine, rng, 150):
        native, reference = run_on_both_paths(voc, capsys, plant=mutated)
        assert native == reference


def nul_error():
    """What the host's open() raises for a path with a NUL byte."""
    try:
        open('a\0')
    except Exception as e:
        return type(e).__name__


NUL_ROWS = [
    ('class name', lambda voc: dict(classname='dog\0')),
    ('image list', lambda voc: dict(imagesetfile=voc.imageset + '\0')),
    ('annotation path', lambda voc: dict(annopath=voc.annopath + '\0')),
    ('cache folder', lambda voc: dict(cachedir=voc.cachedir + '\0')),
]


@pytest.mark.parametrize('label, change', NUL_ROWS, ids=[r[0] for r in NUL_ROWS])
def test_nul_byte_in_a_path(tmp_path, capsys, label, change):
    voc = VocSet(tmp_path, IMAGES)
    voc.detections('dog', LINES)
    os.rename(voc.detpath.format('dog'), voc.detpath.format('dog').replace('.txt', ''))
    voc.detections('dog', LINES)  # both "det_dog" and "det_dog.txt" exist
    args = dict(detpath=voc.detpath, annopath=voc.annopath, imagesetfile=voc.imageset,
                classname='dog', cachedir=voc.cachedir)
    args.update(change(voc))
    if label == 'cache folder':
        os.mkdir(voc.cachedir)
    native, reference = run_on_both_paths(voc, capsys, call=lambda: ds.detscore(**args))
    assert native == reference
    assert native[0][0][:2] == ('raised', nul_error())


def test_replaced_unpickler_and_dump_are_honoured(tmp_path, capsys, monkeypatch):
    voc = VocSet(tmp_path, IMAGES)
    voc.detections('dog', LINES)
    calls = []
    real_unpickler, real_dump = host_pickle.Unpickler, host_pickle.dump

    if PYTHON3:  # the module subclasses it, so a replacement there is a class
        class counting_unpickler(real_unpickler):
            def __init__(self, f):
                calls.append('Unpickler')
                real_unpickler.__init__(self, f)
    else:
        def counting_unpickler(f):
            calls.append('Unpickler')
            return real_unpickler(f)

    def counting_dump(table, f, *protocol):
        calls.append('dump')
        return real_dump(table, f, *protocol)
    monkeypatch.setattr(host_pickle, 'Unpickler', counting_unpickler)
    monkeypatch.setattr(host_pickle, 'dump', counting_dump)
    first = outcome(voc.score, 'dog')
    second = outcome(voc.score, 'dog')
    assert calls == ['dump', 'Unpickler'] and first == second


# Detections whose overlap arithmetic makes numpy warn, or meets values
# that are not finite. Ground truth: image 'a' holds a zero-width dog.
MESSY_IMAGES = {'a': [('dog', (5, 5, 4, 4), 0), ('dog', (0, 0, 9, 9), 0), ('dog', (-5, -5, 3, 3), 1)],
                'b': [('dog', (10, 10, 9, 20), 0)],
                'c': [('dog', (0, 0, 9, 9), 1)]}
MESSY = [
    ('zero union', ['a 0.9 5 5 4 4', 'a 0.8 0 0 9 9']),
    ('reversed box', ['a 0.9 9 9 0 0', 'b 0.8 10 10 9 20', 'a 0.7 0 0 9 9']),
    ('negative corners', ['a 0.9 -5 -5 3 3', 'a 0.8 -1 -1 -2 -2']),
    ('nan and inf coordinates', ['a 0.9 nan 0 9 9', 'a 0.8 0 0 inf 9', 'b 0.7 -inf 10 9 20',
                                 'a 0.6 0 0 9 9']),
    ('overflow to inf', ['a 0.9 0 0 1e308 1e308', 'a 0.8 0 0 9 9']),
    ('short rows', ['c 0.9 5 5 4', 'a 0.8 0 0 9']),
    ('only difficult objects', ['c 0.9 5 5 4 4', 'c 0.8 0 0 9 9']),
    ('many, interleaved', ['%s %.2f %d %d %d %d' % (img, 0.99 - i / 100.0, i % 7, i % 5, i % 7 - 1, 9)
                           for i, img in enumerate('abcab' * 12)]),
]


@pytest.mark.parametrize('label, lines', MESSY, ids=[m[0] for m in MESSY])
@pytest.mark.parametrize('action', ['always', 'error', 'ignore', 'once'])
def test_messy_detections_stay_native(tmp_path, capsys, label, lines, action):
    voc = VocSet(tmp_path, MESSY_IMAGES, listed=['a', 'b', 'c'])
    voc.detections('dog', lines)
    outcome(voc.score, 'dog')  # the cache exists from here on
    capsys.readouterr()
    before = native_counts()['class_evaluation']
    native = outcome_under(action, voc.score, 'dog')
    taken = native_counts()['class_evaluation'] - before
    with reference_path():
        reference = outcome_under(action, voc.score, 'dog')
    assert native == reference
    assert taken == 1


def test_warning_turned_into_an_error_names_the_overlap_line(tmp_path, capsys):
    voc = VocSet(tmp_path, MESSY_IMAGES, listed=['a', 'b', 'c'])
    voc.detections('dog', ['a 0.9 0 0 9 9', 'a 0.8 5 5 4 4'])
    native = outcome_under('error', voc.score, 'dog')
    with reference_path():
        reference = outcome_under('error', voc.score, 'dog')
    assert native == reference
    assert native[0][:2] == ('raised', 'RuntimeWarning')
    assert native[0][3] == (MODULE + '.detscore', DETSCORE['overlaps'])


def test_caller_code_run_by_a_warning_sends_the_rest_to_the_reference(tmp_path, capsys, module):
    voc = VocSet(tmp_path, MESSY_IMAGES, listed=['a', 'b', 'c'])
    voc.detections('dog', ['a 0.9 5 5 4 4', 'a 0.8 0 0 9 9', 'b 0.7 10 10 9 20', 'c 0.6 1 1 2 2'])
    outcome(voc.score, 'dog')  # the cache exists from here on
    seen = []

    class Watching(object):
        def __getattr__(self, name):
            seen.append(name)
            return getattr(np, name)

    def rebind(message, category, filename, lineno, file=None, line=None):
        ds.np = Watching()
    def scored():
        del seen[:]
        forget_warnings_shown()
        with warnings.catch_warnings():
            warnings.simplefilter('always')
            warnings.showwarning = rebind
            return describe(voc.score('dog')), list(seen)
    native = scored()
    ds.np = np
    with reference_path():
        reference = scored()
    assert native == reference
    # After the warning, every later step looked np up through the proxy.
    assert native[1].count('inf') == 3 and 'cumsum' in native[1]
