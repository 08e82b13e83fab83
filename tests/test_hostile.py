"""Hostile input to the evaluator and the bootstrap: states crafted with valid
checksums, a bounded fuzz of the state reader, caller objects that change
under the native reader, and arguments out of range. Each is a
ScoringError naming what is wrong, or a correct result; never a crash."""
import json
import random
import struct
import sys
import zlib

import numpy as np
import pytest

from sample import scoring
from test_evaluator import CLASSES, batches, fed, prediction, sample_images, target  # noqa: F401
if scoring.__name__.startswith('detscore'):
    from detscore.scoring import evaluator as evaluator_module
else:
    from datasets.scoring import evaluator as evaluator_module

MAGIC, ARRAYS = evaluator_module.STATE_MAGIC, evaluator_module.STATE_ARRAYS


def decoded(blob):
    """A state as (header dict, {array name: array})."""
    at = len(MAGIC)
    _, length = struct.unpack('<IQ', blob[at:at + 12])
    at += 12
    header = json.loads(blob[at:at + length].decode('utf-8'))
    at += length
    arrays = {}
    for name, dtype in ARRAYS:
        (size,) = struct.unpack('<Q', blob[at:at + 8])
        arrays[name] = np.frombuffer(blob[at + 8:at + 8 + size], dtype=dtype).copy()
        at += 8 + size
    return header, arrays


def encoded(header, arrays, raw_header=None):
    """A state of these parts, with a valid checksum."""
    text = raw_header if raw_header is not None else json.dumps(header).encode('utf-8')
    parts = [MAGIC, struct.pack('<IQ', 1, len(text)), text]
    for name, dtype in ARRAYS:
        data = np.ascontiguousarray(arrays[name], dtype=dtype).tobytes()
        parts += [struct.pack('<Q', len(data)), data]
    blob = b''.join(parts)
    return blob + struct.pack('<I', zlib.crc32(blob) & 0xffffffff)


@pytest.fixture(scope='module')
def good():
    return fed(sample_images()[:4]).state()


def with_counts(blob, field, counts):
    header, arrays = decoded(blob)
    arrays[field] = np.array(counts, dtype=np.int64)
    return encoded(header, arrays)


def with_header(blob, **changes):
    header, arrays = decoded(blob)
    header.update(changes)
    return encoded(header, arrays)


def crafted(good):
    """(what, state) pairs that must each be refused as inconsistent."""
    header, arrays = decoded(good)
    n_det, n_obj = len(arrays['detection_label']), len(arrays['object_label'])
    big = 2 ** 63 - 1
    near = 2 ** 62
    cases = [
        ('detection counts that wrap in int64', with_counts(good, 'detections_per_image', [big, big, n_det + 2, 0])),
        ('object counts that wrap in int64', with_counts(good, 'objects_per_image', [big, big, n_obj + 2, 0])),
        ('four counts near 2**62', with_counts(good, 'detections_per_image',
                                               [near, near, near, near + n_det])),
        ('a negative count', with_counts(good, 'objects_per_image', [-1, n_obj + 1, 0, 0])),
        ('names that are not text', with_header(good, names=[1, 2, 3, 4, 5])),
        ('names that are not a list', with_header(good, names=7)),
        ('a class name twice', with_header(good, names=['cat', 'cat', 'dog', 'person', 'car'])),
        ('image ids of 0.5', with_header(good, ids=[0.5, 1.5, 2.5, 3.5])),
        ('image ids of two types', with_header(good, ids=[1, '2', 3, 4])),
        ('boolean image ids', with_header(good, ids=[True, False, 3, 4])),
        ('an image count that is text', with_header(good, images='4')),
        ('settings that are a list', with_header(good, settings=[1])),
        ('a header that is a list', encoded(None, arrays, raw_header=b'[1, 2]')),
        ('a header nested 100,000 deep', encoded(None, arrays, raw_header=b'[' * 100000 + b']' * 100000)),
    ]
    return cases


def test_crafted_states_with_valid_checksums_are_refused(good):
    for what, blob in crafted(good):
        with pytest.raises(scoring.ScoringError) as error:
            scoring.Evaluator.merged([blob]).compute()
        assert 'merged: shard 0: the state does not hold a consistent evaluator' in str(error.value), what


def test_state_in_a_memoryview_or_bytearray_merges(good):
    figures = scoring.Evaluator.merged([good]).compute().mean_ap[0.5]
    for form in (memoryview(good), bytearray(good)):
        assert scoring.Evaluator.merged([form]).compute().mean_ap[0.5] == figures


def test_shards_of_int_and_text_ids_do_not_merge(batches):
    ints, texts = (scoring.Evaluator(classes=['a', 'b']) for _ in range(2))
    ints.update([prediction(image_id=1)], [target()])
    texts.update([prediction(image_id='x')], [target()])
    for shards in ([ints, texts], [ints.state(), texts.state()]):
        with pytest.raises(scoring.ScoringError) as error:
            scoring.Evaluator.merged(shards)
        assert 'shard 1 has str image ids' in str(error.value) and 'all ints or all strs' in str(error.value)


def test_state_reader_fuzz(good):
    """Truncations, flipped bytes and crafted counts (checksums made valid):
    each state is refused with a ScoringError or merges and computes."""
    rng = random.Random(1)
    header, arrays = decoded(good)
    blobs = [good[:n] for n in rng.sample(range(len(good)), 60)]
    for _ in range(200):
        damaged = bytearray(good)
        for _ in range(rng.randint(1, 4)):
            damaged[rng.randrange(len(damaged))] ^= 1 << rng.randrange(8)
        blobs.append(bytes(damaged))
        # The same flip behind a checksum made valid again: the reader's own checks face it.
        body = bytes(damaged[:-4])
        blobs.append(body + struct.pack('<I', zlib.crc32(body) & 0xffffffff))
    for _ in range(100):
        field = rng.choice(['detections_per_image', 'objects_per_image'])
        counts = [rng.choice([0, 1, -1, 2 ** 62, 2 ** 63 - 1, -2 ** 63, rng.randrange(50)]) for _ in range(4)]
        blobs.append(with_counts(good, field, counts))
    for blob in blobs:
        try:
            report = scoring.Evaluator.merged([blob]).compute()
        except scoring.ScoringError:
            continue
        assert len(report.classes) <= len(CLASSES)  # a flip behind a valid checksum may rename a class


class Colliding(object):
    """A key whose hash is that of 'scores' and whose comparison with it,
    once armed, replaces the items of `dict_to_change`, dropping the dict's
    references to the values read before."""

    def __init__(self, dict_to_change):
        self.dict_to_change, self.armed, self.hit = dict_to_change, False, False

    def __hash__(self):
        return hash('scores')

    def __eq__(self, other):
        if self.armed and not self.hit:
            self.hit = True
            self.dict_to_change.clear()
            self.dict_to_change.update(boxes=np.ones((1, 4)), labels=np.array([0]), scores=np.array([0.1]))
        return False


def test_a_key_that_changes_the_dict_during_the_native_read():
    """Run under the sanitizers too: the values looked up must stay alive."""
    for _ in range(20):
        p = {}
        key = Colliding(p)
        p[key] = 1
        # Past numpy's cache of small blocks, so that a freed box array is freed memory.
        p.update(boxes=np.tile([0.0, 0, 9, 9], (200, 1)), labels=np.zeros(200, np.int64), scores=np.linspace(0, 1, 200))
        evaluator = scoring.Evaluator(classes=['a'])
        key.armed = True
        evaluator.update([p], [target(labels=np.array([0]))])
        assert key.hit and len(evaluator) == 1
        ap = evaluator.compute().ap['a'][0.5]
        assert ap in (0.0, 1.0, 1.0 / 200)  # one reading or the other of the dict, never freed memory


@pytest.fixture(scope='module')
def report():
    return fed(sample_images()[:8]).compute()


@pytest.mark.parametrize('arguments,message', [
    (dict(samples=10 ** 20), 'samples: an int from 1 to 2147483647, got 100000000000000000000'),
    (dict(samples=0), 'samples: an int from 1'),
    (dict(seed=2 ** 64), 'seed: an int from 0 to 2**64 - 1, got 18446744073709551616'),
    (dict(seed=-1), 'seed: an int from 0'),
    (dict(level='0.9'), "level: between 0 and 1, got '0.9'"),
    (dict(level=None), 'level: between 0 and 1, got None'),
    (dict(level=True), 'level: between 0 and 1, got True'),
    (dict(level=float('nan')), 'level: between 0 and 1, got nan'),
])
def test_interval_arguments(report, arguments, message):
    with pytest.raises(scoring.ScoringError) as error:
        report.interval(**arguments)
    assert message in str(error.value)


def test_interval_seeds_near_the_top_differ(report):
    assert report.interval(samples=50, seed=2 ** 64 - 1).mean_ap[0.5] != report.interval(samples=50).mean_ap[0.5]


@pytest.mark.parametrize('other,message', [(None, 'the second report is a NoneType'),
                                           ('report', 'the second report is a str')])
def test_compare_takes_reports(report, other, message):
    with pytest.raises(scoring.ScoringError) as error:
        scoring.compare(report, other)
    assert message in str(error.value)
    with pytest.raises(scoring.ScoringError):
        scoring.compare(other, report)


HOSTILE_NAMES = ['=cmd()', '+1', '-x', '@sum', '\tlead', 'a|b', 'two\nlines', 'carriage\rreturn', 'plain']


@pytest.fixture(scope='module')
def hostile_report():
    evaluator = scoring.Evaluator(classes=HOSTILE_NAMES)
    labels = np.arange(len(HOSTILE_NAMES))
    boxes = np.tile([0.0, 0, 9, 9], (len(HOSTILE_NAMES), 1))
    evaluator.update([{'boxes': boxes, 'scores': np.linspace(0.1, 0.9, len(labels)), 'labels': labels}],
                     [{'boxes': boxes, 'labels': labels}])
    return evaluator.compute()


def test_csv_cells_of_class_names_run_no_formula(hostile_report):
    import csv
    import io
    rows = list(csv.reader(io.StringIO(hostile_report.format('csv')) if sys.version_info[0] >= 3
                           else io.BytesIO(hostile_report.format('csv'))))
    names = [r[0] for r in rows[1:-1]]
    assert len(names) == len(HOSTILE_NAMES)
    for name in names:
        assert not name.startswith(('=', '+', '-', '@', '\t', '\r')), name
    assert names[0] == "'=cmd()" and names[-1] == 'plain'


def test_every_class_is_one_row_in_text_and_markdown(hostile_report):
    rows = len(HOSTILE_NAMES) + 1  # and the mean
    text = hostile_report.format('table').splitlines()
    assert len([line for line in text if line.strip()]) == rows + 1  # the head
    assert len(str(hostile_report).splitlines()) == rows + 1
    import re
    markdown = hostile_report.format('markdown').splitlines()
    assert len(markdown) == rows + 2
    cells = set(len(re.split(r'(?<!\\)\|', line)) for line in markdown)
    assert len(cells) == 1, markdown
