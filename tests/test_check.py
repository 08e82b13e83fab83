"""The data set's own check, without detections: each error and warning on
a hand-made layout, through the function and the command."""
from __future__ import division

import json

import pytest

from datasets import cli
from sample import scoring


def document(objects, size=(100, 100)):
    sized = '' if size is None else '<size><width>%s</width><height>%s</height><depth>3</depth></size>' % size
    return '<annotation>%s%s</annotation>' % (sized, ''.join(
        '<object><name>%s</name><difficult>0</difficult><bndbox><xmin>%s</xmin><ymin>%s</ymin><xmax>%s</xmax>'
        '<ymax>%s</ymax></bndbox></object>' % ((name,) + tuple(box)) for name, box in objects))


LAYOUT = {
    # a: a dog annotated twice (overlap 41/42), a cat past the image's edge, a bird 2 pixels wide
    'a': document([('dog', (10, 10, 50, 50)), ('dog', (10, 10, 50, 51)), ('cat', (90, 90, 120, 95)),
                   ('bird', (5, 5, 6, 30))]),
    'b': document([('dog', (30, 30, 20, 40))], size=None),  # no size; a box that ends before it starts
    'c': document([], size=(0, 50)),                       # a size of 0, and no objects
    'd': '<annotation><object>',                           # not XML
    'f': document([('dgo', (1, 1, 10, 10))]),              # a name not among the classes
    'g': '<?xml version="1.0" encoding="ISO-8859-1"?>' + document([('dog', (1, 1, 20, 20))], size=(' 64 ', '48')),
}  # e: listed, with no file


@pytest.fixture
def layout(tmp_path):
    folder = tmp_path / 'Annotations'
    folder.mkdir()
    for name, text in LAYOUT.items():
        with open(str(folder / (name + '.xml')), 'w') as f:
            f.write(text)
    listed = str(tmp_path / 'list.txt')
    with open(listed, 'w') as f:
        f.write('a\nb\nc\nd\ne\nf\ng\n')
    return str(folder / '{}.xml'), listed


def test_each_error_and_warning_names_its_file_and_object(layout):
    annotations, listed = layout
    found = scoring.check(annotations, listed, classes=['dog', 'cat', 'bird'])
    errors = [(f.image, f.object, f.message) for f in found.errors]
    assert errors[0] == ('b', None, 'no <size> with a numeric <width> and <height>')
    assert errors[1] == ('b', 1, 'a box that ends before it starts: xmax 20 < xmin 30')
    assert errors[2] == ('c', None, '<size> is 0 x 50')
    assert errors[3][:2] == ('d', None) and 'not a readable XML document' in errors[3][2]
    assert errors[4][:2] == ('e', None) and errors[4][2].startswith('cannot read')
    assert errors[5] == ('f', 1, "<name> 'dgo' is not one of the classes")
    assert len(errors) == 6 and not found.ok
    warnings = [(f.image, f.object, f.message.split(' ')[0]) for f in found.warnings]
    assert warnings == [('a', 1, 'annotated'), ('a', 3, 'the'), ('a', 4, 'the'), ('c', None, 'an')]
    assert 'also' in found.warnings[0].message and '0.9762' in found.warnings[0].message
    assert 'outside the image, [1, 100] x [1, 100]' in found.warnings[1].message
    assert 'under 4 pixels' in found.warnings[2].message
    assert found.warnings[0].path == annotations.format('a')
    # g's other encoding goes to the host's parser: its size and object are read there.
    assert (found.images, found.objects) == (7, 7)
    assert found.classes == {'bird': 1, 'cat': 1, 'dog': 4, 'dgo': 1}
    assert list(found.classes) == ['bird', 'cat', 'dog', 'dgo']  # VOC's order, then the others


def test_a_clean_data_set_and_the_command(layout, tmp_path, capsys):
    annotations, listed = layout
    with open(listed, 'w') as f:
        f.write('g\n')
    assert scoring.check(annotations, listed).ok
    assert cli.main(['check', '--annotations', annotations, '--imageset', listed]) == 0
    assert capsys.readouterr().out.splitlines()[:3] == ['1 images, 1 objects, 1 classes: dog 1', 'errors: 0',
                                                        'warnings: 0']
    with open(listed, 'w') as f:
        f.write('b\nc\n')
    assert cli.main(['check', '--annotations', annotations, '--imageset', listed, '--format', 'json']) == 1
    document = json.loads(capsys.readouterr().out)
    assert [e['image'] for e in document['errors']] == ['b', 'b', 'c'] and document['images'] == 2
    assert cli.main(['check']) == 2 and '--annotations and --imageset needed' in capsys.readouterr().err
    for wrong in ('dog', 7):
        with pytest.raises(scoring.ScoringError, match='classes: a list of names'):
            scoring.check(annotations, listed, classes=wrong)
