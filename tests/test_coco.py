"""The COCO protocol and COCO files: small hand-made cases whose figures
are written out, the files' refusals, and a VOC layout under the protocol
against the files it exports."""
from __future__ import division

import importlib
import json
import os

import numpy as np
import pytest

from sample import SAMPLE, scoring

score = scoring.score
ScoringError = scoring.ScoringError

# Precision at a first-ranked true positive: tp / (tp + fp + eps).
FIRST_TP = 0.9999999999999998


def truth(*objects, **kw):
    """A ground truth of images 1-3 and categories 1 ('a') and 2 ('b');
    objects as (image, category, bbox, extra fields)."""
    annotations = []
    for k, o in enumerate(objects):
        image, category, box = o[:3]
        a = {'id': k + 1, 'image_id': image, 'category_id': category, 'bbox': box, 'area': box[2] * box[3],
             'iscrowd': 0}
        if len(o) > 3:
            a.update(o[3])
        annotations.append(a)
    return {'images': [{'id': i} for i in kw.get('images', (1, 2, 3))], 'annotations': annotations,
            'categories': [{'id': 1, 'name': 'a'}, {'id': 2, 'name': 'b'}]}


def dets(*found):
    return [{'image_id': i, 'category_id': c, 'bbox': b, 'score': s} for i, c, b, s in found]


def coco(gt, dt, **kw):
    return score(coco=gt, results=dt, **kw).coco


# Each: ground truth, detections, settings, and what the arrays hold. The
# precision is read at category 'a' (index 0), every area (0), cap 100 (2).
CASES = [
    ('a perfect detection', truth((1, 1, [0, 0, 10, 10])), dets((1, 1, [0, 0, 10, 10], .9)), {},
     dict(precision_all=FIRST_TP, recall=[1.0] * 10)),
    ('an overlap equal to the threshold matches', truth((1, 1, [0, 0, 10, 10])),
     dets((1, 1, [0, 0, 10, 5], .9)), {'iou': [0.5, 0.55]}, dict(recall=[1.0, 0.0])),
    ('a crowd region absorbs detections, measured against their own area',
     truth((1, 1, [0, 0, 100, 100], {'iscrowd': 1}), (1, 1, [10, 10, 30, 30])),
     dets((1, 1, [0, 0, 20, 20], .95), (1, 1, [50, 50, 40, 40], .93), (1, 1, [10, 10, 30, 30], .9)),
     {'iou': [0.5]}, dict(precision_all=FIRST_TP, recall=[1.0])),
    ('an ordinary object is tried before a crowd region of higher overlap',
     truth((1, 1, [0, 0, 10, 10], {'iscrowd': 1}), (1, 1, [0, 0, 10, 8])),
     dets((1, 1, [0, 0, 10, 9.5], .9)), {'iou': [0.5]}, dict(precision_all=FIRST_TP, recall=[1.0])),
    ('a zero-size detection is never absorbed', truth((1, 1, [0, 0, 100, 100], {'iscrowd': 1}), (2, 1, [0, 0, 9, 9])),
     dets((1, 1, [5, 5, 0, 10], .9), (2, 1, [0, 0, 9, 9], .8)), {'iou': [0.5]},
     dict(precision_at={0: 0.5}, recall=[1.0])),  # 1 / (2 + eps) rounds to 0.5
    ('the cap applies per image after matching', truth((1, 1, [0, 0, 10, 10]), (1, 1, [20, 20, 10, 10])),
     dets((1, 1, [0, 0, 10, 10], .9), (1, 1, [20, 20, 10, 10], .8)), {'iou': [0.5], 'max_detections': [1, 2, 3]},
     dict(recall_by_cap=[0.5, 1.0, 1.0])),
    ('a match to an annotation whose id is 0 scores as unmatched, as the reference has it',
     truth((1, 1, [0, 0, 10, 10], {'id': 0})), dets((1, 1, [0, 0, 10, 10], .9)), {'iou': [0.5]},
     dict(precision_all=0.0, recall=[0.0])),
    ('a category without objects is -1, one with objects and no detections 0',
     truth((1, 1, [0, 0, 10, 10])), dets((1, 2, [0, 0, 10, 10], .9)), {'iou': [0.5]},
     dict(precision_all=0.0, recall=[0.0], category_b=-1.0)),
]


@pytest.mark.parametrize('name, gt, dt, settings, expected', CASES, ids=[c[0] for c in CASES])
def test_hand_made_cases(name, gt, dt, settings, expected):
    got = coco(gt, dt, **settings)
    cap = len(got.caps) - 1
    if 'precision_all' in expected:
        assert (got.precision[:, :, 0, 0, cap] == expected['precision_all']).all()
    for r, value in expected.get('precision_at', {}).items():
        assert got.precision[0, r, 0, 0, cap] == value
    if 'recall' in expected:
        assert list(got.recall[:, 0, 0, cap]) == expected['recall']
    if 'recall_by_cap' in expected:
        assert list(got.recall[0, 0, 0, :]) == expected['recall_by_cap']
    if 'category_b' in expected:
        assert (got.precision[:, :, 1] == expected['category_b']).all()
        assert (got.recall[:, 1] == expected['category_b']).all()


def test_defaults_are_the_references_linspace_values_and_areas_hold_both_ends():
    gt = truth((1, 1, [0, 0, 32, 32]), (1, 1, [100, 100, 96, 96]))
    report = score(coco=gt, results=dets((1, 1, [0, 0, 32, 32], .9)))
    got = report.coco
    assert got.thresholds[8] == 0.8999999999999999 and len(got.recall_points) == 101
    assert got.areas == ['all', 'small', 'medium', 'large'] and got.caps == [1, 10, 100]
    counted = [report.at(a, 100).objects['a'] for a in got.areas]
    assert counted == [2, 1, 2, 1]  # 32 x 32 is small and medium; 96 x 96 medium and large
    # The summary's settings absent: -1 in stats, NaN in the Summary.
    without = score(coco=gt, results=dets((1, 1, [0, 0, 32, 32], .9)), max_detections=[1, 10, 50])
    assert without.coco.stats[0] == -1 and without.coco.stats[1] > -1
    assert np.isnan(without.summary().AP)


FILE_ERRORS = [
    ('bad JSON names the byte, line and column', b'{"images": [\n  {"id": 1},,]}', None,
     'not valid JSON at byte 25 (line 2, column 13)'),
    ('a results list with an unknown image', None, dets((7, 1, [0, 0, 1, 1], .5)),
     'detections[0]: image_id 7 is not an image of the ground truth'),
    ('a results list with an unknown category', None, dets((1, 1, [0, 0, 1, 1], .5), (1, 4, [0, 0, 1, 1], .5)),
     'detections[1]: category_id 4 is not a category of the ground truth'),
    ('a score that is not finite', None, b'[{"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1], "score": NaN}]',
     "detections[0]: 'score' is not finite"),
    ('a negative width', None, dets((1, 1, [0, 0, -1, 1], .5)), "detections[0]: 'bbox' has a negative width"),
    ('an annotation without an area', json.dumps({'images': [{'id': 1}], 'categories': [{'id': 1}],
                                                  'annotations': [{'id': 1, 'image_id': 1, 'category_id': 1,
                                                                   'bbox': [0, 0, 1, 1]}]}).encode(), None,
     "annotations[0]: no 'area'"),
    ('an image id given twice', json.dumps({'images': [{'id': 1}, {'id': 1}], 'categories': [],
                                            'annotations': []}).encode(), None, 'images[1]: the id 1 is given twice'),
    ('a ground truth without categories', b'{"images": [], "annotations": []}', None,
     "no 'categories' list at the top level"),
]


@pytest.mark.parametrize('name, gt, dt, message', FILE_ERRORS, ids=[c[0] for c in FILE_ERRORS])
def test_files_that_are_refused_name_the_file_and_the_element(tmp_path, name, gt, dt, message):
    gt_path, dt_path = str(tmp_path / 'instances.json'), str(tmp_path / 'detections.json')
    with open(gt_path, 'wb') as f:
        f.write(gt if gt is not None else json.dumps(truth((1, 1, [0, 0, 10, 10]))).encode())
    with open(dt_path, 'wb') as f:
        f.write(dt if isinstance(dt, bytes) else json.dumps(dt if dt is not None else []).encode())
    with pytest.raises(ScoringError) as raised:
        score(coco=gt_path, results=dt_path)
    text = str(raised.value)
    assert message in text
    assert (gt_path if gt is not None else dt_path) in text


@pytest.mark.parametrize('ids', [(1, 2, 3), (1, 3, 5), (-4, 0, 9), (1, 3, 10 ** 12)],
                         ids=['dense', 'with gaps', 'negative and zero', 'too sparse for a table'])
def test_image_ids_of_any_spread_are_found_and_unknown_ones_named(ids):
    """The same figures whatever the images' ids, and an id the truth has
    not (in a gap, below, above) named with its element."""
    boxes = [[0, 0, 10, 10], [5, 5, 20, 20], [0, 0, 30, 30]]
    objects = [(ids[k], 1 + k % 2, boxes[k]) for k in range(3)]
    found = [(ids[k], 1 + k % 2, boxes[k], 0.9 - 0.1 * k) for k in range(3)] + [(ids[0], 1, [50, 50, 5, 5], 0.95)]
    plain = coco(truth(*[(k + 1,) + o[1:] for k, o in enumerate(objects)]),
                 dets(*[(ids.index(d[0]) + 1,) + d[1:] for d in found]))
    given = coco(truth(*objects, images=ids), dets(*found))
    for key in ('precision', 'recall', 'scores', 'stats'):
        assert np.array_equal(getattr(plain, key), getattr(given, key))
    for unknown in (ids[0] + 1 if ids[1] != ids[0] + 1 else ids[2] + 1, ids[0] - 1, ids[2] + 1):
        with pytest.raises(ScoringError) as raised:
            coco(truth(*objects, images=ids), dets(*(found + [(unknown, 1, [0, 0, 1, 1], 0.5)])))
        assert 'detections[4]: image_id %d is not an image of the ground truth' % unknown in str(raised.value)


def test_a_voc_layout_under_the_protocol_equals_the_files_it_exports(tmp_path):
    layout = (os.path.join(SAMPLE, 'Annotations', '{}.xml'), os.path.join(SAMPLE, 'ImageSets', 'Main', 'test.txt'))
    found = os.path.join(SAMPLE, 'results', 'comp4_det_test_{}.txt')
    gt, dt = str(tmp_path / 'gt.json'), str(tmp_path / 'dt.json')
    for difficult in ('crowd', 'count'):
        scoring.export_coco(layout[0], layout[1], gt, found, dt, difficult=difficult, progress=None)
        from_files = score(coco=gt, results=dt).coco
        voc = score(layout[0], layout[1], found, protocol='coco', difficult=difficult, progress=None).coco
        for key in ('precision', 'recall', 'scores', 'stats'):
            assert np.array_equal(getattr(voc, key), getattr(from_files, key)), (difficult, key)
    crowd = score(layout[0], layout[1], found, protocol='coco', progress=None)
    count = score(layout[0], layout[1], found, protocol='coco', difficult='count', progress=None)
    assert crowd.summary().AP != count.summary().AP  # the sample has difficult objects


@pytest.mark.parametrize('kwargs, message', [
    (dict(protocol='voc'), "protocol='voc' on COCO files"),
    (dict(protocol='yolo'), "protocol: 'voc' or 'coco'"),
    (dict(metric='11point'), 'metric: the COCO protocol has its own'),
    (dict(difficult='crowd'), 'difficult: COCO files mark crowd regions'),
    (dict(max_detections=[0]), 'max_detections: a positive int or None'),
    (dict(iou='0.5:0.4'), 'iou: the range'),
    (dict(recall_points=[2]), 'recall_points: numbers from 0 to 1'),
])
def test_settings_that_do_not_apply_are_refused(kwargs, message):
    with pytest.raises(ScoringError) as raised:
        score(coco=truth((1, 1, [0, 0, 10, 10])), results=dets((1, 1, [0, 0, 10, 10], .9)), **kwargs)
    assert message in str(raised.value)


def test_diagnosis_types_each_false_positive_by_the_protocols_rules():
    """One of each type, first that applies, at 0.5: an overlap that reaches
    the threshold is above it, as in the matching; a detection a crowd
    region absorbs is no false positive."""
    gt = truth((1, 1, [0, 0, 10, 10]), (1, 2, [20, 0, 10, 10]), (1, 1, [60, 60, 10, 10], {'iscrowd': 1}))
    dt = dets((1, 1, [80, 0, 10, 10], .95),  # background, ranked first: what it costs is the AP's
              (1, 1, [0, 0, 10, 10], .9),  # the true positive
              (1, 1, [0, 0, 10, 10], .8),  # duplicate
              (1, 1, [20, 0, 10, 10], .7),  # classification: the other category's object
              (1, 1, [0, 0, 10, 5], .65),  # an overlap of exactly 0.5 with the claimed object: duplicate
              (1, 1, [0, 0, 10, 4], .6),  # localisation (0.4)
              (1, 1, [20, 0, 10, 4], .55),  # both (0.4 with the other category's)
              (1, 1, [62, 62, 5, 5], .5))  # inside the crowd region: absorbed, no type
    report = score(coco=gt, results=dt, iou=[0.5], diagnose=True, background=0.1)
    names = ['none'] + list(scoring.ERROR_TYPES)
    assert [names[k] for k in report.false_positive_types('a', 0.5)] == [
        'background', 'none', 'duplicate', 'classification', 'duplicate', 'localisation', 'both', 'none']
    errors = report.false_positives['a'][0.5]
    assert [errors[n].count for n in scoring.ERROR_TYPES] == [2, 1, 1, 1, 1]
    with_first, without = 1 / (2 + np.spacing(1)), FIRST_TP  # the precision at the true positive
    assert errors['background'].dap == np.mean([without] * 101) - np.mean([with_first] * 101)
    assert errors['duplicate'].dap == 0.0 and report.ap['a'][0.5] == np.mean([with_first] * 101)
    assert report.missed['a'][0.5] == {'all': 0, 'small': 0, 'medium': 0, 'large': 0}
    assert report.missed['b'][0.5] == {'all': 1, 'small': 1, 'medium': 0, 'large': 0}
    # The evaluator types them the same.
    evaluator = scoring.Evaluator(protocol='coco', classes=['a', 'b'], iou=[0.5], diagnose=True)
    corners = lambda b: [b[0], b[1], b[0] + b[2], b[1] + b[3]]  # noqa: E731
    evaluator.update([{'boxes': np.array([corners(d['bbox']) for d in dt]), 'scores': np.array([d['score'] for d in dt]),
                       'labels': np.zeros(len(dt), int)}],
                     [{'boxes': np.array([corners(o['bbox']) for o in gt['annotations'][:2]]),
                       'labels': np.array([0, 1]), 'iscrowd': np.array([0, 0])}])
    assert list(evaluator.compute().false_positive_types('a', 0.5))[:7] == list(report.false_positive_types('a', 0.5))[:7]


# ---- the command -------------------------------------------------------------------------

def test_the_command_exports_a_layout_and_scores_the_files_as_the_layout(tmp_path, capsys):
    from datasets import cli
    presentation = importlib.import_module(scoring.__name__ + '.presentation')
    shown_confusion, shown_suspects = presentation.format_confusion, presentation.format_suspects
    gt, dt = str(tmp_path / 'gt.json'), str(tmp_path / 'dt.json')
    assert cli.main(['export-coco', '--voc', SAMPLE, '--truth', gt, '--results', dt, '--quiet']) == 0
    assert cli.main(['--coco', gt, '--results', dt]) == 0
    from_files = capsys.readouterr().out
    assert cli.main(['--protocol', 'coco', '--quiet']) == 0
    from_layout = capsys.readouterr().out
    table = lambda out: out[out.index('class '):]  # noqa: E731 (the settings above name the sources)
    assert table(from_files) == table(from_layout)
    expected = score(coco=gt, results=dt).summary()
    assert 'AP         %.4f' % expected.AP in from_files and 'AP@0.9 ' in from_files
    # Intervals, in the text, in the JSON and as the report's own.
    out = str(tmp_path / 'out.json')
    images = str(tmp_path / 'images.csv')
    assert cli.main(['--coco', gt, '--results', dt, '--intervals', '30', '--seed', '4', '--json', out,
                     '--diagnose', '--confusion', '--suspects', '--images', images]) == 0
    printed = capsys.readouterr().out
    assert 'bootstrap over images: 30 samples, seed 4' in printed and 'false positives by type at IoU 0.5' in printed
    assert shown_confusion(score(coco=gt, results=dt).confusion(0.5)) in printed
    assert shown_suspects(score(coco=gt, results=dt).suspects(0.5), 0.5, 'coco') in printed
    with open(images) as f:
        worst = score(coco=gt, results=dt).images(0.5)[0]
        assert '\n%s,' % worst.image in f.read()
    with open(out) as f:
        document = json.load(f)
    diagnosed = score(coco=gt, results=dt, diagnose=True)
    assert document['diagnosis']['dog'][0]['localisation']['count'] == \
        diagnosed.false_positives['dog'][0.5]['localisation'].count
    # A --json that cannot be written is said so, by its path.
    assert cli.main(['--coco', gt, '--results', dt, '--json', str(tmp_path / 'no' / 'out.json'), '--quiet']) == 1
    assert 'cannot write --json %s' % (tmp_path / 'no' / 'out.json') in capsys.readouterr().err
    written = document['intervals']
    interval = score(coco=gt, results=dt).interval(samples=30, seed=4)
    assert written['mean_ap'][0] == list(interval.mean_ap[0.5]) and written['samples'] == 30
    # compare: the results against another detector's, on the same samples.
    other = str(tmp_path / 'other.json')
    with open(dt) as f:
        found = json.load(f)
    with open(other, 'w') as f:
        json.dump(found[::2], f)
    assert cli.main(['compare', '--coco', gt, '--results', dt, '--against', other, '--intervals', '40',
                     '--json', out]) == 0
    assert 'against      %s' % other in capsys.readouterr().out
    with open(out) as f:
        mean = json.load(f)['comparison']['mean'][0]
    expected = scoring.compare(score(coco=gt, results=dt), score(coco=gt, results=other), samples=40)
    assert mean['difference'] == expected.mean_difference[0.5] and mean['interval'] == list(expected.mean_interval[0.5])
    assert cli.main(['compare', '--coco', gt, '--results', dt, '--against', str(tmp_path / 'none.json')]) == 1
    assert '--against: results: %s' % str(tmp_path / 'none.json') in capsys.readouterr().err


@pytest.mark.parametrize('argv, message', [
    (['--coco', 'gt.json'], '--coco and --results go together'),
    (['--coco', 'gt.json', '--results', 'dt.json', '--protocol', 'voc'], '--protocol voc is not available'),
    (['--coco', 'gt.json', '--results', 'dt.json', '--plot', 'p.png'], '--plot is not for --coco'),
    (['--coco', 'gt.json', '--results', 'dt.json', '--background', '1'], '--background: an overlap'),
    (['--protocol', 'coco', '--metric', '11point'], '--metric is not available under the COCO protocol'),
    (['--coco', 'gt.json', '--results', 'dt.json', '--intervals', '0'], '--intervals: at least 1'),
    (['--difficult', 'crowd'], '--difficult is for --protocol coco'),
    (['export-coco', '--voc', SAMPLE], '--truth'),  # the host's argparse words it in its own way
])
def test_the_command_refuses_what_does_not_apply(capsys, argv, message):
    from datasets import cli
    assert cli.main(argv) == 2
    assert message in capsys.readouterr().err


def test_a_large_results_file_read_in_pieces_is_read_as_a_whole(tmp_path):
    """Pieces are cut at commas between elements; a string or a nested value
    that looks like such a comma must not move a cut, and a fault in any
    piece is named by its place in the whole list."""
    gt = truth((1, 1, [0, 0, 10, 10]))
    # Every confidence tied, so that the order read decides: far boxes in
    # the first half of the file, the object's own box in the second.
    found = [{'image_id': 1, 'category_id': 1, 'bbox': [100, 100, 10, 10] if j < 30000 else [0, 0, 10, 10],
              'score': 0.5} for j in range(60000)]  # a few MB: cut into pieces on several threads
    for j in range(0, 60000, 997):
        found[j]['note'] = '}, {' if j % 2 else [{'a': 1}, {'b': 2}]  # the look of a cut, inside a value
    path = str(tmp_path / 'dt.json')
    with open(path, 'w') as f:
        json.dump(found, f)
    whole = score(coco=gt, results=path, threads=1, max_detections=[None]).coco
    pieces = score(coco=gt, results=path, threads=8, max_detections=[None]).coco
    assert whole.precision[0, 0, 0, 0, 0] == 1 / (30001 + np.spacing(1))
    for key in ('precision', 'recall', 'scores', 'stats'):
        assert np.array_equal(getattr(whole, key), getattr(pieces, key))
    found[45678]['score'] = 'high'
    with open(path, 'w') as f:
        json.dump(found, f)
    with pytest.raises(ScoringError) as raised:
        score(coco=gt, results=path, threads=8, max_detections=[None])
    assert "detections[45678]: 'score' is not a number" in str(raised.value)


def test_a_category_large_enough_for_paged_buffers_scores_as_on_one_thread(tmp_path):
    """On several threads the pass's buffers of 1 MB and more are pages of
    their own, and any thread frees them: 150,000 detections of one category
    (over 1 MB of each plan's columns) give the one-thread figures."""
    rng = np.random.RandomState(5)
    images = 300
    objects = [(1 + k % images, 1 + k % 2, [float(v) for v in rng.randint(0, 80, 2)] + [20.0, 20.0])
               for k in range(900)]
    gt = truth(*objects, images=range(1, images + 1))
    count = 150000
    image = rng.randint(1, images + 1, count).tolist()
    corner = rng.randint(0, 90, (count, 2)).tolist()
    score_of = rng.randint(0, 1000, count) / 1000.0  # ties across and within images
    path = str(tmp_path / 'dt.json')
    with open(path, 'w') as f:
        f.write('[' + ','.join('{"image_id":%d,"category_id":1,"bbox":[%d,%d,20,20],"score":%r}' % (
            image[j], corner[j][0], corner[j][1], float(score_of[j])) for j in range(count)) + ']')
    one = score(coco=gt, results=path, threads=1).coco
    team = score(coco=gt, results=path, threads=4).coco
    assert one.precision[0, :, 0, 0, 2].max() > 0  # matches were found
    for key in ('precision', 'recall', 'scores', 'stats'):
        assert np.array_equal(getattr(one, key), getattr(team, key))


def test_coco_files_of_the_last_call_are_read_again_only_when_they_change(tmp_path, monkeypatch):
    coco_module = importlib.import_module(scoring.__name__ + '.coco')
    clock = [2 ** 62]  # every file's last change long past
    monkeypatch.setattr(scoring.arguments, '_now_ns', lambda: clock[0])
    monkeypatch.setattr(coco_module, '_last_files', {})
    reads = []
    for name in ('read_coco_truth', 'read_coco_results'):
        native = getattr(coco_module._native, name)
        monkeypatch.setattr(coco_module._native, name,
                            lambda _n=name[10:], _f=native, **kw: reads.append(_n) or _f(**kw))
    gt, dt = str(tmp_path / 'gt.json'), str(tmp_path / 'dt.json')

    def write(path, value, keep_times=False):
        before = os.stat(path) if keep_times else None
        with open(path, 'w') as f:
            json.dump(value, f)
        if before is not None:  # size and modification time put back: the change time tells
            os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns)) if hasattr(before, 'st_mtime_ns') \
                else os.utime(path, (before.st_atime, before.st_mtime))

    def call(**kw):
        del reads[:]
        return score(coco=gt, results=dt, **kw).coco.stats.tolist()
    write(gt, truth((1, 1, [0, 0, 10, 10]), (2, 1, [0, 0, 10, 10])))
    write(dt, dets((1, 1, [0, 0, 10, 10], .9), (2, 1, [50, 50, 10, 10], .8)))
    first = call()
    assert reads == ['truth', 'results']
    assert call() == first and reads == []
    assert call(iou=[0.5]) != first and reads == []  # other settings: nothing read
    write(dt, dets((1, 1, [0, 0, 10, 10], .9), (2, 1, [0, 0, 10, 10], .8)), keep_times=True)
    both = call()
    assert reads == ['results'] and both != first
    write(gt, truth((1, 1, [0, 0, 10, 10]), (2, 1, [50, 50, 10, 10])), keep_times=True)
    assert call() == first and reads == ['truth', 'results']  # the results' positions are the truth's
    assert call(reread=True) == first and reads == ['truth', 'results']
    # Files changed in the clock's present tick are never kept.
    changed = os.stat(dt)
    clock[0] = getattr(changed, 'st_ctime_ns', int(changed.st_ctime * 1e9))
    call()
    assert call() == first and 'results' in reads


# ---- the evaluator -----------------------------------------------------------------------

def random_images(seed=3, count=40):
    """Per image: (id, prediction, target) as a training loop has them,
    boxes as corners; and the same as COCO files have them."""
    rng = np.random.RandomState(seed)
    images, gt, dt = [], truth(images=[]), []
    gt['images'] = []
    for k in range(count):
        image_id = int(rng.permutation(100)[0]) * 100 + k  # ids out of order
        n, m = rng.randint(0, 5), rng.randint(0, 8)
        corners = lambda c: np.concatenate([c, c + rng.randint(1, 60, size=(len(c), 2))], axis=1)  # noqa: E731
        objects = corners(rng.randint(0, 100, size=(n, 2)).astype(float))
        found = corners(rng.randint(0, 100, size=(m, 2)).astype(float))
        labels, found_labels = rng.randint(0, 2, size=n), rng.randint(0, 2, size=m)
        near = min(n, m)  # these find an object: jittered copies of its box, mostly of its class
        offset = rng.randint(-4, 5, size=(near, 2))
        found[:near, :2] = objects[:near, :2] + offset
        found[:near, 2:] = objects[:near, 2:] + offset + rng.randint(0, 4, size=(near, 2))
        found_labels[:near] = np.where(rng.rand(near) < 0.8, labels[:near], found_labels[:near])
        scores = np.round(rng.rand(m), 1)  # ties within and across images
        crowd = (rng.rand(n) < 0.2).astype(np.uint8)
        images.append((image_id, dict(boxes=found, scores=scores, labels=found_labels, image_id=image_id),
                       dict(boxes=objects, labels=labels, difficult=crowd, image_id=image_id)))
        gt['images'].append({'id': image_id})
        for box, label, flag in zip(objects, labels, crowd):
            xywh = [box[0], box[1], box[2] - box[0], box[3] - box[1]]
            gt['annotations'].append({'id': len(gt['annotations']) + 1, 'image_id': image_id,
                                      'category_id': int(label) + 1, 'bbox': xywh, 'area': xywh[2] * xywh[3],
                                      'iscrowd': int(flag)})
        for box, label, s in zip(found, found_labels, scores):
            dt.append({'image_id': image_id, 'category_id': int(label) + 1, 'score': float(s),
                       'bbox': [box[0], box[1], box[2] - box[0], box[3] - box[1]]})
    return images, gt, dt


@pytest.mark.parametrize('settings', [{}, {'recall_points': [0.0, 0.25, 0.5, 0.75, 1.0]}])
def test_the_evaluator_under_the_protocol_equals_the_files_and_merges_exactly(settings):
    images, gt, dt = random_images()
    expected = score(coco=gt, results=dt, iou='0.5:0.95', **settings).coco
    one = scoring.Evaluator(classes=['a', 'b'], protocol='coco', **settings)
    shards = [scoring.Evaluator(classes=['a', 'b'], protocol='coco', **settings) for _ in range(2)]
    for k, (_, prediction, target) in enumerate(images):
        one.update([prediction], [target])
        shards[k % 2].update([prediction], [target])
    merged = scoring.Evaluator.merged([s.state() for s in shards]).compute().coco
    for got in (one.compute().coco, merged):
        for key in ('precision', 'recall', 'scores', 'stats'):
            assert np.array_equal(getattr(got, key), getattr(expected, key)), key


def test_synced_merges_every_ranks_images_through_any_gather():
    """A gather of Python objects across processes, as a training engine's
    all-gather is: each rank's state goes through bytes and back."""
    import multiprocessing
    images, gt, dt = random_images()
    ranks = 3
    expected = scoring.Evaluator(classes=['a', 'b'], protocol='coco')
    for _, prediction, target in images:
        expected.update([prediction], [target])
    shards = []
    for r in range(ranks):
        e = scoring.Evaluator(classes=['a', 'b'], protocol='coco')
        for _, prediction, target in images[r::ranks]:
            e.update([prediction], [target])
        shards.append(e)
    pool = multiprocessing.Pool(ranks)
    try:
        # Every rank's state through another process (pickled there and back).
        states = pool.map(bytes, [s.state() for s in shards])
    finally:
        pool.close()
        pool.join()
    got = shards[1].synced(lambda state: states).compute().coco
    want = expected.compute().coco
    for key in ('precision', 'recall', 'scores', 'stats'):
        assert np.array_equal(getattr(got, key), getattr(want, key)), key
    with pytest.raises(ScoringError):
        shards[0].synced(lambda state: None)


def test_the_evaluators_summary_setting_scores_what_summary_needs():
    images, _, _ = random_images()
    e = scoring.Evaluator(classes=['a', 'b'], summary=True)
    for _, prediction, target in images:
        e.update([prediction], [target])
    figures = e.compute().summary()
    assert figures.AP == figures.AP and figures.AR_10 >= figures.AR_1


def test_a_figure_in_doubt_warns_a_python_caller_too():
    """A category without objects is left out of the mean: the warning is in
    the report and raised as a ScoringWarning, at the caller's line."""
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        report = score(coco=truth((1, 1, [0, 0, 10, 10])), results=dets((1, 2, [0, 0, 10, 10], .9)))
    assert 'no objects that count' in report.warnings['b']
    found = [w for w in caught if issubclass(w.category, scoring.ScoringWarning)]
    assert len(found) == 1 and "class 'b'" in str(found[0].message)
    assert found[0].filename == __file__.replace('.pyc', '.py')
