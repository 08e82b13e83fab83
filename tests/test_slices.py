"""Slices: a part of the data set scored whole. By hand on a small set of
files, and against the data set they stand for (the other objects made
difficult; the smaller image list) on the bundled sample."""
from __future__ import division

import json
import math
import os
import random

import numpy as np
import pytest

from conftest import ds
from sample import SAMPLE_ANNOTATIONS, SAMPLE_DETECTIONS, SAMPLE_SET, page, scoring
from voc import VocSet, xml_document, xml_object

score = scoring.score

# Image a: a truncated dog and a whole one; image b: a truncated difficult
# dog and an occluded one (the only object with an <occluded> element).
FILES = {'a': [xml_object(truncated='1', box=('1', '1', '10', '10')),
               xml_object(truncated='0', box=('20', '20', '30', '30'))],
         'b': [xml_object(truncated='1', difficult='1', box=('1', '1', '10', '10')),
               xml_object(truncated='0', box=('40', '40', '50', '50'), extra='<occluded> 1 </occluded>')]}
# Ranked: b's difficult dog, a's truncated dog, nothing (b), a's whole dog, b's occluded dog.
DOG_LINES = [('b', 0.95, 1, 1, 10, 10), ('a', 0.9, 1, 1, 10, 10), ('b', 0.85, 100, 100, 110, 110),
             ('a', 0.8, 20, 20, 30, 30), ('b', 0.7, 40, 40, 50, 50)]


@pytest.fixture(params=['native', 'host'])
def small(tmp_path, request):
    """The files as the native reader reads them, or with a DOCTYPE, which
    leaves them to the host's parser."""
    voc = VocSet(tmp_path, {})
    head = '<!DOCTYPE annotation>' if request.param == 'host' else ''
    for name, objects in FILES.items():
        voc.write(voc.annopath.format(name), xml_document(objects, head=head))
    voc.write(voc.imageset, 'a\nb\n')
    voc.detections('dog', DOG_LINES)
    return voc


def small_score(voc, **kw):
    return score(voc.annopath, voc.imageset, voc.detpath, classes=['dog'], progress=None, **kw)


# (slice, counted objects, AP at 0.5), worked by hand from the ranking above.
BY_HAND = [
    (None, 3, (1 + .75 + .75) / 3),                 # TP, FP, TP, TP after an ignored detection
    ('truncated=1', 1, 1.0),                        # only a's: b's is difficult
    ('truncated=0', 2, 2 / 3),                      # a's truncated dog is claimed, so ignored
    ('occluded=1', 1, 0.5),                         # text stripped; objects without it are outside
    ('difficult=1', 1, 1.0),                        # the difficult dog counts here alone
    ('pose=Unspecified,truncated=1', 1, 1.0),       # conditions intersect
    ({'truncated': 1, 'pose': 'Unspecified'}, 1, 1.0),
    ('tag=night', 1, 0.5),                          # image b alone
    ('tag=night,truncated=0', 1, 0.5),
    ('tag=day,truncated=1', 1, 1.0),
]


@pytest.mark.parametrize('given, objects, ap', BY_HAND)
def test_slices_by_hand(small, given, objects, ap):
    report = small_score(small, slices=None if given is None else [given],
                         tags=None if given is None else {'a': 'day', 'b': ['night', 'rain']})
    part = report if given is None else list(report.slices.values())[0]
    assert part.objects['dog'] == objects
    assert part.ap['dog'][0.5] == pytest.approx(ap, abs=1e-12)
    if given is not None:
        assert part.slice == list(report.slices)[0] and report.at(slice=part.slice).ap == part.ap
        assert report.objects['dog'] == 3  # the whole data set's report is untouched


def test_a_slice_without_objects_is_left_out_of_the_mean(small):
    part = small_score(small, slices='occluded=0').at(slice='occluded=0')
    assert part.objects['dog'] == 0 and math.isnan(part.mean_ap[0.5])
    assert part.warnings['dog'] == 'no objects that count in this slice: left out of the mean'


@pytest.mark.parametrize('given, said', [
    ('occluded=0', "slice 'occluded=0': class 'dog': no objects that count in this slice"),
    ('truncted=1', "slice 'truncted=1': no object of the listed images has a <truncted> element"),
    ('truncated=2', "slice 'truncated=2': no object has truncated=2 (its values: 0, 1)"),
    ('tag=snow', "slice 'tag=snow': no listed image has the tag 'snow'"),
])
def test_a_slice_that_nothing_meets_warns_a_python_caller_by_its_name(small, given, said):
    with pytest.warns(scoring.ScoringWarning) as caught:
        small_score(small, slices=given, tags={'a': 'day'})
    texts = [str(w.message) for w in caught if issubclass(w.category, scoring.ScoringWarning)]
    assert any(t.startswith(said) for t in texts), texts
    assert all(t.startswith('slice ') for t in texts)  # the whole report's figures warn of nothing here


def test_a_tag_slice_is_the_smaller_data_set_scored(small, tmp_path):
    tags = tmp_path / 'tags.csv'
    tags.write_text(u'image_id,tag\na,day\nb,night\nb,rain\nc,night\n')  # c is not listed
    report = small_score(small, slices=['tag=night', 'tag=rain,tag=night'], tags=str(tags), diagnose=True)
    alone = score(small.annopath, ['b'], small.detpath, classes=['dog'], progress=None, unlisted='skip',
                  diagnose=True)
    for name in ('tag=night', 'tag=rain,tag=night'):
        part = report.at(slice=name)
        assert part.ap == alone.ap and part.detections == alone.detections and part.image_ids == ['b']
        assert part.false_positives == alone.false_positives


def made_difficult(records, inside):
    """The records with every object outside the slice made difficult."""
    return dict((i, [dict(r, difficult=int(bool(r['difficult']) or not inside(r))) for r in objects])
                for i, objects in records.items())


@pytest.mark.parametrize('cached', [False, True])
def test_an_object_slice_is_the_data_set_with_the_others_made_difficult(cached, tmp_path):
    ids = [l.strip() for l in open(SAMPLE_SET) if l.strip()]
    records = dict((i, ds.parse_rec(SAMPLE_ANNOTATIONS.format(i))) for i in ids)
    iou = '0.5:0.95'
    report = score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, iou=iou, progress=None, diagnose=True,
                   cachedir=str(tmp_path) if cached else None, slices={'cut': 'truncated=1', 'whole': 'truncated=0'})
    for name, truncated in (('cut', 1), ('whole', 0)):
        expected = score(made_difficult(records, lambda r: r['truncated'] == truncated), SAMPLE_SET,
                         SAMPLE_DETECTIONS, iou=iou, progress=None, diagnose=True)
        part = report.at(slice=name)
        assert part.objects == expected.objects and part.ap == expected.ap and part.recall == expected.recall
        assert part.false_positives == expected.false_positives and part.missed == expected.missed
    assert sum(report.at(slice=n).objects['dog'] for n in ('cut', 'whole')) == report.objects['dog']


def test_slices_under_the_coco_protocol_are_the_parts_scored_under_it():
    """An object slice: the other objects ignored (difficult='ignore' with
    them made difficult, where the sample's own difficult ones are ignored
    too); a tag slice: the smaller image list, each to the bit."""
    ids = [l.strip() for l in open(SAMPLE_SET) if l.strip()]
    records = dict((i, ds.parse_rec(SAMPLE_ANNOTATIONS.format(i))) for i in ids)
    tags = dict((i, 'day' if k % 3 else 'night') for k, i in enumerate(ids))
    report = score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, protocol='coco', difficult='ignore',
                   progress=None, slices={'cut': 'truncated=1', 'night': 'tag=night'}, tags=tags)
    expected = score(made_difficult(records, lambda r: r['truncated'] == 1), SAMPLE_SET, SAMPLE_DETECTIONS,
                     protocol='coco', difficult='ignore', progress=None)
    night = score(SAMPLE_ANNOTATIONS, [i for i in ids if tags[i] == 'night'], SAMPLE_DETECTIONS, protocol='coco',
                  difficult='ignore', progress=None, unlisted='skip')
    for part, whole in ((report.at(slice='cut', max_detections=100), expected),
                        (report.at(slice='night', max_detections=100), night)):
        assert part.protocol == 'coco' and part.ap == whole.ap and part.objects == whole.objects
        assert part.coco.stats.tolist() == whole.coco.stats.tolist()
    # Under difficult='crowd' a slice's own difficult objects stay crowd regions, the others only ignored.
    crowd = score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, protocol='coco', progress=None,
                  slices=['truncated=0', 'truncated=1'])
    parts = [crowd.at(slice=n, max_detections=100).objects for n in ('truncated=0', 'truncated=1')]
    assert all(parts[0][c] + parts[1][c] == crowd.objects[c] for c in crowd.classes)


def test_tag_slices_of_coco_files_are_their_images_scored_alone(tmp_path, capsys):
    from datasets import cli
    gt, dt = str(tmp_path / 'gt.json'), str(tmp_path / 'dt.json')
    scoring.export_coco(SAMPLE_ANNOTATIONS, SAMPLE_SET, gt, SAMPLE_DETECTIONS, dt, progress=None)
    with open(gt) as f:
        truth = json.load(f)
    with open(dt) as f:
        found = json.load(f)
    ids = [i['id'] for i in truth['images']]
    # Images 2, 5, 8, ... are at night; image 3 is also wet.
    tags = dict((i, ['night', 'wet'] if i == 3 else ['night'] if i % 3 == 2 else ['day']) for i in ids)
    tags[ids[0]] = []
    report = score(coco=gt, results=dt, slices={'night': 'tag=night', 'wet night': 'tag=night,tag=wet',
                                                'snow': 'tag=snow'}, tags=tags)
    for name, kept in (('night', [i for i in ids if 'night' in tags[i]]), ('wet night', [3])):
        alone = score(coco=dict(truth, images=[i for i in truth['images'] if i['id'] in kept],
                                annotations=[o for o in truth['annotations'] if o['image_id'] in kept]),
                      results=[d for d in found if d['image_id'] in kept])
        part = report.at(slice=name, max_detections=100)
        # repr: each figure to the bit, a NaN equal to a NaN
        assert repr(part.ap) == repr(alone.ap) and repr(part.coco.stats.tolist()) == repr(alone.coco.stats.tolist())
        assert part.image_ids == kept
    assert 'no listed image has the tag' in report.at(slice='snow').warnings[None]
    # The evaluator under the COCO protocol slices the same way (corner boxes, crowd regions as difficult).
    evaluator = scoring.Evaluator(classes=[c['name'] for c in truth['categories']], protocol='coco')
    corners = lambda rows: np.array([[x, y, x + w, y + h] for x, y, w, h in rows], dtype=float).reshape(-1, 4)  # noqa: E731
    for i in ids:
        mine, objects = [d for d in found if d['image_id'] == i], [o for o in truth['annotations'] if o['image_id'] == i]
        evaluator.update([{'image_id': i, 'boxes': corners([d['bbox'] for d in mine]),
                           'scores': np.array([d['score'] for d in mine]),
                           'labels': np.array([d['category_id'] - 1 for d in mine], dtype=np.int64)}],
                         [{'image_id': i, 'boxes': corners([o['bbox'] for o in objects]),
                           'labels': np.array([o['category_id'] - 1 for o in objects], dtype=np.int64),
                           'difficult': np.array([o.get('iscrowd', 0) for o in objects], dtype=np.uint8)}])
    computed = evaluator.compute(slices={'night': 'tag=night'}, tags=tags).at(slice='night', max_detections=100)
    expected = report.at(slice='night', max_detections=100)
    for c in expected.classes:  # repr: to the bit (the class names are text on 2.7 in one, not the other)
        assert repr(sorted(computed.ap[c].items())) == repr(sorted(expected.ap[c].items()))
    # The command, with the tags as CSV.
    csv = tmp_path / 'tags.csv'
    csv.write_text(u''.join(u'%d,%s\n' % (i, t) for i in ids for t in tags[i]))
    assert cli.main(['--coco', gt, '--results', dt, '--slice', 'tag=night', '--tags', str(csv), '--summary']) == 0
    out = capsys.readouterr().out
    assert 'slice tag=night' in out
    assert 'AP         %.4f' % report.at(slice='night').summary().AP in out[out.index('slice tag=night'):]


@pytest.mark.parametrize('condition, inside', [
    ('occluded=1', 'a'), ('occluded=true', 'b'), ('occluded=0.5', 'c'), ('occluded=heavy', 'd'),
    ('occluded=heavy,pose=left', 'd'), ('pose=left', 'ad'), ('occluded=NaN', 'e')])
def test_object_slices_of_coco_files_count_the_objects_whose_annotations_hold_the_values(condition, inside):
    """Objects a to e of one image hold 'occluded' as an int, a boolean, a
    number, a string and a number that is not finite; each is found by one detection, after
    a false positive: a slice with one object counted is that object's
    image alone, the others' detections ignored, bit for bit."""
    values = {'a': (1, 'left'), 'b': (True, None), 'c': (0.5, None), 'd': ('heavy', 'left'), 'e': (float('nan'), None)}
    annotations, found = [], [{'image_id': 1, 'category_id': 1, 'bbox': [500, 500, 10, 10], 'score': 0.99}]
    for k, name in enumerate('abcde'):
        o = {'id': k + 1, 'image_id': 1, 'category_id': 1, 'bbox': [50 * k, 0, 20, 20], 'area': 400,
             'segmentation': [[0, 0, 1, 1]], 'attributes': {'occluded': 1}}  # a list and an object: no elements
        for key, value in zip(('occluded', 'pose'), values[name]):
            if value is not None:
                o[key] = value
        annotations.append(o)
        found.append({'image_id': 1, 'category_id': 1, 'bbox': [50 * k, 0, 20, 20], 'score': 0.9 - 0.1 * k})
    gt = {'images': [{'id': 1}], 'categories': [{'id': 1, 'name': 'dog'}], 'annotations': annotations}
    part = score(coco=gt, results=found, slices=condition).at(slice=condition)
    keep = [k for k, name in enumerate('abcde') if name in inside]
    alone = score(coco=dict(gt, annotations=[annotations[k] for k in keep]),
                  results=found[:1] + [found[k + 1] for k in keep])
    assert repr(part.coco.stats.tolist()) == repr(alone.coco.stats.tolist()) and part.objects['dog'] == len(inside)
    assert part.ap['dog'][0.5] < 1  # the false positive ranked first
    unmet = score(coco=gt, results=found, slices=['occluded=2', 'truncated=1'])
    assert "no object has occluded=2 (its values: 0.5, 1, NaN, heavy, true)" in unmet.at(slice='occluded=2').warnings[None]
    assert 'no annotation has a "truncated" key' in unmet.at(slice='truncated=1').warnings[None]


def test_tag_slices_on_the_sample_are_the_smaller_lists_scored():
    ids = [l.strip() for l in open(SAMPLE_SET) if l.strip()]
    rng = random.Random(3)
    tags = dict((i, rng.choice(['day', 'night', 'dusk'])) for i in ids)
    report = score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, iou='0.5:0.95', progress=None,
                   slices=['tag=day', 'tag=night'], tags=tags)
    for tag in ('day', 'night'):
        kept = [i for i in ids if tags[i] == tag]
        alone = score(SAMPLE_ANNOTATIONS, kept, SAMPLE_DETECTIONS, iou='0.5:0.95', progress=None,
                      unlisted='skip')
        part = report.at(slice='tag=' + tag)
        assert part.ap == alone.ap and part.objects == alone.objects and part.image_count == len(kept)


@pytest.mark.parametrize('kw, message', [
    (dict(slices='truncated'), 'each condition is element=value'),
    (dict(slices=['tag=night']), 'a tag condition needs tags='),
    (dict(tags={'a': 'day'}), 'tags: only with slices'),
    (dict(slices=[{'truncated': 1.5}]), "the value of 'truncated' is a text or an integer"),
    (dict(slices=['truncated=1', ' truncated=1']), "the slice 'truncated=1' is given twice"),
    (dict(slices='truncated=1,truncated=0'), "the element 'truncated' is given twice"),
    (dict(slices='difficult=yes'), 'difficult is 0 or 1'),
    (dict(slices=[3]), 'a slice is a text such as "truncated=1"'),
])
def test_bad_slices_are_scoring_errors_that_name_them(small, kw, message):
    with pytest.raises(scoring.ScoringError) as caught:
        small_score(small, **kw)
    assert message in str(caught.value)


def test_bad_tag_files_name_the_file_and_line(small, tmp_path):
    tags = tmp_path / 'tags.csv'
    tags.write_text(u'a,day\nb\n')
    with pytest.raises(scoring.ScoringError) as caught:
        small_score(small, slices='tag=day', tags=str(tags))
    assert '%s, line 2: image id, tag expected' % tags in str(caught.value)
    with pytest.raises(scoring.ScoringError) as caught:
        small_score(small, slices='tag=day', tags=str(tmp_path / 'none.csv'))
    assert 'none.csv' in str(caught.value)
    with pytest.raises(KeyError) as caught:
        small_score(small, slices='tag=day', tags={'a': 'day'}).at(slice='tag=night')
    assert "'tag=day'" in str(caught.value)


def test_the_command_prints_and_writes_each_slice(small, tmp_path, capsys):
    from datasets import cli
    tags = tmp_path / 'tags.csv'
    tags.write_text(u'b,night\n')
    written = str(tmp_path / 'out.json')
    code = cli.main(['--annotations', small.annopath, '--imageset', small.imageset, '--detections', small.detpath,
                     '--classes', 'dog', '--no-cache', '--quiet', '--slice', 'truncated=1', '--slice', 'tag=night',
                     '--tags', str(tags), '--json', written])
    assert code == 0
    out = capsys.readouterr().out
    block = out[out.index('slice truncated=1'):].splitlines()
    assert block[2].split() == ['dog', '1', '5', '1.0000']
    assert 'slice tag=night' in out
    with open(written) as f:
        data = json.load(f)
    assert data['slices']['tag=night']['mean_ap'] == [0.5] and data['slices']['truncated=1']['mean_ap'] == [1.0]
    assert os.path.exists(written)
    # Under the COCO protocol too, each slice as its report has it.
    code = cli.main(['--annotations', small.annopath, '--imageset', small.imageset, '--detections', small.detpath,
                     '--classes', 'dog', '--quiet', '--protocol', 'coco', '--slice', 'truncated=1', '--json', written])
    assert code == 0 and 'slice truncated=1' in capsys.readouterr().out
    with open(written) as f:
        data = json.load(f)
    part = score(small.annopath, small.imageset, small.detpath, classes=['dog'], progress=None, protocol='coco',
                 slices='truncated=1').at(slice='truncated=1', max_detections=100)
    assert data['slices']['truncated=1']['classes'][0]['ap'][0] == part.ap['dog'][0.5]


def test_the_page_shows_each_slice_with_its_warnings(small):
    report = small_score(small, slices=['truncated=1', 'occluded=0'])
    text = page.html_page(report)
    assert '<td>truncated=1</td><td class="number">1</td><td class="number">1</td><td class="number">1.0000</td>' in text
    assert 'occluded=0: dog: no objects that count in this slice: left out of the mean' in text
    assert 'No slices scored' in page.html_page(small_score(small))
