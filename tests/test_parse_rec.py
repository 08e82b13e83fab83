# -*- coding: utf-8 -*-
"""Annotation files into object records, compared with the host's own
ElementTree reading of the same files."""
import cPickle
import io
import sys
import traceback
import xml.etree.ElementTree as ET

import pytest

from conftest import ds


def obj(name='dog', pose='Left', truncated='0', difficult='0', box=('1', '2', '3', '4'), extra=''):
    corners = ''.join('<%s>%s</%s>' % (t, v, t) for t, v in zip(('xmin', 'ymin', 'xmax', 'ymax'), box))
    return ('<object><name>%s</name><pose>%s</pose><truncated>%s</truncated>'
            '<difficult>%s</difficult><bndbox>%s</bndbox>%s</object>'
            % (name, pose, truncated, difficult, corners, extra))


def doc(*objects, **kw):
    return '%s<annotation><filename>a.jpg</filename>%s</annotation>' % (kw.get('head', ''), ''.join(objects))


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
    assert cPickle.dumps(a) == cPickle.dumps(b)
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
    ('non-ascii name', doc(obj(u'chèvre'.encode('utf-8')), head='<?xml version="1.0" encoding="utf-8"?>')),
    ('whitespace around ints, difficult 2', doc(obj(truncated=' 1 ', difficult='2\n'))),
    ('unordered and negative corners', doc(obj(box=('9', '-2', '3', '-7')))),
    ('empty pose', doc(obj(pose=''))),
    ('box children in another order', doc(obj().replace(
        '<xmin>1</xmin><ymin>2</ymin><xmax>3</xmax>', '<xmax>3</xmax><xmin>1</xmin><ymin>2</ymin>'))),
]


@pytest.mark.parametrize('label, text', GOOD, ids=[g[0] for g in GOOD])
def test_records_match_the_host_reading(tmp_path, label, text):
    path = tmp_path / 'a.xml'
    path.write_bytes(text)
    got = ds.parse_rec(str(path))
    same_with_types(got, host_reading(str(path)))
    assert got is not ds.parse_rec(str(path))


def test_values_and_text_types(tmp_path):
    path = tmp_path / 'a.xml'
    path.write_bytes(doc(obj('  cat '), obj(u'chèvre'.encode('utf-8'), pose='')))
    first, second = ds.parse_rec(str(path))
    assert first == {'name': '  cat ', 'pose': 'Left', 'truncated': 0, 'difficult': 0,
                     'bbox': [1, 2, 3, 4]}
    assert type(first['name']) is str and type(second['name']) is unicode
    assert second['name'] == u'chèvre' and second['pose'] is None
    assert first['bbox'] is not second['bbox']


def test_open_file_object_is_read_like_a_path(tmp_path):
    path = tmp_path / 'a.xml'
    path.write_bytes(doc(obj()))
    with open(str(path)) as f:
        assert ds.parse_rec(f) == ds.parse_rec(str(path))
    assert ds.parse_rec(filename=io.BytesIO(doc(obj('x'))))[0]['name'] == 'x'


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
def test_failures_are_the_hosts(tmp_path, label, text, error):
    path = tmp_path / 'a.xml'
    path.write_bytes(text)
    with pytest.raises(error) as e:
        ds.parse_rec(str(path))
    assert (type(e.value), str(e.value)) == host_failure(str(path))
    names = [entry[2] for entry in traceback.extract_tb(e.tb)]
    assert 'datasets.detscore.parse_rec' in names


def test_missing_file_is_ioerror(tmp_path):
    with pytest.raises(IOError) as e:
        ds.parse_rec(str(tmp_path / 'none.xml'))
    assert e.value.errno == 2
    assert traceback.extract_tb(e.tb)[1][2] == 'datasets.detscore.parse_rec'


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
