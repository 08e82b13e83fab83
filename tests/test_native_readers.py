# -*- coding: utf-8 -*-
"""The native readers (detection lines, cached tables) against the
reference path: the same outcome, bit for bit, for every input."""
import os
import random

import numpy as np
import pytest

from conftest import PYTHON3, host_pickle, pickled_text, ds, native_counts, on_both_paths
from outcome import outcome
from voc import VocSet, xml_document, xml_object

IMAGES = {'a': [('dog', (0, 0, 9, 9), 0), ('dog', (20, 20, 29, 29), 0)],
          'b': [('dog', (5, 5, 30, 30), 1)]}


def number_strings(seed):
    rng = random.Random(seed)
    forms = ['%d', '%.1f', '%.3f', '%.6f', '%.17g', '%e', '%.3E']
    for _ in range(300):
        value = rng.choice([rng.uniform(-50, 600), rng.uniform(0, 1), 10 ** rng.uniform(-320, 308)])
        text = rng.choice(forms) % value
        yield rng.choice(['', '+', '-']) + text.lstrip('-') if rng.random() < 0.2 else text
    for text in ['.5', '5.', '00012', '1e5', '1E+05', '-0', '+0.0', '1e-320', '4.9e-324', '1e-400',
                 '1e400', 'inf', '-Infinity', 'nan', '0x10', '1_0', '', '.', '1e', 'e5', '--1', '١']:
        yield text


def test_numbers_read_as_the_host_reads_them(tmp_path):
    voc = VocSet(tmp_path, IMAGES)
    texts = list(number_strings(3))
    lines = ['a %s %s 0 9 9' % (texts[i], texts[-i - 1]) for i in range(len(texts))]
    for chunk in range(0, len(lines), 40):
        voc.detections('dog', lines[chunk:chunk + 40])
        native, reference = on_both_paths(lambda: outcome(voc.score, 'dog'))
        assert native == reference
    good = [t for t in texts[:300] if abs(float(t)) < 1e6]
    voc.detections('dog', ['a %s 0 0 %s 9' % (t, t) for t in good])
    before = native_counts()['class_evaluation']
    native, reference = on_both_paths(lambda: outcome(voc.score, 'dog'))
    assert native == reference and native[0][0] == 'ok'
    assert native_counts()['class_evaluation'] == before + 1


LINE_CASES = [
    ['a 0.9 0 0 9 9', 'a 0.8 0 0 9 9 1 2 3'],          # ragged
    ['a 0.9 0 0 9', 'b 0.8 0 0 9'],                      # short, with ground truth
    ['a 0.9', 'b 0.8'],                                  # no box at all
    ['a 0.9 0 0 9 9\x00'],
    ['\xc3\xa9 0.9 0 0 9 9'],
    ['a 0.9 0 0 9 9\x0b', '\x0ca 0.5 1 1 8 8\r'],
    ['a 0.9 0 0 9 9', '', 'b 0.5 1 1 8 8'],
    ['zz 0.9 0 0 9 9'],
    ['a 0.9 0 0 1e308 1e308', 'a 0.8 0 0 9 9'],         # overflow in the area
    ['a 0.9 5 5 4 9'],                                   # zero width, no zero union
    ['b 0.9 5 5 4 4', 'a 0.5 0 0 9 9'],
    ['a nan 0 0 9 9', 'a inf 0 0 9 9', 'a -inf 0 0 9 9', 'b 0.5 nan 0 9 9'],
    ['b 0.8 1 1 8 8', '\ra 0.9 0 0 9 9'],                # a lone CR: a blank line to 3.x's text mode
    ['a 0.9 0 0 9 9\x1c', 'b 0.8 1 1 8 8\x1f'],           # separators: whitespace to 3.x's strip()
]
# The same bytes deep in a longer file, where the reader scans in blocks.
LINE_CASES += [['a 0.%d 0 0 9 9' % i for i in range(1, 6)] + [line] + ['a 0.%d 1 1 9 9' % i for i in range(6, 12)]
               for line in ['b 0.8 1 1 8 8\x1f', 'b 0.8 1 1 8 8\x1c', '\rb 0.8 1 1 8 8', 'b 0.8 1 1 8 8\x00',
                            '\xc3\xa9 0.8 1 1 8 8', 'b 0.8 1 1 8 8\r']]


@pytest.mark.parametrize('lines', LINE_CASES)
@pytest.mark.parametrize('kwargs', [{}, {'ovthresh': 0}, {'ovthresh': 2 ** 60}, {'ovthresh': None},
                                    {'use_07_metric': True}])
def test_detection_files(tmp_path, lines, kwargs):
    voc = VocSet(tmp_path, IMAGES)
    voc.detections('dog', lines)
    native, reference = on_both_paths(lambda: outcome(voc.score, 'dog', **kwargs))
    assert native == reference


class Record(dict):
    pass


# 2.7's long, which its int compares equal to (3.x has one int type).
BIG_NINE, BIG_FOUR = (9, 4) if PYTHON3 else (eval('9L'), eval('4L'))

TABLES = [
    ('plain', {'a': [{'name': 'dog', 'pose': 'x', 'truncated': 0, 'difficult': 0, 'bbox': [0, 0, 9, 9]}], 'b': []}),
    ('shared lists', None),
    ('unicode name', {'a': [{'name': u'dog', 'pose': 'x', 'truncated': 0, 'difficult': 0, 'bbox': [0, 0, 9, 9]}], 'b': []}),
    ('bool difficult', {'a': [{'name': 'dog', 'pose': 'x', 'truncated': 0, 'difficult': True, 'bbox': [0, 0, 9, 9]}], 'b': []}),
    ('long corner', {'a': [{'name': 'dog', 'pose': 'x', 'truncated': 0, 'difficult': 0, 'bbox': [0, 0, 9, BIG_NINE]}], 'b': []}),
    ('float corner', {'a': [{'name': 'dog', 'pose': 'x', 'truncated': 0, 'difficult': 0, 'bbox': [0, 0, 9.5, 9]}], 'b': []}),
    ('None name', {'a': [{'name': None, 'pose': None, 'truncated': 0, 'difficult': 0, 'bbox': [0, 0, 9, 9]}], 'b': []}),
    ('no difficult key', {'a': [{'name': 'dog', 'bbox': [0, 0, 9, 9]}], 'b': []}),
    ('other class lacks keys', {'a': [{'name': 'cat'}, {'name': 'dog', 'difficult': 0, 'bbox': [0, 0, 9, 9]}], 'b': []}),
    ('quoted strings', {'a': [{'name': 'd\'o"g\\\n\t\x01', 'difficult': 0, 'bbox': [0, 0, 9, 9]}], 'b': []}),
    ('extra unlisted image', {'a': [], 'b': [], 'c': [{'weird': 1.5}]}),
]


def shared_table():
    records = [{'name': 'dog', 'pose': 'x', 'truncated': 0, 'difficult': 0, 'bbox': [0, 0, 9, 9]}]
    return {'a': records, 'b': records}


@pytest.mark.parametrize('label, table', TABLES, ids=[t[0] for t in TABLES])
def test_cached_tables(tmp_path, label, table):
    table = shared_table() if table is None else table
    voc = VocSet(tmp_path, IMAGES)
    voc.detections('dog', ['a 0.9 0 0 9 9', 'b 0.5 5 5 30 30', 'a 0.4 0 0 9 9'])
    os.mkdir(voc.cachedir)
    with open(voc.cachefile, 'wb') as f:
        host_pickle.dump(table, f, 0)
    before = native_counts()
    native, reference = on_both_paths(lambda: outcome(voc.score, 'dog'))
    assert native == reference
    with open(voc.cachefile, 'rb') as f:
        assert host_pickle.load(f) == table  # the cache is left as it was
    if label in ('plain', 'shared lists', 'None name', 'quoted strings', 'extra unlisted image'):
        assert native_counts()['cache_read'] == before['cache_read'] + 1


def test_native_cache_reader_takes_what_the_module_writes(tmp_path):
    voc = VocSet(tmp_path, dict(('%03d' % i, [('dog', (i, i, i + 9, i + 9), i % 3 == 0),
                                              ('cat', (0, 0, 5, 5), 0)]) for i in range(150)))
    voc.detections('dog', ['%03d 0.%d %d %d %d %d' % (i, i, i, i, i + 9, i + 8) for i in range(150)])
    voc.score('dog')
    before = native_counts()
    native, reference = on_both_paths(lambda: outcome(voc.score, 'dog'))
    assert native == reference
    assert native_counts()['cache_read'] == before['cache_read'] + 1
    assert native_counts()['class_evaluation'] == before['class_evaluation'] + 1


def test_a_changed_cache_file_is_read_again(tmp_path):
    voc = VocSet(tmp_path, IMAGES)
    voc.detections('dog', ['a 0.9 0 0 9 9', 'b 0.5 5 5 30 30'])
    first = outcome(voc.score, 'dog')
    with open(voc.cachefile, 'rb') as f:
        text = f.read()
    # Same length, other content: the second object of 'a' becomes a cat.
    dog, cat = pickled_text('dog'), pickled_text('cat')
    changed = text.replace(dog, cat, 2).replace(cat, dog, 1)
    assert changed != text and len(changed) == len(text)
    with open(voc.cachefile, 'wb') as f:
        f.write(changed)
    native, reference = on_both_paths(lambda: outcome(voc.score, 'dog'))
    assert native == reference != first


def random_tables(seed):
    rng = random.Random(seed)
    alphabet = ['a', 'b', "'", '"', '\\', '\n', '\t', '\r', '\x00', '\x7f', '\xff', ' ']
    ualphabet = [u'a', u'\\', u'\n', u'\xe9', u'\u1234', u'\U0001f600', u"'", u'\x00']
    shared = 'shared name'

    def text():
        kind = rng.random()
        if kind < 0.1:
            return None
        if kind < 0.2:
            return shared
        if kind < 0.35:
            return u''.join(rng.choice(ualphabet) for _ in range(rng.randint(0, 4)))
        return ''.join(rng.choice(alphabet) for _ in range(rng.randint(0, 5)))

    def number():
        return rng.choice([0, 1, -1, 7, 2 ** 62, -2 ** 40, True, False])

    for _ in range(30):
        table_records = []
        for i in range(rng.randint(0, 6)):
            records = [dict([('name', text()), ('pose', text()), ('truncated', number()),
                             ('difficult', number()), ('bbox', [number() for _ in range(4)])])
                       for _ in range(rng.randint(0, 3))]
            table_records.append(('%d' % i, records))
        if table_records and rng.random() < 0.3:
            table_records.append(('again', table_records[0][1]))  # a shared list
        if rng.random() < 0.1:
            table_records.append(('float', [{'name': 'x', 'difficult': 0.5, 'bbox': [1, 2, 3, BIG_FOUR]}]))
        yield table_records


def test_cache_bytes_equal_cpickle_dump(tmp_path, module):
    before = native_counts()['cache_write']
    for n, items in enumerate(random_tables(11)):
        voc = VocSet(tmp_path / str(n), {}, listed=[name for name, _ in items])
        voc.detections('dog', [])
        given = dict(items)
        module.parse_rec = lambda path, given=given, voc=voc: given[
            path[len(voc.annotations) + 1:-len('.xml')]]
        expected = {}
        for name, records in items:
            expected[name] = records
        outcome(voc.score, 'dog')
        with open(voc.cachefile, 'rb') as f:
            assert f.read() == host_pickle.dumps(expected, 0)
    assert native_counts()['cache_write'] - before >= 25  # all but the tables with a float


# Image lists: the native reading where both hosts' text mode and strip()
# agree, the host's otherwise. (contents, read natively)
IMAGE_LIST_CASES = [
    (b'a\r\n  b c \r\na\n\n', True),  # CRLF, inner space, a duplicate, a blank name
    (b'b\n\ta\t', True),               # no final line end
    (b'', True),
    (b'\n\n', True),                   # two blank names
    (b'a\rb\n', False),                # a lone CR ends a line in 3.x's text mode only
    (b'a\x0b\nb\x0c\n', False),        # whitespace to strip(), kept off the native reading
    (b'a\x1c\nb\n', False),            # whitespace to 3.x's strip() only
    (b'\xc3\xa9\na\n', False),         # decoded by the locale on 3.x
]


@pytest.mark.parametrize('contents, native_reading', IMAGE_LIST_CASES)
def test_image_lists(tmp_path, capsys, contents, native_reading):
    images = dict(IMAGES, **{'': [('dog', (0, 0, 9, 9), 0)], 'b c': []})
    voc = VocSet(tmp_path, images)
    voc.write(voc.imageset, contents)
    voc.detections('dog', ['a 0.9 0 0 9 9', 'b 0.8 5 5 30 30'])

    def first_and_cached_calls():
        if os.path.isdir(voc.cachedir):
            for name in os.listdir(voc.cachedir):
                os.remove(os.path.join(voc.cachedir, name))
        calls = [outcome(voc.score, 'dog') for _ in range(2)]
        return calls, capsys.readouterr().out

    before = native_counts()['image_list']
    native, reference = on_both_paths(first_and_cached_calls)
    assert native == reference
    assert native_counts()['image_list'] - before == (2 if native_reading else 0)


def test_plain_decimals_are_parsed_with_correct_rounding(tmp_path):
    """The shared detection reader's decimals against the host's float(),
    value by value (a difference of one ulp rarely shows in a score)."""
    if PYTHON3:
        from detscore import scoring
    else:
        from datasets import scoring
    rng = random.Random(11)
    texts = [rng.choice(['%.1f', '%.2f', '%.3f', '%.6f', '%.12f', '%.17g', '%d', '%.4e']) %
             rng.choice([rng.uniform(0, 1), rng.uniform(0, 1000), rng.uniform(-1, 1) * 10 ** rng.randint(-30, 30)])
             for _ in range(20000)]
    texts += ['0.1', '0.3', '9007199254740993', '9007199254740992.5', '1234567890123456789', '0.0000001',
              '-0.0', '5e-324', '1.7976931348623157e308', '123456789.123456789', '.5', '7.']
    texts += ['%d.%s' % (rng.randint(0, 10 ** 6), ''.join(rng.choice('0123456789') for _ in range(rng.randint(10, 21))))
              for _ in range(2000)]
    texts = [t for t in texts if 'inf' not in t and 'nan' not in t]
    rows = [texts[i:i + 5] for i in range(0, len(texts) - 4, 5)]
    path = os.path.join(str(tmp_path), 'det.txt')
    with open(path, 'w') as f:
        f.write(''.join('a %s\n' % ' '.join(row) for row in rows))
    read = scoring._native.read_detection_files(paths=path.encode() + b'\0', image_ids=['a'], threads=1)
    assert read[0][0] == 0
    confidence = np.frombuffer(read[0][2], dtype=np.float64)
    boxes = np.frombuffer(read[0][3], dtype=np.float64).reshape(-1, 4)
    expected = np.array([[float(t) for t in row] for row in rows])
    got = np.column_stack([confidence, boxes])
    assert got.tobytes() == expected.tobytes()


def raw_object(name, pose='Unspecified', truncated='0', difficult='0', box=('1', '1', '10', '10')):
    return xml_object(name, pose, truncated, difficult, box)


def raw_annotation(*objects, **kw):
    return xml_document(objects, head=kw.get('head', ''))


DOGS = raw_annotation(raw_object('dog'), raw_object('dog', difficult='1'), raw_object('cat'))
# (annotation files, image list, built natively to the end)
FIRST_CALL_CASES = {
    'plain, a name listed twice': ({'aa': DOGS, 'bb': raw_annotation(), 'cc': DOGS}, 'bb\naa\nbb\ncc\n', True),
    'texts beyond ASCII': ({'aa': raw_annotation(raw_object(u'chien-\xe9'), raw_object('dog', pose=u'gauche-\u20ac'))},
                           'aa\n', True),
    'empty texts': ({'aa': raw_annotation(raw_object(None, pose=None), raw_object('dog', pose=''))}, 'aa\n', True),
    'ints beyond 32 bits': ({'aa': raw_annotation(raw_object('dog', truncated='12345678901',
                                                             box=('-3000000000', '1', ' 4000000000 ', '10')))},
                            'aa\n', True),
    'quotes and backslashes': ({'aa': raw_annotation(raw_object('dog\'s "x" \\y'), raw_object("it's"))},
                               'aa\n', True),
    'a one-letter text': ({'aa': raw_annotation(raw_object('d'))}, 'aa\n', False),
    'a blank image name': ({'aa': DOGS, '': DOGS}, 'aa\n\n', False),
    'a DOCTYPE midway': ({'aa': DOGS, 'bb': raw_annotation(raw_object('dog'), head='<!DOCTYPE annotation>'),
                          'cc': DOGS}, 'aa\nbb\ncc\n', False),
    'a missing file after 150': (dict(('%03d' % i, DOGS) for i in range(150)),
                                 ''.join('%03d\n' % i for i in range(151)), False),
}


@pytest.mark.parametrize('case', sorted(FIRST_CALL_CASES))
def test_first_calls_write_the_hosts_bytes(tmp_path, capsys, case):
    files, listed, built = FIRST_CALL_CASES[case]
    voc = VocSet(tmp_path, {})
    for name, text in files.items():
        voc.write(os.path.join(voc.annotations, name + '.xml'), text)
    voc.write(voc.imageset, listed)
    voc.detections('dog', ['aa 0.9 1 1 10 10', 'aa 0.8 1 1 10 10'] if 'aa' in files else [])

    def first_then_cached():
        if os.path.isdir(voc.cachedir):
            for name in os.listdir(voc.cachedir):
                os.remove(os.path.join(voc.cachedir, name))
        first = outcome(voc.score, 'dog')
        printed = capsys.readouterr().out
        cache = open(voc.cachefile, 'rb').read() if os.path.exists(voc.cachefile) else None
        return first, printed, cache, outcome(voc.score, 'dog'), capsys.readouterr().out

    before = native_counts()['annotation_build']
    native, reference = on_both_paths(first_then_cached)
    assert native == reference
    assert native_counts()['annotation_build'] - before == (1 if built else 0)


def _simple(*objects):
    from test_parse_rec import doc
    return doc(*objects)


def _object(name='dog', **kw):
    from test_parse_rec import obj
    return obj(name, **kw)


# Documents at the edges of XML's simplest form, which score's strict reader
# parses without expat: read there only where the host reads them the same.
SIMPLE_FORM = [
    # label, document, read by the simple form
    ('plain', lambda: _simple(_object(), _object('cat')), True),
    ('empty root', lambda: '<annotation/>', True),
    ('predefined entities', lambda: _simple(_object('d&amp;g &lt;&gt;&quot;&apos;')), True),
    ('spaces in tags', lambda: _simple(_object()).replace('</name>', '</name  >').replace('<pose>', '<pose >'), True),
    ('empty elements', lambda: _simple(_object()).replace('<pose>Left</pose>', '<pose/>'), True),
    ('names with - and .', lambda: _simple('<x-y.z>1</x-y.z>', _object()), True),
    ('spaces around the root', lambda: '\n  ' + _simple(_object()) + '\n\t \n', True),
    ('another entity', lambda: _simple(_object('d&eacute;g')), False),
    ('a character reference', lambda: _simple(_object('d&#111;g')), False),
    ('"]]>" in text', lambda: _simple(_object('a]]>b')), False),
    ('end tags crossed', lambda: _simple(_object()).replace('<name>dog</name>', '<name><b>dog</name></b>'), False),
    ('an end tag of another name', lambda: _simple(_object()).replace('</pose>', '</posed>'), False),
    ('a control character', lambda: _simple(_object('d\x01g')), False),
    ('a delete character', lambda: _simple(_object('d\x7fg')), False),
    ('text after the root', lambda: _simple(_object()) + 'x', False),
    ('a second root', lambda: _simple(_object()) + '<a/>', False),
    ('a name from a digit', lambda: _simple('<1a>x</1a>', _object()), False),
    ('an attribute', lambda: _simple(_object()).replace('<name>', '<name a="1">'), False),
    ('a carriage return', lambda: _simple(_object('two\r\nlines')), False),
    ('an unclosed root', lambda: _simple(_object())[:-len('</annotation>')], False),
    ('a lone "&"', lambda: _simple(_object('d & g')), False),
]


def _documents():
    from test_parse_rec import MORE
    return [(label, text, None) for label, text, _ in MORE] + [(l, make(), simple) for l, make, simple in SIMPLE_FORM]


@pytest.mark.parametrize('label, text, simple', _documents(), ids=[d[0] for d in _documents()])
def test_the_scoring_reader_reads_a_document_only_as_the_host_reads_it(tmp_path, label, text, simple):
    from sample import scoring
    from test_parse_rec import host_reading, write_document
    target = tmp_path / 'a.xml'
    write_document(target, text)
    try:
        expected = [(r['name'], bool(r['difficult']), [float(v) for v in r['bbox']]) for r in host_reading(str(target))]
    except Exception:
        expected = None  # the host raises: no native reading may succeed
    read = scoring.native._native.read_annotation_files(paths=str(target).encode('utf-8') + b'\0', tolerant=False,
                                                        threads=1)
    if read.refused:
        assert simple is not True, 'the simple form should read it natively'
        return
    table = read.table
    boxes = np.frombuffer(table.boxes, np.float64).reshape(-1, 4).tolist()
    classes = np.frombuffer(table.object_class, np.int32)
    # Names as the host's text (2.7's table keeps a name's UTF-8 bytes, as its str).
    names = [(table.class_names[c] if PYTHON3 else table.class_names[c].decode('utf-8')) if c >= 0 else None
             for c in classes]
    got = list(zip(names, np.frombuffer(table.difficult, np.uint8).astype(bool).tolist(), boxes))
    assert expected is not None and got == [tuple(e) for e in expected]


def _expected_detections(text, listed):
    """The lines of a detection file as the host reads them: each image as
    the first place of its name in the list, numbers by float()."""
    first = {}
    for place, name in enumerate(listed):
        first.setdefault(name, place)
    rows = [line.strip().split(' ') for line in text.splitlines()]
    return ([first[r[0]] for r in rows], [float(r[1]) for r in rows], [float(v) for r in rows for v in r[2:]])


def _many_lines(seed, count, listed, width=None):
    rng = random.Random(seed)
    lines, place = [], 0
    for _ in range(count):
        place = min(len(listed) - 1, place + rng.choice([0, 0, 0, 1, 1, 2, 5, 40]))
        name = listed[place] if rng.random() < 0.95 else rng.choice(listed)  # mostly in list order
        numbers = ['%.6f' % rng.uniform(0, 1)] + ['%.*f' % (rng.randint(0, 9), rng.uniform(0, 500)) for _ in range(4)]
        line = '%s %s' % (name, ' '.join(numbers))
        lines.append(line.ljust(width) if width else line)
    return lines


LISTED = ['%06d' % k for k in range(3000)] + ['000007', '000100']  # two listed twice: their first place counts

# Files of several of the reader's 256 KB pieces: each piece parses its own
# lines into the file's rows, so what a piece boundary cuts must come out
# as from one reading.
PIECE_CASES = [
    ('lines across pieces', lambda: _many_lines(1, 20000, LISTED), None),
    # 64-byte lines: the piece boundaries fall exactly on line starts.
    ('boundaries at line starts', lambda: [l[:63] for l in _many_lines(2, 16384, LISTED, 63)], None),
    ('a line longer than a piece', lambda: (_many_lines(3, 5000, LISTED) +
                                            ['000010 0.5 1 2 3 4.' + '0' * (300 << 10) + '1'] +
                                            _many_lines(4, 5000, LISTED)), None),
    ('no line feed at the end', lambda: _many_lines(5, 20000, LISTED), 'no final feed'),
    ('an unknown image in the last piece', lambda: _many_lines(6, 15000, LISTED)[:-3] + ['zz 0.5 1 2 3 4'] * 3,
     ('unknown', 14998, 'zz')),
    ('a narrower line in the last piece', lambda: _many_lines(7, 15000, LISTED) + ['000001 0.5 1 2 3'], 'host'),
    # Its fifth box field has no room in the rows (the sanitizer build sees a write past them).
    ('a wider line at the end', lambda: _many_lines(8, 15000, LISTED) + ['000001 0.5 1 2 3 4 5'], 'host'),
]


@pytest.mark.parametrize('label,make,expect', PIECE_CASES, ids=[c[0] for c in PIECE_CASES])
def test_detection_files_read_in_pieces_are_read_as_one(tmp_path, label, make, expect):
    if PYTHON3:
        from detscore import scoring
    else:
        from datasets import scoring
    DETECTIONS_READ, DETECTIONS_UNKNOWN_IMAGE = scoring._native.DETECTIONS_READ, scoring._native.DETECTIONS_UNKNOWN_IMAGE
    text = '\n'.join(make()) + ('' if expect == 'no final feed' else '\n')
    assert len(text) > 3 * (256 << 10)
    path = os.path.join(str(tmp_path), 'det.txt')
    with open(path, 'w') as f:
        f.write(text)
    for threads in (1, 4):
        read = scoring._native.read_detection_files(paths=path.encode() + b'\0', image_ids=LISTED, threads=threads)[0]
        if expect == 'host':
            assert read.status not in (DETECTIONS_READ, DETECTIONS_UNKNOWN_IMAGE)
        elif isinstance(expect, tuple):
            assert (read.status, read.line, read.image_name) == (DETECTIONS_UNKNOWN_IMAGE,) + expect[1:]
        else:
            image, confidence, boxes = _expected_detections(text, LISTED)
            assert read.status == DETECTIONS_READ and read.columns == 4
            assert np.frombuffer(read.image, np.int64).tolist() == image
            assert np.frombuffer(read.confidence, np.float64).tobytes() == np.array(confidence).tobytes()
            assert np.frombuffer(read.boxes, np.float64).tobytes() == np.array(boxes).tobytes()


IMAGE_LISTS = [
    (b'000001\n000002\n', True),
    (b'000001\r\n  000002\t\r\n', True),
    (b'a\n\nb\n\n\n', True),            # blank lines are names too, as the host reads them
    (b'a\nb', True),                    # no line feed at the end
    (b'', True),
    (b'a\rb\n', False),                 # a lone carriage return ends a line in 3.x's text mode only
    (b'a\x0cb\nc\n', False),            # whitespace to strip(), inside a line
    (b'\xc3\xa9t\xc3\xa9\n', False),    # decoded by the locale
]


@pytest.mark.parametrize('data, native', IMAGE_LISTS)
def test_the_image_list_reads_as_the_host_reads_it(tmp_path, data, native):
    if PYTHON3:
        from detscore import scoring
    else:
        from datasets import scoring
    path = os.path.join(str(tmp_path), 'test.txt')
    with open(path, 'wb') as f:
        f.write(data)
    with open(path, 'r') as f:
        expected = [x.strip() for x in f.readlines()]
    got = scoring._native.read_image_list(path.encode())
    assert (got is not None) == native
    assert scoring.arguments._image_list(path) == expected
    if native:
        assert got == expected


@pytest.mark.parametrize('order, image', [
    ([0, 2], [0, 0]),    # a rank past the detections
    ([1, -1], [0, 0]),   # a negative rank
    ([1, 0], [0, 3]),    # an image past the data set's
    ([1, 0], [-1, 0]),   # a negative image
])
def test_the_engine_refuses_ranks_and_images_out_of_range(order, image):
    """The engine's last guard before it indexes: its callers never pass
    these, and none may reach the pass."""
    if PYTHON3:
        from detscore import scoring
    else:
        from datasets import scoring
    from_native = scoring.native
    truth = from_native.NativeTruth(image_count=2, listed_times=np.ones(2, np.int64), object_image=np.zeros(1, np.int64),
                                    object_class=np.zeros(1, np.int32), difficult=np.zeros(1, np.uint8),
                                    boxes=np.array([[0.0, 0.0, 9.0, 9.0]]))

    def job(order, image):
        return from_native.NativeJob(class_id=0, count=2, image=np.array(image, np.int64), boxes=np.zeros(8), columns=4,
                                     order=np.array(order, np.int64), confidence=None)

    def score(jobs):
        return scoring._native.score(truth=truth, jobs=jobs, thresholds=[0.5], method=0, sum_block=0, threads=1,
                                     areas=[None], caps=[None], background=None, recall_points=None)
    assert len(score([job([1, 0], [0, 1])])) == 1
    with pytest.raises(ValueError, match='order or image: out of range'):
        score([job(order, image)])
