"""The README's bad-input table, row by row, through both paths: what the
caller gets for each bad input and each mended fault."""
import math
import os
import warnings

import numpy as np
import pytest
import xml.etree.ElementTree as ET

from conftest import ds
from voc import VocSet, annotation_xml

OBJECTS = {'a': [('dog', (0, 0, 9, 9), 0), ('dog', (20, 20, 29, 29), 0)], 'b': [('cat', (0, 0, 9, 9), 0)]}


def prepare(tmp_path, lines=('a 0.9 0 0 9 9',), edit=None):
    voc = VocSet(tmp_path, OBJECTS)
    voc.detections('dog', list(lines))
    if edit:
        edit(voc)
    return voc


def replace_annotation(text):
    return lambda voc: voc.write(os.path.join(voc.annotations, 'a.xml'), text)


def plant_cache(content):
    def edit(voc):
        os.mkdir(voc.cachedir)
        voc.write(voc.cachefile, content)
    return edit


class Planted(object):
    def __reduce__(self):
        return (os.system, ('echo planted ran',))


def call(voc, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        result = voc.score('dog', **kwargs)
    return result, [str(w.message) for w in caught]


GOOD_XML = annotation_xml(OBJECTS['a'])
ROWS = [
    # row of the README, edit or detection lines, expected exception (None: a result)
    ('missing annotation file', {'edit': lambda v: os.remove(os.path.join(v.annotations, 'a.xml'))}, IOError),
    ('missing image-set file', {'edit': lambda v: os.remove(v.imageset)}, IOError),
    ('missing detection file', {'edit': lambda v: os.remove(v.detpath.format('dog'))}, IOError),
    ('XML not well formed', {'edit': replace_annotation(GOOD_XML[:-5])}, ET.ParseError),
    ('missing element', {'edit': replace_annotation(GOOD_XML.replace('<pose>Unspecified</pose>', ''))}, AttributeError),
    ('fractional coordinate', {'edit': replace_annotation(GOOD_XML.replace('<xmin>0</xmin>', '<xmin>0.5</xmin>'))}, ValueError),
    ('blank detection line', {'lines': ['a 0.9 0 0 9 9', '']}, IndexError),
    ('short detection line', {'lines': ['a 0.9 0 0 9']}, IndexError),
    ('ragged detection lines', {'lines': ['a 0.9 0 0 9 9', 'a 0.8 0 0 9']}, IndexError),
    ('tab-separated line', {'lines': ['a\t0.9\t0\t0\t9\t9']}, IndexError),
    ('unknown image name', {'lines': ['zz 0.9 0 0 9 9']}, KeyError),
    ('non-numeric field', {'lines': ['a 0.9 0 zero 9 9']}, ValueError),
    ('NaN and inf', {'lines': ['a nan 0 0 9 9', 'a inf 20 20 29 29', 'a 0.5 nan 0 9 9']}, None),
    ('zero-area box', {'lines': ['a 0.9 5 5 4 9']}, None),
    ('empty detection file', {'lines': []}, None),
    ('no positives', {'edit': replace_annotation(annotation_xml([('cat', (0, 0, 9, 9), 0)]))}, None),
    ('empty cache', {'edit': plant_cache('')}, None),
    ('planted cache', {'edit': plant_cache(__import__('cPickle').dumps(Planted(), 0))}, None),
    ('stale cache', {'edit': plant_cache(__import__('cPickle').dumps({'a': [
        {'name': 'dog', 'pose': 'x', 'truncated': 0, 'difficult': 0, 'bbox': [0, 0, 9, 9]},
        {'name': 'dog', 'pose': 'x', 'truncated': 0, 'difficult': 0, 'bbox': [20, 20, 29, 29]}]}, 0))},
     None),
]


@pytest.mark.parametrize('label, setup, error', ROWS, ids=[r[0] for r in ROWS])
def test_bad_input(path, tmp_path, capfd, label, setup, error):
    voc = prepare(tmp_path, **setup)
    if error is not None:
        with pytest.raises(error):
            call(voc)
        return
    (rec, prec, ap), messages = call(voc)
    out = capfd.readouterr().out
    assert 'planted ran' not in out
    if label == 'NaN and inf':
        # inf ranks first, nan last; a NaN coordinate is a false positive
        assert list(rec) == [0.5, 0.5, 1.0] and list(prec) == [1.0, 0.5, 2 / 3.0]
    elif label == 'zero-area box':
        assert list(prec) == [0.0] and messages == []
    elif label == 'empty detection file':
        assert rec.size == prec.size == 0 and ap == 0.0
    elif label == 'no positives':
        assert math.isnan(rec[0]) and math.isnan(ap) and messages == ['invalid value encountered in divide']
    else:  # the cache was rebuilt or completed, with the build's lines
        assert out.splitlines()[-1] == 'Saving cached annotations to ' + voc.cachefile
        assert list(rec) == [0.5]
