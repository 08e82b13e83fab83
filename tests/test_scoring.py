"""The scoring API: every class at every threshold in one call, bit for bit
what the classic function gives for each class and threshold, from files,
from the shared cache, and from arrays and records; tolerant reading; the
arguments and errors; the report."""
import json
import math
import re
import os
import signal
import warnings

import numpy as np
import pytest

from conftest import PYTHON3, host_pickle, ROOT, ds
from test_evaluation import CASES
from voc import VocSet, annotation_xml, xml_document, xml_element

from sample import SAMPLE_ANNOTATIONS, SAMPLE_DETECTIONS, SAMPLE_SET, scoring

DATA = os.path.join(os.path.dirname(ROOT), 'shared', 'data')
VOC2007 = os.path.join(DATA, 'voc2007-test')
TEN_THRESHOLDS = '0.5:0.95'


def bits(value):
    """A value as bytes, so that NaN equals NaN and 0.0 differs from -0.0."""
    return np.asarray(value, dtype=np.float64).tobytes()


def classic(voc_paths, classname, cachedir, iou, metric):
    detpath, annopath, imageset = voc_paths
    with warnings.catch_warnings():
        warnings.simplefilter('ignore')
        return ds.detscore(detpath, annopath, imageset, classname, cachedir, ovthresh=iou,
                           use_07_metric=metric == '11point')


def assert_report_is_classic(report, voc_paths, cachedir):
    for c in report.classes:
        for t in report.thresholds:
            rec, prec, ap = classic(voc_paths, c, cachedir, t, report.metric)
            got_rec, got_prec = report.curve(c, t)
            assert got_rec.dtype == np.float64 and got_prec.dtype == np.float64
            assert (bits(got_rec), bits(got_prec), bits(report.ap[c][t])) == (bits(rec), bits(prec), bits(ap)), \
                (c, t)


# ---- the classic case table, through every input form ----------------------

def classic_outcome(voc, classname, kwargs):
    try:
        return ('ok', classic((voc.detpath, voc.annopath, voc.imageset), classname, voc.cachedir,
                              kwargs.get('ovthresh', 0.5), '11point' if kwargs.get('use_07_metric') else 'area'))
    except Exception as error:
        return ('raised', error)


def arrays_of(detfile):
    """The detection file's fields as float64 arrays, parsed as the classic reads them."""
    with open(detfile) as f:
        rows = [x.strip().split(' ') for x in f.readlines()]
    return ([r[0] for r in rows], np.array([float(r[1]) for r in rows]),
            np.array([[float(z) for z in r[2:6]] for r in rows]).reshape(-1, 4))


def records_of(voc):
    with open(voc.imageset) as f:
        names = set(x.strip() for x in f)
    return dict((n, ds.parse_rec(voc.annopath.format(n))) for n in names)


FORMS = ['files', 'shared cache', 'arrays and records']


@pytest.mark.parametrize('form', FORMS)
@pytest.mark.parametrize('label, images, listed, classname, lines, kwargs', CASES, ids=[c[0] for c in CASES])
def test_case_table_matches_the_classic_function(tmp_path, capsys, form, label, images, listed, classname,
                                                 lines, kwargs):
    voc = VocSet(tmp_path, images, listed)
    voc.detections(classname, lines)
    iou = kwargs.get('ovthresh', 0.5)
    metric = '11point' if kwargs.get('use_07_metric') else 'area'
    expected = classic_outcome(voc, classname, kwargs)
    arguments = dict(classes=[classname], iou=iou, metric=metric)
    if form == 'arrays and records':
        if expected[0] != 'ok' or label.startswith('short row'):
            pytest.skip('no arrays: the detection file is refused')
        call = lambda: scoring.score(records_of(voc), voc.imageset, {classname: arrays_of(voc.detpath.format(
            classname))}, **arguments)
    else:
        cachedir = str(tmp_path / 'scoring-cache') if form == 'shared cache' else None
        call = lambda: scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=cachedir, **arguments)
    if not (isinstance(iou, (int, float)) and 0 <= iou < 1):
        with pytest.raises(scoring.ScoringError, match='iou'):
            call()
        return
    if expected[0] == 'raised' or label.startswith('short row'):
        # Every detection line needs a name, a confidence and four numbers,
        # and names a listed image, even where the classic function would not look.
        with pytest.raises(scoring.ScoringError, match=r'det_%s\.txt, line \d|detections' % classname):
            call()
        return
    report = call()
    rec, prec, ap = expected[1]
    got_rec, got_prec = report.curve(classname, iou)
    assert (bits(got_rec), bits(got_prec), bits(report.ap[classname][iou])) == (bits(rec), bits(prec), bits(ap))


# ---- many thresholds, all classes ------------------------------------------

@pytest.mark.parametrize('metric', ['area', '11point'])
def test_sample_at_ten_thresholds_matches_the_classic_function(tmp_path, capsys, metric):
    cachedir = str(tmp_path / 'cache')
    paths = (SAMPLE_DETECTIONS, SAMPLE_ANNOTATIONS, SAMPLE_SET)
    for shared in (None, cachedir):
        report = scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, iou=TEN_THRESHOLDS,
                               metric=metric, cachedir=shared)
        assert report.classes == ['bicycle', 'car', 'cat', 'dog', 'person']
        assert len(report.thresholds) == 10
        assert_report_is_classic(report, paths, cachedir)


def test_threads_do_not_change_anything(capsys):
    one, many = [scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, iou='0.3:0.9:0.1', threads=n)
                 for n in (1, 7)]
    assert one.to_dict() == many.to_dict()
    for c in one.classes:
        assert bits(one.curve(c, 0.5)) == bits(many.curve(c, 0.5))


def thread_count():
    return len(os.listdir('/proc/self/task'))


@pytest.mark.skipif(not os.path.isdir('/proc/self/task'), reason="needs Linux's list of a process's threads")
def test_the_native_passes_keep_their_threads_from_call_to_call():
    def call():
        return scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, iou='0.5:0.95', threads=5,
                             progress=None).to_dict()
    first = call()
    kept = thread_count()
    assert all(call() == first for _ in range(5)) and thread_count() == kept


def test_the_native_cores_state_is_the_classic_modules():
    # Both modules link the cores; the kept workers and each thread's parser
    # must exist once, the classic module's.
    native = scoring.cache._native
    assert native.serves_through(ds.detscore._process_state())
    assert native.share_process_state(ds.detscore._process_state())  # sharing again changes nothing
    with pytest.raises(TypeError, match='detscore.process_state'):
        native.share_process_state(object())


@pytest.mark.skipif(not hasattr(os, 'fork'), reason='no fork')
def test_a_forked_child_scores_on_threads_of_its_own():
    def call():
        return scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, iou='0.5:0.95', threads=5,
                             progress=None).to_dict()
    first = call()  # the parent's workers are started
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter('always')
        child = os.fork()
        if child == 0:  # never returns: a deadlocked team is ended by the alarm
            status = 3
            try:
                if hasattr(signal, 'alarm'):
                    signal.alarm(60)
                status = 0 if call() == first else 1
            finally:
                os._exit(status)
    _, status = os.waitpid(child, 0)
    assert status == 0
    # The parent forked with no threads of ours running (3.12 and later warn of any).
    assert not [w for w in seen if 'multi-threaded' in str(w.message)]
    assert call() == first


def test_shared_cache_is_the_classic_one(tmp_path, capsys):
    ours, theirs = str(tmp_path / 'ours'), str(tmp_path / 'theirs')
    scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, cachedir=ours)
    ds.detscore(SAMPLE_DETECTIONS, SAMPLE_ANNOTATIONS, SAMPLE_SET, 'dog', theirs)
    with open(os.path.join(ours, 'annots.pkl'), 'rb') as a, open(os.path.join(theirs, 'annots.pkl'), 'rb') as b:
        assert a.read() == b.read()


def test_a_current_cache_outside_the_shape_of_a_table_is_rebuilt_as_the_classic_does(tmp_path, capsys):
    # Five containers deep, and its dog elsewhere: the classic function
    # refuses such a cache and rebuilds it; score must not read it either.
    voc = VocSet(tmp_path, {'a': [('dog', (0, 0, 9, 9), 0)]})
    voc.detections('dog', ['a 0.9 0 0 9 9'])
    planted = {'a': [{'name': 'dog', 'pose': 'x', 'truncated': 0, 'difficult': 0, 'bbox': [50, 50, 59, 59],
                      'deeper': [[0]]}]}
    os.makedirs(voc.cachedir)
    with open(voc.cachefile, 'wb') as f:
        f.write(host_pickle.dumps(planted, 0))
    later = os.path.getmtime(voc.annopath.format('a')) + 10
    os.utime(voc.cachefile, (later, later))
    report = scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=voc.cachedir, progress=None)
    _, _, ap = ds.detscore(voc.detpath, voc.annopath, voc.imageset, 'dog', voc.cachedir)
    assert report.ap['dog'][0.5] == ap == 1.0


def test_cache_progress_goes_to_the_callback_or_nowhere(tmp_path, capsys):
    # 150 images: the classic lines come after the 1st and the 101st.
    voc = VocSet(tmp_path, dict(('i%03d' % k, [('dog', (0, 0, 9, 9), 0)]) for k in range(150)))
    voc.detections('dog', ['i000 0.9 0 0 9 9'])
    events = []
    scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=voc.cachedir, progress=events.append)
    assert [tuple(e) for e in events] == [(1, 150, None), (101, 150, None), (None, None, voc.cachefile)]
    os.remove(voc.cachefile)
    scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=voc.cachedir, progress=None)
    os.remove(voc.cachefile)
    scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=voc.cachedir)
    assert capsys.readouterr().out == ('Reading annotation for 1/150\nReading annotation for 101/150\n'
                                       'Saving cached annotations to %s\n' % voc.cachefile)
    with pytest.raises(scoring.ScoringError, match='progress: a callable or None'):
        scoring.score(voc.annopath, voc.imageset, voc.detpath, progress='lines')


@pytest.mark.parametrize('seconds_after', [10, 0], ids=['later', 'in the same tick'])
def test_stale_shared_cache_is_brought_up_to_date(tmp_path, capsys, seconds_after):
    voc = VocSet(tmp_path, {'a': [('dog', (0, 0, 9, 9), 0)]})
    voc.detections('dog', ['a 0.9 20 20 29 29'])
    first = scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=voc.cachedir)
    assert first.ap['dog'][0.5] == 0.0
    written = int(os.path.getmtime(voc.cachefile)) - 60
    os.utime(voc.cachefile, (written, written))
    voc.write(voc.annopath.format('a'), annotation_xml([('dog', (20, 20, 29, 29), 0)]))
    later = written + seconds_after
    os.utime(voc.annopath.format('a'), (later, later))
    assert scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=voc.cachedir).ap['dog'][0.5] == 1.0


def test_an_annotation_file_rewritten_in_place_with_its_times_put_back_is_read_again(tmp_path):
    # Its size and modification time say nothing changed, and the cache is
    # newer; its change time tells.
    voc = VocSet(tmp_path, {'a': [('dog', (10, 10, 19, 19), 0)]})
    voc.detections('dog', ['a 0.9 20 20 29 29'])
    assert scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=voc.cachedir).ap['dog'][0.5] == 0.0
    path = voc.annopath.format('a')
    before = os.stat(path)
    with open(path, 'r+b') as f:
        f.write(annotation_xml([('dog', (20, 20, 29, 29), 0)]).encode('ascii'))
    assert os.stat(path).st_size == before.st_size and os.stat(path).st_ino == before.st_ino
    if PYTHON3:
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    else:
        os.utime(path, (before.st_atime, before.st_mtime))
    assert scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=voc.cachedir).ap['dog'][0.5] == 1.0


@pytest.mark.skipif(not os.path.isdir(VOC2007), reason='no shared real data')
@pytest.mark.parametrize('results', ['results-a', 'results-b'])
def test_real_voc2007_every_class_and_threshold(tmp_path, capsys, results):
    annopath = os.path.join(VOC2007, 'Annotations', '{}.xml')
    imageset = os.path.join(VOC2007, 'ImageSets', 'Main', 'test.txt')
    detpath = os.path.join(VOC2007, results, 'comp4_det_test_{}.txt')
    cachedir = str(tmp_path / 'cache')
    report = scoring.score(annopath, imageset, detpath, iou=TEN_THRESHOLDS)
    assert len(report.classes) == 20
    assert_report_is_classic(report, (detpath, annopath, imageset), cachedir)
    warm = scoring.score(annopath, imageset, detpath, iou=TEN_THRESHOLDS, cachedir=cachedir)
    assert warm.to_dict() == report.to_dict()


# ---- thresholds and metrics ------------------------------------------------

def test_iou_range_is_decimal_not_accumulated():
    thresholds = scoring.iou_thresholds(TEN_THRESHOLDS)
    assert thresholds == [float('0.%d' % v) if v < 100 else 0.95 for v in range(50, 100, 5)]
    assert scoring.iou_thresholds('0.5:0.95:0.05') == scoring.iou_thresholds(['0.5:0.75', '0.8:0.95']) == thresholds


@pytest.mark.parametrize('iou, expected', [
    (0.5, [0.5]), (0, [0.0]), ('0.5,0.75', [0.5, 0.75]), ([0.5, '0.7'], [0.5, 0.7]),
    ('0.1:0.3:0.1', [0.1, 0.2, 0.3]), ('0.5, 0.5', [0.5]),
    (np.linspace(0.5, 0.95, 10), [float(v) for v in np.linspace(0.5, 0.95, 10)]),
])
def test_iou_forms(iou, expected):
    assert scoring.iou_thresholds(iou) == expected


@pytest.mark.parametrize('iou, message', [
    (50, 'accepted range 0 <= IoU < 1'), (1.5, 'accepted range'), (1.0, 'accepted range'),
    (float('nan'), 'accepted range'), (-0.1, 'accepted range'), ('0.9:0.5', 'empty'),
    ('a:b', 'not a number or a range'), ('', 'not a number'), (None, 'not a number'),
    ('0.5:0.9:0', 'step is not positive'),
])
def test_iou_errors(iou, message):
    with pytest.raises(scoring.ScoringError, match=message):
        scoring.iou_thresholds(iou)


def test_threshold_keys_take_their_decimal_text(capsys):
    report = scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, iou=TEN_THRESHOLDS)
    assert report.ap['dog']['0.55'] == report.ap['dog'][0.55]
    assert report.mean_ap['0.95'] == report.mean_ap[0.95]
    accumulated = [0.5 + 0.05 * k for k in range(10) if 0.5 + 0.05 * k not in report.thresholds]
    with pytest.raises(KeyError):
        report.ap['dog'][accumulated[0]]
    assert bits(report.curve('dog', '0.6')) == bits(report.curve('dog', 0.6))


def test_hundred_one_point_worked_example():
    # Two objects; ranks: hit, miss, hit. Envelope: 1, 2/3, 2/3.
    # Recall 0 to 0.5 takes rank 0 (precision 1), above 0.5 rank 2 (2/3).
    rec, prec = np.array([0.5, 0.5, 1.0]), np.array([1.0, 0.5, 2 / 3.0])
    expected = (51 * 1.0 + 50 * (2 / 3.0)) / 101
    assert scoring.hundred_one_point_ap(rec, prec) == pytest.approx(expected, rel=1e-15)
    assert scoring.hundred_one_point_ap(np.zeros(0), np.zeros(0)) == 0.0


def test_native_hundred_one_point_is_the_formula(tmp_path):
    rng = np.random.RandomState(7)
    images = dict(('i%d' % k, [('dog', (10 * j, 0, 10 * j + 9, 9), int(rng.rand() < 0.2)) for j in range(4)])
                  for k in range(30))
    lines = ['i%d %.2f %d 0 %d 9' % (rng.randint(30), rng.rand(), x, x + 9)
             for x in rng.randint(0, 40, size=200)]
    voc = VocSet(tmp_path, images)
    voc.detections('dog', lines)
    report = scoring.score(voc.annopath, voc.imageset, voc.detpath, iou=[0.3, 0.6, 0.9], metric='101point')
    for t in report.thresholds:
        assert report.ap['dog'][t] == scoring.hundred_one_point_ap(*report.curve('dog', t))
    assert report.ap['dog'][0.3] > report.ap['dog'][0.9] > 0


def test_the_interpolated_method_at_recall_points_of_ones_own():
    # a: dog found at 0.9; a 0.8 far off; b: dog found at 0.7. Ranks: recall .5, .5, 1;
    # precision 1, .5, 2/3; the envelope 1, 2/3, 2/3.
    records = {'a': [{'name': 'dog', 'difficult': 0, 'bbox': [0, 0, 9, 9]}],
               'b': [{'name': 'dog', 'difficult': 0, 'bbox': [0, 0, 9, 9]}]}
    detections = {'dog': (['a', 'a', 'b'], np.array([0.9, 0.8, 0.7]),
                          np.array([[0, 0, 9, 9], [50, 50, 59, 59], [0, 0, 9, 9]], dtype=float))}
    at = lambda points, **kw: scoring.score(records, ['a', 'b'], detections, metric='101point',
                                            recall_points=points, **kw)
    report = at([0.0, 0.5, 1.0])
    assert report.ap['dog'][0.5] == pytest.approx((1 + 1 + 2.0 / 3) / 3) and report.recall_points == [0.0, 0.5, 1.0]
    assert report.to_dict()['recall_points'] == [0.0, 0.5, 1.0] and 'recall_points' not in at(None).to_dict()
    # Points in any order: each samples the envelope where the recall first reaches it.
    assert at([1.0, 0.25]).ap['dog'][0.5] == pytest.approx((2.0 / 3 + 1) / 2)
    # The method's own points, given, are its own to the bit.
    sample = lambda points: scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, metric='101point',
                                          iou='0.5:0.95', recall_points=points, progress=None).to_dict()['classes']
    assert sample(np.linspace(0, 1, 101)) == sample(None)
    # The evaluator takes them, and its state carries them.
    evaluator = scoring.Evaluator(classes=['dog'], metric='101point', recall_points=[0.0, 0.5, 1.0])
    evaluator.update([{'image_id': i, 'boxes': detections['dog'][2][[k for k, j in enumerate(detections['dog'][0])
                                                                      if j == i]],
                       'scores': detections['dog'][1][[k for k, j in enumerate(detections['dog'][0]) if j == i]],
                       'labels': np.zeros(2 if i == 'a' else 1, dtype=np.int64)} for i in ('a', 'b')],
                     [{'image_id': i, 'boxes': np.array([[0, 0, 9, 9]], dtype=float),
                       'labels': np.zeros(1, dtype=np.int64), 'difficult': np.zeros(1, dtype=np.int64)}
                      for i in ('a', 'b')])
    assert evaluator.compute().ap['dog'][0.5] == report.ap['dog'][0.5]
    assert scoring.Evaluator.merged([evaluator.state()]).compute().ap['dog'][0.5] == report.ap['dog'][0.5]
    for kw, message in [(dict(metric='area'), "recall_points: under protocol='voc', for metric='101point'"),
                        (dict(metric='101point', recall_points=[0.5, 1.5]), 'recall_points: numbers from 0 to 1')]:
        with pytest.raises(scoring.ScoringError, match=re.escape(message)):
            scoring.score(records, ['a', 'b'], detections, **dict(dict(recall_points=[0.5]), **kw))


# ---- tolerant reading ------------------------------------------------------

def tool_xml(objects, doctype=False):
    """objects: lists of (element, text) pairs; ('bndbox', pairs) nests."""
    head = '<?xml version="1.0"?>\n%s\n' % ('<!DOCTYPE annotation>' if doctype else '')
    return xml_document([xml_element('object', list(obj), '\n') for obj in objects], head=head, joiner='\n')


BOX = [('xmin', '10.5'), ('ymin', '20'), ('xmax', ' 60.25 '), ('ymax', '80.75')]
FRACTIONAL = [('name', 'dog'), ('bndbox', BOX)]
TOLERANT_ERRORS = [
    ('no name', [('bndbox', BOX)], 'object 1 has no <name>'),
    ('empty name', [('name', ' '), ('bndbox', BOX)], 'object 1 has an empty <name>'),
    ('no bndbox', [('name', 'dog')], 'object 1 has no <bndbox>'),
    ('no ymax', [('name', 'dog'), ('bndbox', BOX[:3])], 'object 1 has no <ymax>'),
    ('word for xmin', [('name', 'dog'), ('bndbox', [('xmin', 'left')] + BOX[1:])],
     "object 1 <xmin> is 'left', not a number"),
    ('nan for ymin', [('name', 'dog'), ('bndbox', [BOX[0], ('ymin', 'nan')] + BOX[2:])],
     "object 1 <ymin> is 'nan', not a number"),
    ('word for difficult', [('name', 'dog'), ('difficult', 'yes'), ('bndbox', BOX)],
     "object 1 <difficult> is 'yes', not an integer"),
    # A huge field is cut in the message, its length named.
    ('a 1 MB xmax', [('name', 'dog'), ('bndbox', BOX[:2] + [('xmax', '9' * 10 ** 6 + 'x'), BOX[3]])],
     "object 1 <xmax> is '%s'... (1000001 characters), not a number" % ('9' * 120)),
]


def tolerant_set(tmp_path, objects, doctype=False):
    voc = VocSet(tmp_path, {})
    voc.write(voc.annopath.format('t'), tool_xml(objects, doctype))
    voc.write(voc.imageset, 't\n')
    voc.detections('dog', ['t 0.9 10.5 20 60.25 80.75', 't 0.8 10 20 60 80'])
    return voc


@pytest.mark.parametrize('doctype', [False, True], ids=['native reader', "host's reader"])
def test_tolerant_reads_tool_files(tmp_path, doctype):
    whole = [('xmin', '10'), ('ymin', '20'), ('xmax', '60'), ('ymax', '80')]
    voc = tolerant_set(tmp_path, [FRACTIONAL, [('name', 'dog'), ('difficult', '1'), ('bndbox', whole)]], doctype)
    report = scoring.score(voc.annopath, voc.imageset, voc.detpath, tolerant=True, cachedir=voc.cachedir)
    assert report.objects['dog'] == 1  # the second is difficult
    # The fractional box matches the first detection exactly; the second
    # matches the difficult object best, so it is ignored.
    assert report.ap['dog'][0.5] == 1.0
    assert bits(report.curve('dog')) == bits((np.array([1.0, 1.0]), np.array([1.0, 1.0])))
    assert not os.path.exists(voc.cachefile)  # tolerant records never enter annots.pkl


@pytest.mark.parametrize('doctype', [False, True], ids=['native reader', "host's reader"])
@pytest.mark.parametrize('label, obj, message', TOLERANT_ERRORS, ids=[e[0] for e in TOLERANT_ERRORS])
def test_tolerant_refusals_name_file_object_and_element(tmp_path, doctype, label, obj, message):
    voc = tolerant_set(tmp_path, [FRACTIONAL, obj], doctype)
    with pytest.raises(scoring.ScoringError) as caught:
        scoring.score(voc.annopath, voc.imageset, voc.detpath, tolerant=True)
    assert str(caught.value) == '%s: %s' % (voc.annopath.format('t'), message.replace('object 1', 'object 2'))


def test_strict_refusal_points_to_tolerant_reading(tmp_path):
    voc = tolerant_set(tmp_path, [FRACTIONAL])
    with pytest.raises(scoring.ScoringError, match=r"t\.xml: object 1 has no <pose>"):
        scoring.score(voc.annopath, voc.imageset, voc.detpath)
    voc.write(voc.annopath.format('t'), tool_xml([[('name', 'dog'), ('pose', 'Left'), ('truncated', '0'),
                                                    ('difficult', '0'), ('bndbox', BOX)]]))
    with pytest.raises(scoring.ScoringError, match=r"object 1 <xmin> is '10.5', not an integer \(tolerant"):
        scoring.score(voc.annopath, voc.imageset, voc.detpath)


def test_tolerant_equals_strict_on_integer_files(capsys):
    strict, tolerant = [scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, iou='0.5,0.7',
                                      tolerant=t) for t in (False, True)]
    assert strict.to_dict() == tolerant.to_dict()


# ---- arguments and errors --------------------------------------------------

def small_set(tmp_path):
    voc = VocSet(tmp_path, {'a': [('dog', (0, 0, 9, 9), 0)], 'b': [('cat', (0, 0, 9, 9), 0)]})
    voc.detections('dog', ['a 0.9 0 0 9 9'])
    voc.detections('cat', ['b 0.9 0 0 9 9', 'a 0.1 0 0 9 9'])
    return voc


def one_dog():
    return {'dog': (['a'], np.array([0.9]), np.array([[0.0, 0.0, 9.0, 9.0]]))}


ARGUMENT_ERRORS = [
    ('unknown metric', dict(metric='voc07'), "metric: 'voc07' is not one of area, 11point, 101point"),
    ('iou in percent', dict(iou=50), r'iou: 50 is outside the accepted range 0 <= IoU < 1'),
    ('threads', dict(threads=0), 'threads: a positive int'),
    ('annotations without {}', dict(annotations='x.xml'), "annotations: the template 'x.xml' has no '{}'"),
    ('detections without {}', dict(detections='det.txt'), "detections: the template 'det.txt' has no '{}'"),
    ('scores 2-d', dict(detections={'dog': (['a'], np.array([[0.9]]), np.zeros((1, 4)))}),
     r"detections\['dog'\]: scores must be a 1-d array"),
    ('scores of text', dict(detections={'dog': (['a'], np.array(['0.9']), np.zeros((1, 4)))}),
     r"detections\['dog'\]: scores must be a 1-d array of numbers"),
    ('boxes of 3', dict(detections={'dog': (['a'], np.array([0.9]), np.zeros((1, 3)))}),
     r'boxes must be an array of numbers of shape \(1, 4\)'),
    ('ids and scores differ', dict(detections={'dog': (['a', 'b'], np.array([0.9]), np.zeros((1, 4)))}),
     '2 image ids for 1 scores'),
    ('unlisted image', dict(detections={'dog': (['zz'], np.array([0.9]), np.zeros((1, 4)))}),
     "the image 'zz' of detection 0 is not in the image set"),
    ('class without ground truth', dict(detections=dict(one_dog(), bird=one_dog()['dog'])),
     "detections: the class 'bird' has no objects in the ground truth"),
    ('records without bbox', dict(annotations={'a': [{'name': 'dog', 'difficult': 0}], 'b': []}),
     r"annotations\['a'\]: object 1 is not a record with 'name', 'difficult' and 'bbox'"),
    ('image without records', dict(annotations={'a': []}), "annotations: no records for the listed image 'b'"),
]


@pytest.mark.parametrize('label, change, message', ARGUMENT_ERRORS, ids=[e[0] for e in ARGUMENT_ERRORS])
def test_argument_errors(tmp_path, label, change, message):
    voc = small_set(tmp_path)
    arguments = dict(annotations=voc.annopath, imageset=voc.imageset, detections=voc.detpath)
    arguments.update(change)
    with pytest.raises(scoring.ScoringError, match=message):
        scoring.score(**arguments)


@pytest.mark.parametrize('native', [True, False], ids=['native reader', "host's reader"])
def test_detection_file_errors_name_the_line(tmp_path, native):
    voc = small_set(tmp_path)
    # A confidence that is not a plain decimal sends the file to the host's reader.
    first = 'a 0.9 0 0 9 9' if native else 'a inf 0 0 9 9'
    cases = [([first, 'zz 0.5 0 0 9 9'], "line 2: the image 'zz' is not in the image set"),
             ([first, 'a 0.5 0 0 9'], 'line 2: 3 box fields where line 1 has 4'),
             ([first, 'a high 0 0 9 9'], 'line 2: could not convert|line 2: invalid literal'),
             # A line's checks in the host's order: its fields, its numbers, its width, its image.
             ([first, 'a'], "line 2: 'a' is not 'image_id"),
             ([first, 'zz 0.5 0 0 9'], 'line 2: 3 box fields where line 1 has 4'),
             ([first, 'zz high 0 0 9'], 'line 2: could not convert|line 2: invalid literal'),
             ([first.rsplit(' ', 1)[0]], 'line 1: 3 box fields, 4 are needed')]
    for lines, message in cases:
        voc.detections('dog', lines)
        with pytest.raises(scoring.ScoringError, match=r'det_dog\.txt, ' + message):
            scoring.score(voc.annopath, voc.imageset, voc.detpath, classes=['dog'])


def test_missing_files_raise_the_hosts_error(tmp_path):
    voc = small_set(tmp_path)
    os.remove(voc.detpath.format('cat'))
    with pytest.raises((IOError, OSError)) as caught:
        scoring.score(voc.annopath, voc.imageset, voc.detpath)
    assert caught.value.filename == voc.detpath.format('cat')
    os.remove(voc.annopath.format('b'))
    with pytest.raises((IOError, OSError)) as caught:
        scoring.score(voc.annopath, voc.imageset, voc.detpath)
    assert caught.value.filename == voc.annopath.format('b')


# ---- the report ------------------------------------------------------------

def test_report_table_dict_and_strict_json(tmp_path):
    voc = small_set(tmp_path)
    voc.detections('bird', ['a 0.9 0 0 9 9'])
    report = scoring.score(voc.annopath, ['a', 'b'], voc.detpath, classes=['dog', 'cat', 'bird'], iou='0.5,0.75')
    assert math.isnan(report.ap['bird'][0.5])  # detections, no objects: rec is nan, as the classic gives
    assert report.mean_ap[0.5] == (1.0 + 1.0) / 2  # over the classes that have objects
    data = report.to_dict()
    assert data['classes'][2] == {'class': 'bird', 'objects': 0, 'detections': 1, 'ap': [None, None],
                                 'recall': [None, None]}
    assert json.loads(json.dumps(data, allow_nan=False)) == data
    # One renderer for str(report) and the command: the same rows as format('table').
    lines = report.table().splitlines()
    assert report.format('table', ['settings']).splitlines()[2:] == lines
    assert lines[0].split() == ['class', 'objects', 'detections', 'AP@0.5', 'AP@0.75', 'AP@[0.5;0.75]']
    assert lines[1].split() == ['dog', '1', '1', '1.0000', '1.0000', '1.0000']
    assert lines[3].split() == ['bird', '0', '1', '-', '-', '-', 'no', 'objects']
    assert lines[4].split() == ['mean', '(2', 'classes)', '1.0000', '1.0000', '1.0000']
    assert str(report) == report.table() + '\n\nwarnings:\n  bird: no objects in the listed images: left out of the mean'


def test_records_and_arrays_score_as_files(tmp_path):
    voc = small_set(tmp_path)
    from_files = scoring.score(voc.annopath, voc.imageset, voc.detpath, iou='0.1:0.9:0.2')
    arrays = dict((c, arrays_of(voc.detpath.format(c))) for c in ('dog', 'cat'))
    from_memory = scoring.score(records_of(voc), ['a', 'b'], arrays, iou='0.1:0.9:0.2')
    assert from_memory.to_dict() == from_files.to_dict()
    for c in from_files.classes:
        assert bits(from_memory.curve(c, 0.3)) == bits(from_files.curve(c, 0.3))


def test_the_report_names_what_makes_a_figure_doubtful(tmp_path):
    voc = VocSet(tmp_path, {'a': [('dog', (0, 0, 9, 9), 0)]})
    voc.detections('dog', [])
    report = scoring.score(voc.annopath, voc.imageset, voc.detpath, classes=['dog', 'Dog'],
                           missing_detections='empty')
    assert report.warnings == {'dog': 'its detection file is empty: scored as AP 0',
                               'Dog': "no objects in the listed images: left out of the mean; did you mean 'dog'?"}
    assert report.empty == ['dog'] and report.absent == ['Dog']
    os.remove(voc.detpath.format('dog'))
    with pytest.raises(scoring.ScoringError, match=r'no detection file found: looked for .*det_\{\}\.txt'):
        scoring.score(voc.annopath, voc.imageset, voc.detpath, missing_detections='empty')


def test_ties_in_file_order_keep_the_order_of_the_file(tmp_path):
    # Equal confidences: a false positive first in the file, then the match.
    voc = VocSet(tmp_path, {'a': [('dog', (0, 0, 9, 9), 0)]})
    voc.detections('dog', ['a 0.5 50 50 59 59', 'a 0.5 0 0 9 9'])
    report = scoring.score(voc.annopath, voc.imageset, voc.detpath, ties='file')
    rec, prec = report.curve('dog')
    assert list(rec) == [0.0, 1.0] and list(prec) == [0.0, 0.5] and report.tied == ['dog']
    assert report.ties == 'file'
    with pytest.raises(scoring.ScoringError, match="ties: 'numpy' or 'file'"):
        scoring.score(voc.annopath, voc.imageset, voc.detpath, ties='stable')


def test_a_subset_list_with_the_full_detection_files_can_be_scored(tmp_path):
    voc = VocSet(tmp_path, {'a': [('dog', (0, 0, 9, 9), 0)], 'b': [('dog', (0, 0, 9, 9), 0)]}, listed=['a'])
    voc.detections('dog', ['b 0.9 0 0 9 9', 'a 0.8 0 0 9 9'])
    with pytest.raises(scoring.ScoringError, match="line 1: the image 'b' is not in the image set"):
        scoring.score(voc.annopath, voc.imageset, voc.detpath)
    files = scoring.score(voc.annopath, voc.imageset, voc.detpath, unlisted='skip')
    arrays = scoring.score(voc.annopath, voc.imageset, {'dog': (['b', 'a'], [0.9, 0.8], [[0, 0, 9, 9]] * 2)},
                           unlisted='skip')
    assert files.ap['dog'][0.5] == arrays.ap['dog'][0.5] == 1.0 and files.detections['dog'] == 1


def older_than(path, reference):
    before = int(os.path.getmtime(reference)) - 100
    os.utime(path, (before, before))


@pytest.mark.parametrize('change', ['restored older', 'folder re-pointed'])
def test_score_never_scores_records_that_no_longer_match_the_files(tmp_path, change):
    # The dog moves from where the detection is to elsewhere, in a file older
    # than the cache: the classic function's rule keeps its records; score
    # sees that the file is another one and reads it.
    voc = VocSet(tmp_path, {'a': [('dog', (0, 0, 9, 9), 0)]})
    voc.detections('dog', ['a 0.9 0 0 9 9'])
    if change == 'folder re-pointed':
        os.rename(voc.annotations, voc.annotations + '-1')
        os.symlink(voc.annotations + '-1', voc.annotations)
    assert scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=voc.cachedir,
                         progress=None).ap['dog'][0.5] == 1.0
    moved = annotation_xml([('dog', (50, 50, 59, 59), 0)])
    if change == 'restored older':
        voc.write(voc.annopath.format('a'), moved)
    else:
        os.makedirs(voc.annotations + '-2')
        voc.write(os.path.join(voc.annotations + '-2', 'a.xml'), moved)
        os.remove(voc.annotations)
        os.symlink(voc.annotations + '-2', voc.annotations)
    older_than(voc.annopath.format('a'), voc.cachefile)
    assert ds.detscore(voc.detpath, voc.annopath, voc.imageset, 'dog', voc.cachedir)[2] == 1.0  # stale
    for _ in range(2):  # and again, once the check is recorded
        assert scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=voc.cachedir,
                             progress=None).ap['dog'][0.5] == 0.0


def test_score_of_a_listed_file_that_is_gone_is_the_error_it_is_without_a_cache(tmp_path):
    voc = VocSet(tmp_path, {'a': [('dog', (0, 0, 9, 9), 0)], 'b': [('dog', (0, 0, 9, 9), 0)]})
    voc.detections('dog', ['a 0.9 0 0 9 9'])
    scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=voc.cachedir, progress=None)
    os.remove(voc.annopath.format('b'))
    for cachedir in (None, voc.cachedir):
        with pytest.raises((IOError, OSError)) as caught:
            scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=cachedir, progress=None)
        assert voc.annopath.format('b') in str(caught.value)


def test_threads_unreachable_files_and_huge_fields(tmp_path):
    voc = VocSet(tmp_path, {'a': [('dog', (0, 0, 9, 9), 0), ('cat', (0, 0, 9, 9), 0)]})
    voc.detections('dog', ['a 0.9 0 0 9 9'])
    for threads in (np.int64(4), 2 ** 63):
        report = scoring.score(voc.annopath, voc.imageset, voc.detpath, classes=['dog'], threads=threads)
        assert report.ap['dog'][0.5] == 1.0
    # A file that cannot be reached is the class's error, not a missing file.
    os.symlink(voc.detpath.format('cat'), voc.detpath.format('cat'))
    report = scoring.score(voc.annopath, voc.imageset, voc.detpath, errors='collect', missing_detections='empty')
    assert report.absent == [] and 'cat' in report.unreadable and 'cat' not in report.classes_in_mean
    # A huge bad field: the message names its length instead of holding it.
    voc.detections('dog', ['a 0.9 0 0 9 ' + '1' * 100000 + 'x'])
    with pytest.raises(scoring.ScoringError) as caught:
        scoring.score(voc.annopath, voc.imageset, voc.detpath, classes=['dog'])
    assert len(str(caught.value)) < 1000 and '(100013 characters)' in str(caught.value)


def test_a_cache_removed_between_its_refresh_and_its_read_is_made_again(tmp_path, monkeypatch):
    voc = VocSet(tmp_path, {'a': [('dog', (0, 0, 9, 9), 0)]})
    voc.detections('dog', ['a 0.9 0 0 9 9'])
    from importlib import import_module
    cache = import_module(scoring.__name__ + '.cache')
    refresh = cache._bring_cache_up_to_date
    calls = []

    def refresh_then_removed(*args):
        refresh(*args)
        calls.append(1)
        if len(calls) == 1:
            os.remove(voc.cachefile)  # another process clears the cache here
    monkeypatch.setattr(cache, '_bring_cache_up_to_date', refresh_then_removed)
    report = scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=voc.cachedir, progress=None)
    assert report.ap['dog'][0.5] == 1.0 and len(calls) == 2


def classic_flags(values):
    try:
        return [bool(v) for v in np.array(values).astype(bool)]
    except ValueError:
        return None


def as_read(values):
    """The flags a file holding these difficult values would give (None where no file could)."""
    def one(v):
        if isinstance(v, (int, float)):
            return bool(v)
        try:
            return bool(int(v))
        except (TypeError, ValueError):
            return None
    return [one(v) for v in values]


@pytest.mark.parametrize('dog_flags, cat_flags', [
    (['0', 0], [0]),         # text: numpy 1.x converts '0' to false, numpy 2 to true
    (['1', 0], ['0']),       # text and a number in one array: all text
    ([0, 0], ['Frontal']),   # numpy 1.x refuses it: cat fails, dog is scored
    ([2.5, None], [True]),   # numbers and None: whether they are non-zero
], ids=['text', 'mixed', 'refused', 'numbers'])
def test_difficult_values_in_records_convert_as_the_classic_function_converts_them(tmp_path, capsys,
                                                                                    dog_flags, cat_flags):
    # Records handed over give the classic function's figures, or its error,
    # on the running numpy. A cache's records are scored where they match
    # the files (a text as the classic reader's int() reads it from a
    # file), the files' otherwise.
    boxes = [(0, 0, 9, 9), (20, 20, 29, 29)]
    voc = VocSet(tmp_path, {'a': [('dog', boxes[0], 0), ('dog', boxes[1], 0), ('cat', boxes[0], 0)]})
    voc.detections('dog', ['a 0.9 0 0 9 9', 'a 0.8 20 20 29 29'])
    voc.detections('cat', ['a 0.7 0 0 9 9'])
    objects = [('dog', b, f) for b, f in zip(boxes, dog_flags)] + [('cat', boxes[0], f) for f in cat_flags]
    planted = {'a': [{'name': n, 'pose': 'x', 'truncated': 0, 'difficult': f, 'bbox': list(b)}
                     for n, b, f in objects]}
    files = scoring.score(voc.annopath, voc.imageset, voc.detpath)
    os.makedirs(voc.cachedir)
    with open(voc.cachefile, 'wb') as f:
        f.write(host_pickle.dumps(planted, 0))
    later = os.path.getmtime(voc.annopath.format('a')) + 10
    os.utime(voc.cachefile, (later, later))
    matches_files = [as_read(dog_flags), as_read(cat_flags)] == [[False, False], [False]]
    for c in ('dog', 'cat'):
        expected = classic_outcome(voc, c, {})
        for annotations in (planted, voc.annopath):  # the records, then the cache
            try:
                report = scoring.score(annotations, voc.imageset, voc.detpath, classes=[c],
                                       cachedir=voc.cachedir, progress=None)
                got = ('ok', report.curve(c, 0.5) + (report.ap[c][0.5],))
            except ValueError as error:
                got = ('raised', error)
            if annotations is voc.annopath and not matches_files:
                expected = ('ok', files.curve(c, 0.5) + (files.ap[c][0.5],))
            assert got[0] == expected[0], (c, got, expected)
            if got[0] == 'ok':
                assert [bits(v) for v in got[1]] == [bits(v) for v in expected[1]], c
            else:
                assert 'difficult' in str(got[1]) and str(expected[1]) in str(got[1])


@pytest.mark.parametrize('lines, tied, repeats', [
    (['a 0.9 0 0 9 9', 'a 0.9 0 0 9 9'], True, 1),
    (['a 0.9 0 0 9 9', 'a 0.9 0 0 9 9', 'a 0.9 0 0 9 9'], True, 2),
    (['a 0.9 0 0 9 9', 'a 0.9 1 0 9 9', 'a 0.9 0 0 9 9'], True, 1),     # apart in the file, one run
    (['a 0.9 0 0 9 9', 'b 0.9 0 0 9 9'], True, 0),                      # another image
    (['a 0.9 0 0 9 9', 'a 0.9 0 0 9 8'], True, 0),                      # the last corner
    (['a 0.0 0 0 9 9', 'a -0.0 0 0 9 9'], True, 0),                     # equal, not the same bits
    (['a 0.9 0 0 9 9 1', 'a 0.9 0 0 9 9 2'], True, 0),                  # an extra column
    (['a nan 0 0 9 9', 'a nan 0 0 9 9'], False, 0),                     # NaN equals nothing
    (['a 0.9 0 0 9 9', 'a 0.8 0 0 9 9', 'a 0.7 0 0 9 9'], False, 0),
    # The engine looks at 1,024 ranks at a time: runs across those bounds count once.
    (['a %.4f %d 0 9 9' % (1 - (1021 if 1021 <= k <= 1026 else 2046 if 2046 <= k <= 2049 else k) * 1e-4,
                           k if 2046 <= k <= 2049 else 0) for k in range(3000)], True, 5),
], ids=['twice', 'three times', 'apart', 'other image', 'other corner', 'signed zero', 'extra column', 'nan',
        'no ties', 'across pieces'])
def test_ties_and_exact_repeats_are_told(tmp_path, lines, tied, repeats):
    voc = VocSet(tmp_path, {'a': [('dog', (0, 0, 9, 9), 0)], 'b': []})
    voc.detections('dog', lines)
    report = scoring.score(voc.annopath, voc.imageset, voc.detpath)
    assert report.tied == (['dog'] if tied else [])
    warning = report.warnings.get('dog', '')
    if repeats:
        assert '%d of its %d detections repeat an earlier one exactly' % (repeats, len(lines)) in warning
    else:
        assert 'repeat' not in warning


def _boxes_case(kind, k):
    if kind == 'normalised':  # one coordinate above 2, late in the file: not normalised after all
        return '%.4f %.4f %.4f %.4f' % (0.1, 0.1, 2.5 if k == 2500 else 0.5, 0.5)
    if kind == 'width height':  # x, y, width, height: most end before they start
        return '%d %d %d %d' % (100 + k % 50, 100, 20, 30)
    return '%d %d %d %d' % (k % 50, 0, 100 + k % 50, 90)


@pytest.mark.parametrize('kind, expected', [
    ('normalised', None),
    ('width height', '100% of the boxes end before they start'),
    ('corners', None),
])
def test_the_box_form_warning_counts_every_box_once(tmp_path, kind, expected):
    """Over more boxes than the engine looks at at a time, as the public
    function counts them, and the same from a kept call."""
    voc = VocSet(tmp_path, {'a': [('dog', (0, 0, 9, 9), 0)]})
    lines = ['a %.6f %s' % (1 - k * 1e-4, _boxes_case(kind, k)) for k in range(3000)]
    voc.detections('dog', lines)
    boxes = np.array([[float(v) for v in line.split()[2:]] for line in lines])
    for _ in range(2):
        warning = scoring.score(voc.annopath, voc.imageset, voc.detpath).warnings.get('dog')
        assert scoring.box_format_warning(boxes) == warning
        assert (warning is None) if expected is None else (expected in warning)
    if kind == 'normalised':
        assert scoring.box_format_warning(boxes[:2400]) is not None  # the first pieces alone look normalised


def _damaged(path):
    with open(path, 'rb') as f:
        data = bytearray(f.read())
    at = data.index(b'\n', len(b'detscore listed table 1\n')) + 8  # the high byte of the first xmin
    data[at] ^= 0x7f
    return bytes(data)


def _truncated(path):
    with open(path, 'rb') as f:
        return f.read()[:-3]


def _other_host(path):
    with open(path, 'rb') as f:
        data = f.read()
    return data.replace(b'"host": 2', b'"host": 9').replace(b'"host": 3', b'"host": 9')


def settled_files(monkeypatch):
    """A clock far ahead: every file's last change is long past."""
    monkeypatch.setattr(scoring.arguments, '_now_ns', lambda: 2 ** 62)


def just_written(monkeypatch, path):
    """A clock at the moment `path` last changed: its identity cannot yet
    stand for its content."""
    changed = os.stat(path)
    changed_ns = getattr(changed, 'st_ctime_ns', int(changed.st_ctime * 1e9))
    monkeypatch.setattr(scoring.arguments, '_now_ns', lambda: changed_ns)


@pytest.mark.parametrize('change, parsed', [
    (None, False),
    ('damaged', True),
    ('truncated', True),
    ('other host', True),
    ('cache touched', True),
    ('other list', True),
    ('cache just written', True),
], ids=['as written', 'damaged', 'truncated', 'other host', 'cache touched', 'other list', 'cache just written'])
def test_the_derived_table_stands_only_for_the_cache_and_list_it_was_made_from(tmp_path, monkeypatch, change,
                                                                                parsed):
    voc = small_set(tmp_path)
    imageset = voc.imageset
    settled_files(monkeypatch)
    if change == 'cache just written':  # read while not settled: no derived table is written
        scoring.score(voc.annopath, imageset, voc.detpath, cachedir=voc.cachedir, progress=None)
        os.remove(os.path.join(voc.cachedir, scoring.cache.TABLE_FILE))
        monkeypatch.setattr(scoring.cache, '_last_cache_table', (None, None))
        just_written(monkeypatch, voc.cachefile)
    made = scoring.score(voc.annopath, imageset, voc.detpath, cachedir=voc.cachedir, progress=None)
    derived = os.path.join(voc.cachedir, scoring.cache.TABLE_FILE)
    with open(voc.cachefile, 'rb') as f:
        genuine = f.read()
    rewrite = {'damaged': _damaged, 'truncated': _truncated, 'other host': _other_host}.get(change)
    if rewrite is not None:
        data = rewrite(derived)
        with open(derived, 'wb') as f:
            f.write(data)
    elif change == 'cache touched':
        later = os.path.getmtime(voc.cachefile) + 5
        os.utime(voc.cachefile, (later, later))
    elif change == 'other list':
        imageset = ['a']
    # A fresh process: nothing kept from the last call.
    monkeypatch.setattr(scoring.cache, '_last_cache_table', (None, None))
    calls = []
    verified = scoring.cache._native.verified_table

    def parses_recorded(**kw):  # whether annots.pkl's bytes were parsed in the call
        found = verified(**kw)
        calls.extend([1] if found.parsed else [])
        return found
    monkeypatch.setattr(scoring.cache._native, 'verified_table', parses_recorded)
    report = scoring.score(voc.annopath, imageset, voc.detpath, cachedir=voc.cachedir, progress=None)
    assert bool(calls) == parsed
    expected = made if change != 'other list' else scoring.score(voc.annopath, imageset, voc.detpath)
    assert report.to_dict() == expected.to_dict()
    with open(voc.cachefile, 'rb') as f:
        assert f.read() == genuine  # the classic function's file is never touched


def test_detection_files_of_the_last_call_are_read_again_only_when_they_change(tmp_path, monkeypatch):
    voc = small_set(tmp_path)
    settled_files(monkeypatch)
    reads = []
    native_read = scoring.detections._native.read_detection_files
    monkeypatch.setattr(scoring.detections._native, 'read_detection_files',
                        lambda **kw: reads.append(kw['paths'].count(b'\0')) or native_read(**kw))
    monkeypatch.setattr(scoring.detections, '_last_detections', {})
    monkeypatch.setattr(scoring.detections, '_last_list', [None])

    def call(**kw):
        del reads[:]
        return scoring.score(voc.annopath, kw.pop('imageset', voc.imageset), voc.detpath, **kw)

    def seen(report):  # the figures, and the ties and repeats the engine found in the first call
        return report.to_dict(), report.warnings, report.tied
    voc.detections('cat', ['b 0.9 0 0 9 9', 'a 0.1 0 0 9 9', 'a 0.1 0 0 9 9'])
    first = call()
    assert first.tied == ['cat'] and 'repeat' in first.warnings['cat']
    assert seen(call()) == seen(first) and reads == []  # nothing read again
    assert seen(call(ties='file')) == seen(first) and reads == []  # ranked again, not read
    assert [d.ranked_by for _, d in scoring.detections._last_detections.values()] == ['file', 'file']
    assert call(imageset=['b', 'a']).to_dict() == first.to_dict() and reads == [2]  # another list
    assert call().to_dict() == first.to_dict() and reads == [2]  # and back
    # The dog file rewritten in place, its size and modification time put back:
    # its change time tells.
    dog = voc.detpath.format('dog')
    before = os.stat(dog)
    with open(dog, 'r+') as f:
        f.write('b')
    if PYTHON3:
        os.utime(dog, ns=(before.st_atime_ns, before.st_mtime_ns))
    else:
        os.utime(dog, (before.st_atime, before.st_mtime))
    edited = call()
    assert reads == [1] and edited.ap['dog'][0.5] != first.ap['dog'][0.5]
    # Files changed in the clock's present tick are never kept: another
    # rewrite in the same tick could keep their size and times.
    just_written(monkeypatch, dog)
    call()
    assert call().to_dict() == edited.to_dict() and reads == [2]


def test_the_image_list_of_the_last_call_is_read_again_only_when_it_changes(tmp_path, monkeypatch):
    voc = small_set(tmp_path)
    settled_files(monkeypatch)
    reads = []
    native_read = scoring.arguments._native.read_image_list
    monkeypatch.setattr(scoring.arguments._native, 'read_image_list', lambda path: reads.append(1) or native_read(path))
    monkeypatch.setattr(scoring.arguments, '_last_images', [None])

    def call(imageset=voc.imageset):
        del reads[:]
        return scoring.score(voc.annopath, imageset, voc.detpath, unlisted='skip').to_dict()
    both = call()
    assert reads == [1] and call() == both and reads == []
    # Rewritten in place to name b twice, its size and modification time put
    # back: its change time tells.
    before = os.stat(voc.imageset)
    with open(voc.imageset, 'r') as f:
        assert f.read() == 'a\nb\n'
    with open(voc.imageset, 'w') as f:
        f.write('b\nb\n')
    if PYTHON3:
        os.utime(voc.imageset, ns=(before.st_atime_ns, before.st_mtime_ns))
    else:
        os.utime(voc.imageset, (before.st_atime, before.st_mtime))
    b_twice = call()
    assert reads == [1] and b_twice == call(['b', 'b']) and b_twice != both
    assert call() == b_twice and reads == []
    # Another path to the same list is another list.
    assert call(os.path.join(os.path.dirname(voc.imageset), '.', os.path.basename(voc.imageset))) == b_twice
    assert reads == [1]
    # A list changed in the clock's present tick is never kept.
    just_written(monkeypatch, voc.imageset)
    call()
    assert call() == b_twice and reads == [1]


def test_reread_reads_a_file_rewritten_in_place_with_its_identity(tmp_path, monkeypatch):
    """A detection file rewritten through a shared memory map whose page is
    already dirty keeps its size and times: only reread=True sees the change."""
    import mmap
    voc = small_set(tmp_path)
    path = voc.detpath.format('dog')
    with open(path, 'rb') as f:
        original = f.read()
    assert original.startswith(b'a 0.9 0 0 9 9')
    moved = b'a 0.9 5 5 9 9'  # the same bytes in number: its overlap falls to a quarter
    settled_files(monkeypatch)
    with open(path, 'r+b') as f:
        mapped = mmap.mmap(f.fileno(), 0)
        try:
            mapped[0:1] = original[0:1]  # dirties the page now, before the first call
            before = scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=voc.cachedir, progress=None)
            identity = os.stat(path)
            mapped[0:len(moved)] = moved
            after = os.stat(path)
            if (after.st_mtime, after.st_ctime) != (identity.st_mtime, identity.st_ctime):
                pytest.skip('the kernel wrote the page back between the two writes')
            kept = scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=voc.cachedir, progress=None)
            fresh = scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=voc.cachedir, progress=None,
                                  reread=True)
        finally:
            mapped.close()
    assert before.ap['dog'][0.5] == 1.0
    assert kept.ap['dog'][0.5] == 1.0  # the documented limit of the identity rule
    assert fresh.ap['dog'][0.5] == 0.0


@pytest.mark.parametrize('values', [('0', '1'), (u'0', u'1'), (0, True)], ids=['text', 'unicode text', 'numbers'])
def test_a_cache_of_another_tool_scores_as_the_classic_function(tmp_path, monkeypatch, values):
    """Records holding the files' difficult values as text match the files:
    every path of score gives what the classic function gives on the
    running numpy ('1' is true; '0' false on numpy 1.x, true on 2.x)."""
    voc = VocSet(tmp_path, {'a': [('dog', (0, 0, 9, 9), 0), ('dog', (20, 20, 29, 29), 1)],
                            'b': [('dog', (0, 0, 9, 9), 0)]})
    voc.detections('dog', ['a 0.9 0 0 9 9', 'b 0.8 0 0 9 9'])
    zero, one = values
    records = {'a': [{'name': 'dog', 'pose': 'x', 'truncated': 0, 'difficult': zero, 'bbox': [0, 0, 9, 9]},
                     {'name': 'dog', 'pose': 'x', 'truncated': 0, 'difficult': one, 'bbox': [20, 20, 29, 29]}],
               'b': [{'name': 'dog', 'pose': 'x', 'truncated': 0, 'difficult': zero, 'bbox': [0, 0, 9, 9]}]}
    os.makedirs(voc.cachedir)
    with open(voc.cachefile, 'wb') as f:
        f.write(host_pickle.dumps(records, 0))
    later = os.path.getmtime(voc.annopath.format('a')) + 10
    os.utime(voc.cachefile, (later, later))
    _, _, ap = classic((voc.detpath, voc.annopath, voc.imageset), 'dog', voc.cachedir, 0.5, 'area')
    settled_files(monkeypatch)
    monkeypatch.setattr(scoring.cache, '_last_cache_table', (None, None))
    figures = []
    for _ in range(2):  # read, then kept
        with warnings.catch_warnings():
            warnings.simplefilter('ignore')
            report = scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=voc.cachedir, progress=None)
        figures.append(report.ap.get('dog', {}).get(0.5, float('nan')) if report.classes else float('nan'))
    with warnings.catch_warnings():
        warnings.simplefilter('ignore')
        handed = scoring.score(records, voc.imageset, voc.detpath, classes=['dog'], progress=None).ap['dog'][0.5]
    assert bits(figures) == bits([ap, ap]) and bits(handed) == bits(ap)


def test_the_commands_helpers_of_the_report_are_deprecated_aliases(tmp_path):
    report = scoring.score(small_set(tmp_path).annopath, ['a', 'b'], small_set(tmp_path).detpath, iou='0.5,0.75')
    shown = scoring.presentation
    for name, call, expected in [('rows', lambda: report.rows(), shown.rows(report)),
                                 ('means', lambda: report.means(), shown.means(report)),
                                 ('status', lambda: report.status('dog'), shown.status(report, 'dog')),
                                 ('threshold_heads', lambda: report.threshold_heads(), shown.threshold_heads(report)),
                                 ('threshold_text', lambda: report.threshold_text(0.5), '0.5'),
                                 ('mean_over_thresholds', lambda: report.mean_over_thresholds([1.0, 0.5]), 0.75)]:
        with pytest.warns(DeprecationWarning, match='Report.%s is deprecated' % name):
            assert call() == expected


def test_the_earlier_names_of_the_reports_figures_are_deprecated_aliases(tmp_path):
    voc = small_set(tmp_path)
    os.remove(voc.detpath.format('cat'))
    report = scoring.score(voc.annopath, ['a', 'b'], voc.detpath, classes=['dog', 'cat'], diagnose=True,
                           missing_detections='empty', progress=None)
    for old, new, call in [('errors', 'unreadable', lambda r: r.errors), ('missing', 'absent', lambda r: r.missing),
                           ('errors_by_type', 'false_positives', lambda r: r.errors_by_type),
                           ('mean_errors_by_type', 'mean_false_positives', lambda r: r.mean_errors_by_type),
                           ('error_types', 'false_positive_types', lambda r: r.error_types('dog'))]:
        with pytest.warns(DeprecationWarning, match='Report.%s is deprecated: it is Report.%s now' % (old, new)):
            found = call(report)
        now = getattr(report, new)
        assert (list(found) == list(now('dog'))) if callable(now) else found == now
    assert report.absent == ['cat']
