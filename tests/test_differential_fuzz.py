"""Random mutations of the fixture files, run through the native and the
reference paths: the outcomes (values, exceptions, warnings, printed lines,
files) must be the same."""
import os
import random
import shutil
import sys

from conftest import ds, on_both_paths, reference_path
from outcome import outcome
from voc import VocSet, annotation_xml

INTERESTING = [bytes(bytearray([c])) for c in bytearray(b' \t\n\r<>/&#;.-+eE0123456789')] + [
    b'\x00', b'\xff', b'\xc3\xa9', b'&amp;', b'<!--', b'-->', b'<![CDATA[', b']]>', b'nan', b'inf', b'<object>']


def mutate(rng, data):
    """`data` (bytes, or text written as UTF-8) changed in 1 to 4 places."""
    data = bytearray(data if isinstance(data, bytes) else data.encode('utf-8'))
    for _ in range(rng.randint(1, 4)):
        op = rng.random()
        at = rng.randint(0, len(data)) if data else 0
        if op < 0.3 and data:
            data[min(at, len(data) - 1)] = rng.randint(0, 255)
        elif op < 0.6:
            data[at:at] = rng.choice(INTERESTING)
        elif op < 0.8 and data:
            del data[at:at + rng.randint(1, 8)]
        else:
            data[at:at] = data[at:at + rng.randint(1, 16)]
    return bytes(data)


SEED_OBJECTS = [('dog', (0, 0, 9, 9), 0), ('cat', (5, 5, 20, 20), 1), ('dog', (30, 30, 60, 70), 0)]


def test_mutated_annotations(tmp_path):
    rng = random.Random(1)
    base = annotation_xml(SEED_OBJECTS)
    path = str(tmp_path / 'a.xml')
    for _ in range(400):
        with open(path, 'wb') as f:
            f.write(mutate(rng, base))
        native, reference = on_both_paths(lambda: outcome(lambda: ds.parse_rec(path)))
        assert native == reference


def test_mutated_detection_files(tmp_path, capsys):
    rng = random.Random(2)
    voc = VocSet(tmp_path, {'a': SEED_OBJECTS, 'b': SEED_OBJECTS[:1]})
    base = 'a 0.9 0 0 9 9\nb 0.8 1 1 9 9\na 0.7 30 30 60 70\na 0.7 5 5 20 20\n'
    for _ in range(300):
        voc.write(voc.detpath.format('dog'), mutate(rng, base))
        native, reference = on_both_paths(lambda: outcome(lambda: voc.score('dog')))
        assert native == reference


def test_mutated_cache_files(tmp_path, capsys):
    rng = random.Random(3)
    voc = VocSet(tmp_path, {'a': SEED_OBJECTS, 'b': SEED_OBJECTS[:1]})
    voc.detections('dog', ['a 0.9 0 0 9 9', 'b 0.8 1 1 9 9'])
    voc.score('dog')
    capsys.readouterr()
    with open(voc.cachefile, 'rb') as f:
        base = f.read()
    for _ in range(300):
        mutated = mutate(rng, base)
        results = []
        for reference in (False, True):
            voc.write(voc.cachefile, mutated)
            if reference:
                with reference_path():
                    got = outcome(lambda: voc.score('dog'))
            else:
                got = outcome(lambda: voc.score('dog'))
            with open(voc.cachefile, 'rb') as f:
                results.append((got, capsys.readouterr().out, f.read()))
        assert results[0] == results[1]
