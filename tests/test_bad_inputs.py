"""The bad-input table of docs/bad-input.md, row by row, through both paths: what the
caller gets for each bad input and each mended fault."""
import math
import os
import warnings

import numpy as np
import pytest
import xml.etree.ElementTree as ET

from conftest import Planted, MODULE, ds, host_pickle, on_both_paths
from lines import DETSCORE, PARSE_REC
from outcome import outcome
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


def call(voc, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        result = voc.score('dog', **kwargs)
    return result, [str(w.message) for w in caught]


GOOD_XML = annotation_xml(OBJECTS['a'])
def ragged_rows():
    """How the host's numpy takes rows of different lengths: numpy 1.24 and
    later refuse to make the array; earlier ones make an object array,
    which the reordering cannot index."""
    try:
        np.array([[1.0, 2.0], [1.0]])
    except ValueError:
        return (ValueError, ('detscore', DETSCORE['boxes']))
    return (IndexError, ('detscore', DETSCORE['reorder boxes']))


RAGGED = ragged_rows()
# (row of the bad-input table, edit or detection lines, exception, (function, line) of
# the module's innermost traceback entry)
ERROR_ROWS = [
    ('missing annotation file', {'edit': lambda v: os.remove(os.path.join(v.annotations, 'a.xml'))},
     IOError, ('parse_rec', PARSE_REC['parse'])),
    ('missing image-set file', {'edit': lambda v: os.remove(v.imageset)},
     IOError, ('detscore', DETSCORE['imageset open'])),
    ('missing detection file', {'edit': lambda v: os.remove(v.detpath.format('dog'))},
     IOError, ('detscore', DETSCORE['detection open'])),
    ('XML not well formed', {'edit': replace_annotation(GOOD_XML[:-5])},
     ET.ParseError, ('parse_rec', PARSE_REC['parse'])),
    ('missing element', {'edit': replace_annotation(GOOD_XML.replace('<pose>Unspecified</pose>', ''))},
     AttributeError, ('parse_rec', PARSE_REC['pose'])),
    ('fractional coordinate', {'edit': replace_annotation(GOOD_XML.replace('<xmin>0</xmin>', '<xmin>0.5</xmin>'))},
     ValueError, ('parse_rec', PARSE_REC['xmin'])),
    ('blank detection line', {'lines': ['a 0.9 0 0 9 9', '']}, IndexError, ('detscore', DETSCORE['confidence'])),
    ('short detection line', {'lines': ['a 0.9 0 0 9']}, IndexError, ('detscore', DETSCORE['iymax'])),
    ('ragged detection lines', {'lines': ['a 0.9 0 0 9 9', 'a 0.8 0 0 9']}) + RAGGED,
    ('tab-separated line', {'lines': ['a\t0.9\t0\t0\t9\t9']}, IndexError, ('detscore', DETSCORE['confidence'])),
    ('unknown image name', {'lines': ['zz 0.9 0 0 9 9']}, KeyError, ('detscore', DETSCORE['R'])),
    ('non-numeric field', {'lines': ['a 0.9 0 zero 9 9']}, ValueError, ('detscore', DETSCORE['boxes'])),
]
ROWS = [
    # row of the bad-input table, edit or detection lines; each gives a result
    ('NaN and inf', {'lines': ['a nan 0 0 9 9', 'a inf 20 20 29 29', 'a 0.5 nan 0 9 9']}),
    ('zero-area box', {'lines': ['a 0.9 5 5 4 9']}),
    ('empty detection file', {'lines': []}),
    ('no positives', {'edit': replace_annotation(annotation_xml([('cat', (0, 0, 9, 9), 0)]))}),
    ('empty cache', {'edit': plant_cache('')}),
    ('planted cache', {'edit': plant_cache(host_pickle.dumps(Planted(), 0))}),
    ('stale cache', {'edit': plant_cache(host_pickle.dumps({'a': [
        {'name': 'dog', 'pose': 'x', 'truncated': 0, 'difficult': 0, 'bbox': [0, 0, 9, 9]},
        {'name': 'dog', 'pose': 'x', 'truncated': 0, 'difficult': 0, 'bbox': [20, 20, 29, 29]}]}, 0))}),
]


@pytest.mark.parametrize('label, setup, error, where', ERROR_ROWS, ids=[r[0] for r in ERROR_ROWS])
def test_bad_input_error(tmp_path, capsys, label, setup, error, where):
    voc = prepare(tmp_path, **setup)
    native, reference = on_both_paths(lambda: outcome(voc.score, 'dog'))
    assert native == reference  # type, message, traceback entry and warnings
    with pytest.raises(error):
        voc.score('dog')
    function, line = where
    assert native[0][3] == (MODULE + '.' + function, line)


@pytest.mark.parametrize('label, setup', ROWS, ids=[r[0] for r in ROWS])
def test_bad_input(path, tmp_path, capfd, label, setup):
    voc = prepare(tmp_path, **setup)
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
