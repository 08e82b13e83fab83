# -*- coding: utf-8 -*-
"""Annotation files into object records, compared with the host's own
ElementTree reading of the same files."""
import io
import sys
import traceback
import xml.etree.ElementTree as ET

import pytest

from conftest import MODULE, PYTHON3, host_pickle, ds, native_counts
from voc import xml_document, xml_object


def obj(name='dog', pose='Left', truncated='0', difficult='0', box=('1', '2', '3', '4'), extra=''):
    return xml_object(name, pose, truncated, difficult, box, extra)


def doc(*objects, **kw):
    return xml_document(objects, head=kw.get('head', ''), filename='a.jpg')


def as_file_bytes(text, encoding='utf-8'):
    """A document as the bytes of a file: text in `encoding`; bytes as they are."""
    return text if isinstance(text, bytes) else text.encode(encoding)


def write_document(path, text):
    path.write_bytes(as_file_bytes(text))


# The type of an element's non-ASCII text, as the host's parser gives it.
NON_ASCII_TEXT = type(ET.fromstring(u'<a>\xe8</a>'.encode('utf-8')).text)


def host_reading(filename):
    """What the host's calls give, step by step."""
    tree = ET.parse(filename)
    out = []
    for o in tree.findall('object'):
        b = o.find('bndbox')
        out.append({'name': o.find('name').text, 'pose': o.find('pose').text,
                    'truncated': int(o.find('truncated').text),
                    'difficult': int(o.find('difficult').text),
                    'bbox': [int(b.find(t).text) for t in ('xmin', 'ymin', 'xmax', 'ymax')]})
    return out


def same_with_types(a, b):
    assert a == b
    # Same insertion order shows as the same pickle bytes.
    assert host_pickle.dumps(a) == host_pickle.dumps(b)
    for ra, rb in zip(a, b):
        assert list(ra.keys()) == list(rb.keys())
        for key in ra:
            assert type(ra[key]) is type(rb[key]), key


GOOD = [
    ('no objects', doc()),
    ('two in order', doc(obj('cat', box=('5', '6', '7', '8')), obj('dog'))),
    ('nested object ignored', doc(obj('cat'), '<part>%s</part>' % obj('hand'))),
    ('first name wins', doc(obj('cat</name><name>dog'))),
    ('spaces kept', doc(obj('  cat \n', pose=' Left'))),
    ('non-ascii name', doc(obj(u'ch\xe8vre'), head='<?xml version="1.0" encoding="utf-8"?>')),
    ('whitespace around ints, difficult 2', doc(obj(truncated=' 1 ', difficult='2\n'))),
    ('unordered and negative corners', doc(obj(box=('9', '-2', '3', '-7')))),
    ('empty pose', doc(obj(pose=''))),
    ('box children in another order', doc(obj().replace(
        '<xmin>1</xmin><ymin>2</ymin><xmax>3</xmax>', '<xmax>3</xmax><xmin>1</xmin><ymin>2</ymin>'))),
]


@pytest.mark.parametrize('label, text', GOOD, ids=[g[0] for g in GOOD])
def test_records_match_the_host_reading(path, tmp_path, label, text):
    path = tmp_path / 'a.xml'
    write_document(path, text)
    got = ds.parse_rec(str(path))
    same_with_types(got, host_reading(str(path)))
    assert got is not ds.parse_rec(str(path))


def test_values_and_text_types(path, tmp_path):
    path = tmp_path / 'a.xml'
    write_document(path, doc(obj('  cat '), obj(u'ch\xe8vre', pose='')))
    first, second = ds.parse_rec(str(path))
    assert first == {'name': '  cat ', 'pose': 'Left', 'truncated': 0, 'difficult': 0,
                     'bbox': [1, 2, 3, 4]}
    assert type(first['name']) is str and type(second['name']) is NON_ASCII_TEXT
    assert second['name'] == u'ch\xe8vre' and second['pose'] is None
    assert first['bbox'] is not second['bbox']


def test_open_file_object_is_read_like_a_path(path, tmp_path):
    path = tmp_path / 'a.xml'
    write_document(path, doc(obj()))
    with open(str(path)) as f:
        assert ds.parse_rec(f) == ds.parse_rec(str(path))
    assert ds.parse_rec(filename=io.BytesIO(as_file_bytes(doc(obj('x')))))[0]['name'] == 'x'


def host_failure(filename):
    try:
        host_reading(filename)
    except Exception as e:
        return type(e), str(e)


BAD = [
    ('not well formed', doc(obj()).replace('</annotation>', ''), ET.ParseError),
    ('missing pose', doc(obj().replace('<pose>Left</pose>', '')), AttributeError),
    ('missing bndbox', doc(obj().replace('<bndbox>', '<box>').replace('</bndbox>', '</box>')), AttributeError),
    ('missing corner', doc(obj().replace('<ymax>4</ymax>', '')), AttributeError),
    ('empty difficult', doc(obj(difficult='')), TypeError),
    ('fraction', doc(obj(box=('48.5', '2', '3', '4'))), ValueError),
    ('letters', doc(obj(truncated='no')), ValueError),
]


@pytest.mark.parametrize('label, text, error', BAD, ids=[b[0] for b in BAD])
def test_failures_are_the_hosts(path, tmp_path, label, text, error):
    path = tmp_path / 'a.xml'
    write_document(path, text)
    with pytest.raises(error) as e:
        ds.parse_rec(str(path))
    assert (type(e.value), str(e.value)) == host_failure(str(path))
    names = [entry[2] for entry in traceback.extract_tb(e.tb)]
    assert MODULE + '.parse_rec' in names


def test_missing_file_is_ioerror(path, tmp_path):
    with pytest.raises(IOError) as e:
        ds.parse_rec(str(tmp_path / 'none.xml'))
    assert e.value.errno == 2
    assert traceback.extract_tb(e.tb)[1][2] == MODULE + '.parse_rec'


def test_any_objects_offering_the_names_work(module):
    class Leaf(object):
        def __init__(self, text):
            self.text = text

    class Obj(object):
        def find(self, tag):
            return Leaf({'bndbox': None}.get(tag, '7')) if tag != 'bndbox' else Obj()

    class Tree(object):
        def findall(self, tag):
            assert tag == 'object'
            return iter([Obj(), Obj()])  # not a list: walked as an iterator

    class FakeET(object):
        @staticmethod
        def parse(filename):
            return Tree()
    module.ET = FakeET
    records = ds.parse_rec('anything')
    assert records == [{'name': '7', 'pose': '7', 'truncated': 7, 'difficult': 7,
                        'bbox': [7, 7, 7, 7]}] * 2


UTF8 = '<?xml version="1.0" encoding="utf-8"?>'
MORE = [
    # label, document, read natively
    ('cdata', doc(obj('<![CDATA[d<o>g]]>')), True),
    ('comment inside text', doc(obj('do<!-- x -->g')), True),
    ('character references', doc(obj('d&#111;g &amp; &lt;cat&gt;', pose='&#233;t&#xE9;')), True),
    ('utf-8 bom', u'\ufeff' + doc(obj()), True),
    ('latin-1 declaration', as_file_bytes('<?xml version="1.0" encoding="ISO-8859-1"?>' + doc(obj(u'ch\xe8vre')), 'latin-1'), False),
    ('us-ascii declaration', '<?xml version="1.0" encoding="us-ascii"?>' + doc(obj('&#233;')), True),
    ('non-ascii names', UTF8 + doc(obj(u'ch\xe8vre'), obj(u'\u732b')), True),
    ('one non-ascii character', UTF8 + doc(obj(u'\xe8'), obj('a'), obj('a')), True),
    ('nested objects', doc(obj('cat', extra=obj('inner')), '<group>%s</group>' % obj('deep')), True),
    ('bndbox children reordered', doc(obj().replace(
        '<xmin>1</xmin><ymin>2</ymin><xmax>3</xmax><ymax>4</ymax>',
        '<ymax>4</ymax><xmax>3</xmax><ymin>2</ymin><xmin>1</xmin>')), True),
    ('second bndbox ignored', doc(obj().replace('</bndbox>', '</bndbox><bndbox><xmin>x</xmin></bndbox>')), True),
    ('text before a child', doc(obj('dog<b/>tail')), True),
    ('child before text', doc(obj('<b/>dog')), True),
    ('crlf in text', doc(obj('two\r\nlines')), True),
    ('signs and spaces', doc(obj(truncated='\t+1 ', difficult='-0', box=(' 007', '-3', '+4', '\n5\n'))), True),
    ('long int', doc(obj(box=('12345678901234567890', '2', '3', '4'))), False),
    ('unicode digits', UTF8 + doc(obj(truncated=u'\u0661')), False),
    ('doctype', '<!DOCTYPE annotation>' + doc(obj()), False),
    ('entity declaration', '<!DOCTYPE a [<!ENTITY d "dog">]>' + doc(obj('&d;')), False),
    ('undefined entity', doc(obj('&d;')), False),
    ('default namespace', doc(obj()).replace('<annotation>', '<annotation xmlns="urn:x">'), True),
    ('prefixed object', doc(obj()).replace('<object>', '<p:object xmlns:p="urn:p">').replace('</object>', '</p:object>'), True),
    ('processing instruction', doc(obj('d<?pi x?>og')), True),
    ('attributes', doc(obj()).replace('<name>', '<name a="1">'), True),
    ('empty name and pose', doc(obj('', pose='')), True),
    ('utf-16', (u'<?xml version="1.0" encoding="utf-16"?>' + u'%s' % doc(obj())).encode('utf-16'), False),
    ('trailing garbage', doc(obj()) + '<x/>', False),
    # Longer than the reader's first piece of 64 KB, which the rest follows.
    ('objects across pieces', doc(*[obj('dog%d' % k, box=(str(k), '2', '3', '4')) for k in range(15000)]), True),
    ('a token across pieces', doc(obj(), obj().replace('<name>', '<name a="%s">' % ('x' * (3 << 19)))), True),
]


@pytest.mark.parametrize('label, text, native', MORE, ids=[m[0] for m in MORE])
def test_documents_through_both_readers(path, tmp_path, label, text, native):
    target = tmp_path / 'a.xml'
    write_document(target, text)
    before = native_counts()['parse_rec']
    try:
        expected = ('ok', host_reading(str(target)))
    except Exception as e:
        expected = ('raised', type(e), str(e))
    try:
        got = ('ok', ds.parse_rec(str(target)))
    except Exception as e:
        got = ('raised', type(e), str(e))
    assert got == expected
    if got[0] == 'ok':
        same_with_types(got[1], expected[1])
    read_natively = native_counts()['parse_rec'] == before + 1
    assert read_natively == (native and path == 'native')


def test_unicode_path_is_read_natively(tmp_path):
    import os
    folder = str(tmp_path) if PYTHON3 else str(tmp_path).decode('ascii')
    target = os.path.join(folder, u'\xe9t\xe9.xml')
    with open(target.encode(sys.getfilesystemencoding()), 'wb') as f:
        f.write(as_file_bytes(doc(obj())))
    before = native_counts()['parse_rec']
    assert ds.parse_rec(target) == host_reading(target)
    assert native_counts()['parse_rec'] == before + 1
