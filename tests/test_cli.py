"""The detscore command: its figures, and every way a run can go wrong, as a
table of cases with their exit status and message."""
import copy
import json
import os
import shutil
import signal
import subprocess
import sys

import pytest

from conftest import BUILD, MODULE, PYTHON3, ROOT, ds
from datasets import cli
from voc import VocSet, annotation_xml

SAMPLE = cli.SAMPLE_ROOT
SAMPLE_ANNOTATIONS = os.path.join(SAMPLE, 'Annotations', '{}.xml')
SAMPLE_SET = os.path.join(SAMPLE, 'ImageSets', 'Main', 'test.txt')
SAMPLE_DETECTIONS = os.path.join(SAMPLE, 'results', 'comp4_det_test_{}.txt')


def needs_matplotlib():
    if os.environ.get('DETSCORE_SANITIZED'):
        pytest.skip("matplotlib's own C extensions abort under the sanitizers' preloaded runtime")
    pytest.importorskip('matplotlib')


def run(capsys, *argv):
    code = cli.main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


def table_rows(out):
    """class -> the fields after it, for the rows below the header."""
    lines = out.splitlines()
    header = next(i for i, line in enumerate(lines) if line.startswith('class '))
    return dict((line.split()[0], line.split()[1:]) for line in lines[header + 1:] if line.strip())


def strict_json(path):
    def refuse(constant):
        raise ValueError('not strict JSON: %s' % constant)
    with open(path) as f:
        return json.loads(f.read(), parse_constant=refuse)


# ---- the figures ------------------------------------------------------------

def test_sample_table_is_the_classic_figures(capsys, tmp_path):
    code, out, err = run(capsys)
    assert code == 0 and err == ''
    assert out.splitlines()[0] == 'metric area, IoU 0.5, 40 images'
    rows = table_rows(out)
    cache = str(tmp_path / 'cache')
    aps = []
    for c in ['bicycle', 'car', 'cat', 'dog', 'person']:
        rec, prec, ap = ds.detscore(SAMPLE_DETECTIONS, SAMPLE_ANNOTATIONS, SAMPLE_SET, c, cache)
        assert rows[c] == [rows[c][0], str(len(rec)), '%.4f' % ap]
        aps.append(ap)
    mean_line = out.splitlines()[-1]
    assert mean_line.split()[:3] == ['mean', '(5', 'classes)'] and mean_line.split()[-1] == '%.4f' % (sum(aps) / 5)
    header = [l for l in out.splitlines() if l.startswith('class ')][0]
    assert len(mean_line) == len(header)  # the mean right under the AP column


def test_thresholds_give_columns_and_their_mean(capsys, tmp_path):
    target = str(tmp_path / 'out.json')
    code, out, err = run(capsys, '--iou', '0.5:0.95', '--json', target, '--metric', '101point', '--ties', 'file')
    assert code == 0
    header = [l for l in out.splitlines() if l.startswith('class ')][0].split()
    assert header[3:] == ['AP@%s' % t for t in ('0.5', '0.55', '0.6', '0.65', '0.7', '0.75', '0.8', '0.85',
                                                '0.9', '0.95')] + ['AP@[0.5:0.95]']
    data = strict_json(target)
    assert data['settings']['iou'][-1] == 0.95 and data['settings']['metric'] == '101point'
    dog = [c for c in data['classes'] if c['class'] == 'dog'][0]
    assert table_rows(out)['dog'][-1] == '%.4f' % (sum(dog['ap']) / 10)


@pytest.mark.parametrize('form', ['csv', 'markdown'])
def test_other_formats(capsys, form):
    code, out, err = run(capsys, '--format', form, '--iou', '0.5,0.75')
    assert code == 0
    lines = out.splitlines()
    if form == 'csv':
        assert lines[0] == '# metric area, IoU 0.5, 0.75, 40 images'
        assert lines[1] == 'class,objects,detections,status,AP@0.5,AP@0.75,AP@[0.5;0.75]'
        assert lines[-1].startswith('mean (5 classes),,,,0.772')
    else:
        assert lines[:2] == ['*metric area, IoU 0.5, 0.75, 40 images*', '']
        assert lines[2].startswith('| class | objects | detections | AP@0.5 | AP@0.75 |')
        assert lines[-1].startswith('| mean (5 classes) | | | 0.7720 |')


def test_summary_in_every_format(capsys, tmp_path):
    target = str(tmp_path / 'out.json')
    code, out, err = run(capsys, '--summary', '--ties', 'file', '--json', target)
    assert code == 0, err
    names = [line.split()[0] for line in out.splitlines()[6:]]
    assert names == ['AP', 'AP50', 'AP75', 'AP_small', 'AP_medium', 'AP_large', 'AR_1', 'AR_10', 'AR_100',
                     'AR_small', 'AR_medium', 'AR_large']
    assert out.splitlines()[9].split()[:2] == ['AP_small', '-']  # the sample has no small objects
    data = strict_json(target)
    assert data['summary']['AP_small'] is None and data['settings']['max_detections'] == [100, 1, 10]
    assert data['settings']['areas']['small'] == {'lo': 0.0, 'hi': 1024.0}
    assert out.splitlines()[6].split()[1] == '%.4f' % data['summary']['AP']
    code, out, err = run(capsys, '--summary', '--ties', 'file', '--format', 'csv')
    assert out.splitlines()[1:3] == ['figure,value,iou,area,max_detections',
                                     'AP,%r,0.5:0.95,all,100' % data['summary']['AP']]


def test_diagnosis_and_intervals(capsys, tmp_path):
    target = str(tmp_path / 'out.json')
    code, out, err = run(capsys, '--diagnose', '--intervals', '50', '--ties', 'file', '--json', target)
    assert code == 0, err
    lines = out.splitlines()
    start = lines.index('bootstrap over images: 50 samples, seed 0')
    assert lines[start + 1].split()[:2] == ['class', 'AP@0.5']
    diagnosis = lines.index('false positives by type at IoU 0.5 (background: overlap at most 0.1)')
    assert lines[diagnosis + 1].split()[:2] == ['class', 'duplicate']
    data = strict_json(target)
    dog = data['diagnosis']['dog'][0]
    assert sorted(dog) == ['background', 'both', 'classification', 'duplicate', 'localisation']
    assert lines[diagnosis + 5].split()[0] == 'dog' and lines[diagnosis + 5].split()[1] == str(dog['duplicate']['count'])
    assert data['intervals']['samples'] == 50 and len(data['intervals']['mean_ap'][0]) == 2


def test_compare_two_detectors(capsys, tmp_path):
    voc = data_set(tmp_path)
    other = os.path.join(voc.root, 'other_{}.txt')
    for c in ('dog', 'cat'):
        with open(voc.detpath.format(c)) as f:
            lines = f.readlines()
        with open(other.format(c), 'w') as f:
            f.writelines(lines[:1])  # fewer detections: a lower AP where it had more
    code, out, err = run(capsys, 'compare', *(arguments(voc, '--against', other, '--intervals', '40')))
    assert code == 0, err
    assert 'against      ' + other in out
    assert out.splitlines()[-1].split()[0] == 'mean'
    os.remove(other.format('cat'))  # the other detector's doubt is said too
    code, out, err = run(capsys, 'compare', *(arguments(voc, '--against', other, '--intervals', '40')))
    assert code == 3 and 'no detection file for cat' in err and other.format('cat') in err
    code, out, err = run(capsys, 'compare', *arguments(voc))
    assert code == 2 and '--against' in err
    with open(other.format('cat'), 'w') as f:
        f.write('a 0.7 20 20 39 39\n')
    code, out, err = run(capsys, 'compare', *(arguments(voc, '--against', other, '--intervals', '40')))
    # Each detector's AP beside the difference: dog 1.0 against 0.5 (one of two objects).
    dog = [line for line in out.splitlines() if line.startswith('dog ')][0].split()
    assert dog[1:4] == ['1.0000', '0.5000', '+0.5000*'] or dog[1:4] == ['1.0000', '0.5000', '+0.5000'], dog
    code, out, err = run(capsys, 'compare', *(arguments(voc, '--against', other, '--intervals', '40',
                                                        '--format', 'json')))
    assert code == 0 and json.loads(out)['comparison']['mean'][0]['difference'] == 0.25


@pytest.mark.parametrize('flag', [['--plot', 'x.png'], ['--diagnose'], ['--summary'], ['--format', 'csv'],
                                  ['--format', 'markdown']])
def test_compare_refuses_what_it_does_not_do(capsys, tmp_path, flag):
    voc = data_set(tmp_path)
    code, out, err = run(capsys, 'compare', *(arguments(voc, '--against', voc.detpath) + flag))
    assert code == 2 and ('%s is not for compare' % ' '.join(flag[:1] if flag[0] != '--format' else flag)) in err


def test_compare_help_describes_compare(capsys):
    with pytest.raises(SystemExit):
        cli.parse_arguments(['compare', '--help'])
    out = capsys.readouterr().out
    assert 'Compare two detectors' in out and '--against' in out


@pytest.mark.parametrize('how', [['--format', 'json'], ['--json', '-']])
def test_json_to_stdout(capsys, tmp_path, how):
    voc = data_set(tmp_path)
    code, out, err = run(capsys, *(arguments(voc) + how))
    data = json.loads(out)
    assert code == 0 and data['mean_ap'] == [1.0] and data['mean_partial'] is False
    assert not os.path.exists('-')
    voc.detections('cat', ['a 0.7 20 20 39 39', 'a high 20 20 39 39'])
    code, out, err = run(capsys, *(arguments(voc) + how))
    data = json.loads(out)
    assert code == 1 and data['mean_partial'] is True and data['failed_classes'] == ['cat']


def test_a_reader_that_leaves_early_gets_no_traceback(tmp_path):
    voc = data_set(tmp_path)
    package = MODULE.split('.')[0] if PYTHON3 else 'datasets'
    env = dict(os.environ, PYTHONPATH=os.path.abspath(BUILD))
    for command in (['compare'] + arguments(voc, '--against', voc.detpath, '--intervals', '20'), arguments(voc)):
        process = subprocess.Popen([sys.executable, '-m', package] + command, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env, cwd=str(tmp_path))
        process.stdout.close()  # before the command writes a byte: its first write finds no reader
        err = process.stderr.read().decode()
        process.wait()
        assert 'Traceback' not in err and process.returncode == 128 + signal.SIGPIPE, err


def test_version_and_help(capsys):
    with pytest.raises(SystemExit):
        cli.parse_arguments(['--version'])
    out, err = capsys.readouterr()
    assert (out + err).strip() == 'detscore ' + cli.VERSION
    with pytest.raises(SystemExit):
        cli.parse_arguments(['--help'])
    text = ' '.join(capsys.readouterr()[0].split())
    assert 'image_id confidence xmin ymin xmax ymax' in text and cli.user_cache_root() in text


def test_default_cache_is_per_data_set_under_the_user_cache(capsys, tmp_path, monkeypatch):
    monkeypatch.setenv('XDG_CACHE_HOME', str(tmp_path / 'xdg'))
    root = str(tmp_path / 'voc')
    shutil.copytree(SAMPLE, root)
    code, out, err = run(capsys, '--voc', root, '--quiet')
    assert code == 0
    made = os.listdir(str(tmp_path / 'xdg' / 'detscore'))
    # (score's derived table beside them only once the cache is a few seconds old)
    assert len(made) == 1 and sorted(set(os.listdir(str(tmp_path / 'xdg' / 'detscore' / made[0]))) -
                                     {'annots.pkl.table'}) == ['annots.pkl', 'annots.pkl.identities']
    assert not os.path.exists(os.path.join(root, 'annotations_cache'))
    code, out, err = run(capsys, '--voc', root, '--no-cache', '--quiet')
    assert code == 0 and 'cache        none' in out


# ---- the case table ---------------------------------------------------------

def data_set(tmp_path):
    """dog and cat objects in a and b; bird only in c, which is not listed."""
    voc = VocSet(tmp_path, {'a': [('dog', (0, 0, 9, 9), 0), ('cat', (20, 20, 39, 39), 0)],
                            'b': [('dog', (50, 50, 79, 79), 0)], 'c': [('bird', (0, 0, 9, 9), 0)]},
                 listed=['a', 'b'])
    voc.detections('dog', ['a 0.9 0 0 9 9', 'b 0.8 50 50 79 79', 'b 0.1 0 0 5 5'])
    voc.detections('cat', ['a 0.7 20 20 39 39'])
    return voc


def arguments(voc, *extra):
    return ['--annotations', voc.annopath, '--imageset', voc.imageset, '--detections', voc.detpath,
            '--cachedir', voc.cachedir] + list(extra)


def missing_cat_file(voc):
    os.remove(voc.detpath.format('cat'))
    return arguments(voc)


def typos(voc):
    return arguments(voc, '--classes', 'dog,Cat, dog,unicorn')


def detections_without_objects(voc):
    voc.detections('bird', ['a 0.9 0 0 9 9'])
    return arguments(voc, '--classes', 'dog,bird', '--json', os.path.join(voc.root, 'out.json'), '--quiet')


def annotations_without_field(voc):
    return ['--annotations', os.path.join(voc.annotations, 'a.xml'), '--imageset', voc.imageset,
            '--detections', voc.detpath]


def normalised_boxes(voc):
    voc.detections('cat', ['a 0.7 0.1 0.1 0.3 0.3', 'b 0.5 0.2 0.2 0.9 0.8'])
    return arguments(voc)


def normalised_boxes_past_the_border(voc):
    # A real detector's normalised boxes: a few coordinates just above 1.
    voc.detections('cat', ['a 0.7 0.1 0.1 0.3 0.3', 'b 0.5 0.2 0.2 0.9 0.8', 'a 0.4 0.5 0.5 1.02 0.9',
                           'b 0.3 0.0 0.1 0.4 0.5', 'b 0.2 0.3 0.3 0.6 0.7'])
    return arguments(voc)


def misnamed_cat_file(voc):
    os.rename(voc.detpath.format('cat'), voc.detpath.format('Cat'))
    return arguments(voc)


def misnamed_cat_file_beside_other_classes(voc):
    os.rename(voc.detpath.format('cat'), voc.detpath.format('cap'))  # one letter off: another class's file
    return arguments(voc)


def header_line(voc):
    voc.detections('cat', ['image_id confidence xmin ymin xmax ymax', 'a 0.7 20 20 39 39'])
    return arguments(voc)


def image_list_with_a_bom(voc):
    with open(voc.imageset, 'rb') as f:
        data = f.read()
    with open(voc.imageset, 'wb') as f:
        f.write(b'\xef\xbb\xbf' + data)
    return arguments(voc)


def image_list_with_a_blank_line(voc):
    with open(voc.imageset, 'w') as f:
        f.write('a\n\nb\n')
    return arguments(voc)


def no_detection_files(voc):
    for c in ('cat', 'dog'):
        os.remove(voc.detpath.format(c))
    return arguments(voc)


def empty_cat_file(voc):
    voc.detections('cat', [])
    return arguments(voc)


def doubled_image_list(voc):
    voc.write(voc.imageset, 'a\nb\na\nb\n')
    return arguments(voc)


def doubled_detection_file(voc):
    with open(voc.detpath.format('dog')) as f:
        lines = f.read()
    voc.write(voc.detpath.format('dog'), lines + lines)
    return arguments(voc)


def unlisted_detection(voc, *extra):
    with open(voc.detpath.format('dog'), 'a') as f:
        f.write('c 0.3 0 0 9 9\n')
    return arguments(voc, *extra)


def width_height_boxes(voc):
    voc.detections('cat', ['a 0.7 20 20 19 19', 'b 0.5 50 50 30 30'])
    return arguments(voc)


def cache_is_a_file(voc):
    voc.write(voc.cachedir, 'x')
    return arguments(voc)


def cache_with_missing_parents(voc):
    return arguments(voc)[:-1] + [os.path.join(voc.root, 'x', 'y', 'z')]


def json_in_missing_folder(voc):
    return arguments(voc, '--json', os.path.join(voc.root, 'nowhere', 'out.json'))


def plot_in_unknown_format(voc):
    needs_matplotlib()
    return arguments(voc, '--plot', os.path.join(voc.root, 'pr.xyz'))


def missing_element(voc):
    voc.write(voc.annopath.format('b'), '<annotation><object><name>dog</name><pose>x</pose>'
              '<truncated>0</truncated><bndbox><xmin>1</xmin><ymin>1</ymin><xmax>5</xmax><ymax>5</ymax>'
              '</bndbox></object></annotation>')
    return arguments(voc)


def fractional_coordinate(voc, *extra):
    voc.write(voc.annopath.format('b'), annotation_xml([('dog', (50, 50, 79, 79), 0)]).replace(
        '<xmin>50</xmin>', '<xmin>50.5</xmin>'))
    return arguments(voc, *extra)


def one_bad_detection_file(voc):
    voc.detections('cat', ['a 0.7 20 20 39 39', 'a high 20 20 39 39'])
    return arguments(voc)


def trailing_blank_lines(voc):
    with open(voc.detpath.format('dog'), 'a') as f:
        f.write('\n  \n')
    with open(voc.imageset, 'a') as f:
        f.write('\n')
    return arguments(voc)


def per_class_image_list(voc):
    voc.write(os.path.join(voc.root, 'dog_test.txt'), 'a  1\nb -1\n')
    return arguments(voc)[:3] + [os.path.join(voc.root, 'dog_test.txt')] + arguments(voc)[4:]


def unreadable_image_list(voc):
    os.remove(voc.imageset)
    return arguments(voc)


# label, arguments, exit status, in stdout, in stderr (each a list of texts)
CASES = [
    ('all classes', arguments, 0, ['dog', 'cat', 'mean (2 classes)'], []),
    ('a class without a detection file', missing_cat_file, 3, ['0.0000  no detections', 'mean (2 classes)'],
     ['warning: no detection file for cat: scored as AP 0']),
    ('a misnamed detection file', misnamed_cat_file, 3, ['0.0000  no detections'],
     ['warning: no detection file for cat', 'for cat, these files have a similar name:', 'det_Cat.txt']),
    ('another class-like file is no hint', misnamed_cat_file_beside_other_classes, 3, ['0.0000  no detections'],
     ['warning: no detection file for cat']),
    ('a header line', header_line, 1, ['error'],
     ["det_cat.txt, line 1: 'image_id confidence xmin ymin xmax ymax' looks like a header line"]),
    ('an image list with a byte order mark', image_list_with_a_bom, 0, ['mean (2 classes)'], []),
    ('an image list with a blank line', image_list_with_a_blank_line, 1, [],
     ['set.txt, line 2: a blank line among the image ids']),
    ('no detection file at all', no_detection_files, 1, [], ['no detection file found: looked for', 'det_{}.txt']),
    ('an empty detection file', empty_cat_file, 3, ['0.0000  no detections'],
     ['cat: its detection file is empty: scored as AP 0']),
    ('class names with typos', typos, 3, ['no objects', 'mean (1 class)'],
     ["Cat: no objects in the listed images: left out of the mean; did you mean 'cat'?",
      "unicorn: no objects"]),
    ('detections without objects', detections_without_objects, 3, ['no objects', 'mean (1 class)'],
     ["bird: no objects"]),
    ('normalised boxes', normalised_boxes, 3, [], ['cat: every coordinate is at most 1: normalised boxes?']),
    ('normalised boxes past the border', normalised_boxes_past_the_border, 3, [],
     ['cat: 95% of the coordinates are at most 1 and none is above 2: normalised boxes?']),
    ('x, y, width, height', width_height_boxes, 3, [], ['cat: 100% of the boxes end before they start']),
    ('a detection of an unlisted image', unlisted_detection, 1, ['error'],
     ["the image 'c' is not in the image set (--skip-unlisted leaves out the detections of unlisted images)"]),
    ('a detection of an unlisted image, --skip-unlisted', lambda voc: unlisted_detection(voc, '--skip-unlisted'), 0,
     ['mean (2 classes)'], []),
    ('an image list that names every image twice', doubled_image_list, 3, ['mean (2 classes)'],
     ['the image list names 2 images more than once: their objects count once per listing']),
    ('a detection file appended twice', doubled_detection_file, 3, ['mean (2 classes)'],
     ['dog: 3 of its 6 detections repeat an earlier one exactly (a detection file appended twice?)']),
    ('a cache path that is a file', cache_is_a_file, 1, [], ['cannot write the cache folder', 'it is a file']),
    ('a cache folder with missing parents', cache_with_missing_parents, 0, ['mean (2 classes)'], []),
    ('--json in a missing folder', json_in_missing_folder, 1, [], ['cannot write --json', 'does not exist']),
    ('--plot in an unknown format', plot_in_unknown_format, 1, [], ['xyz is not an image format']),
    ('a missing element', missing_element, 1, [],
     ['b.xml: object 1 has no <difficult> (--tolerant takes files without <pose>, <truncated> or <difficult>)']),
    ('a fractional coordinate', fractional_coordinate, 1, [],
     ["b.xml: object 1 <xmin> is '50.5', not an integer (--tolerant takes fractional coordinates)"]),
    ('a fractional coordinate, --tolerant', lambda voc: fractional_coordinate(voc, '--tolerant'), 0,
     ['tolerant reading', 'mean (2 classes)'], []),
    ('one bad detection file', one_bad_detection_file, 1, ['cat', 'error', 'mean over 1 of 2 classes: 1 failed'],
     ['det_cat.txt, line 2:']),
    ('trailing blank lines', trailing_blank_lines, 0, ['mean (2 classes)'], []),
    ('a per-class image list', per_class_image_list, 1, [],
     ['dog_test.txt is a per-class list', 'give the list of the set itself, such as']),
    ('no image list', unreadable_image_list, 1, [], ['cannot read', 'set.txt']),
    ('an area range by name and by bounds', lambda voc: arguments(voc, '--areas', 'big=5000:inf,small'), 0,
     ['areas big small', 'mean (0 classes)'], []),
    ('an unknown area name', lambda voc: arguments(voc, '--areas', 'tiny'), 2, [], ["--areas: 'tiny' is not one of"]),
    ('bad area bounds', lambda voc: arguments(voc, '--areas', 'x=9:1'), 2, [], ['--areas: lo must be at most hi']),
    ('a cap that is not a count', lambda voc: arguments(voc, '--max-detections', 'ten'), 2, [],
     ["--max-detections: 'ten' is not a count"]),
    ('--summary with --iou', lambda voc: arguments(voc, '--summary', '--iou', '0.75'), 2, [],
     ['--summary scores IoU 0.5:0.95']),
    ('a background threshold past 1', lambda voc: arguments(voc, '--diagnose', '--background', '2'), 2, [],
     ['--background: an overlap']),
    ('no bootstrap sample', lambda voc: arguments(voc, '--intervals', '0'), 2, [], ['--intervals: at least 1']),
]


@pytest.mark.parametrize('label, make, status, in_out, in_err', CASES, ids=[c[0] for c in CASES])
def test_case(capsys, tmp_path, label, make, status, in_out, in_err):
    voc = data_set(tmp_path)
    code, out, err = run(capsys, *make(voc))
    assert code == status, err
    for text in in_out:
        assert text in out
    for text in in_err:
        assert text in err
    if status == 1 and not in_out:
        assert out == ''  # nothing was scored: the failure came first
    assert 'Warning' not in err and 'Traceback' not in err  # no host warnings or tracebacks
    if label == 'another class-like file is no hint':
        assert 'similar name' not in err


def test_detections_without_objects_give_strict_json(capsys, tmp_path):
    voc = data_set(tmp_path)
    code, out, err = run(capsys, *detections_without_objects(voc))
    assert code == 3 and "bird: no objects" in err  # --quiet keeps warnings
    data = strict_json(os.path.join(voc.root, 'out.json'))
    bird = [c for c in data['classes'] if c['class'] == 'bird'][0]
    assert bird['ap'] == [None] and bird['status'] == 'no objects'
    assert data['mean_over_classes'] == 1 and data['mean_ap'] == [1.0]


def test_one_bad_file_keeps_the_other_classes(capsys, tmp_path):
    voc = data_set(tmp_path)
    code, out, err = run(capsys, *one_bad_detection_file(voc))
    rows = table_rows(out)
    assert rows['cat'][-2:] == ['-', 'error'] and rows['dog'][-1] == '1.0000'
    assert out.splitlines()[-1].split()[-1] == '1.0000'  # the mean is dog's alone


@pytest.mark.skipif(hasattr(os, 'geteuid') and os.geteuid() == 0, reason='root writes anywhere')
def test_read_only_cache_folder(capsys, tmp_path):
    voc = data_set(tmp_path)
    os.makedirs(voc.cachedir)
    os.chmod(voc.cachedir, 0o555)
    try:
        code, out, err = run(capsys, *arguments(voc))
    finally:
        os.chmod(voc.cachedir, 0o755)
    assert code == 1 and 'cannot write the cache folder %s' % voc.cachedir in err
    run(capsys, *arguments(voc))  # the cache exists
    os.chmod(voc.cachedir, 0o555)
    try:
        code, out, err = run(capsys, *arguments(voc))
    finally:
        os.chmod(voc.cachedir, 0o755)
    assert code == 0 and 'mean (2 classes)' in out


class Terminal(object):
    def __init__(self):
        self.text = []

    def isatty(self):
        return True

    def write(self, text):
        self.text.append(text)

    def flush(self):
        pass


def test_progress_is_a_bar_on_a_terminal_and_nothing_elsewhere_unless_verbose():
    import io
    CacheProgress = cli.load_scoring().CacheProgress
    lines = 'Reading annotation for 1/200\nReading annotation for 101/200\nSaving cached annotations to x\n'
    for make, verbose, expected in (
            (Terminal, False, ['\rreading annotations [%s] 1/200' % (' ' * 30),
                               '\rreading annotations [%s] 101/200' % ('#' * 15 + ' ' * 15),
                               '\n', 'Saving cached annotations to x\n']),
            (io.StringIO if PYTHON3 else io.BytesIO, False, ''),
            (io.StringIO if PYTHON3 else io.BytesIO, True, lines)):
        stream = make()
        progress = cli.Progress(stream, verbose)
        for event in (CacheProgress(1, 200, None), CacheProgress(101, 200, None), CacheProgress(None, None, 'x')):
            progress(event)
        progress.end()
        assert (stream.text if make is Terminal else stream.getvalue()) == expected, (make, verbose)


def test_plot_without_matplotlib_fails_first(capsys, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, 'matplotlib', None)
    code, out, err = run(capsys, '--plot', str(tmp_path / 'pr.png'))
    assert code == 1 and out == '' and "pip install 'detscore[plot]'" in err


@pytest.mark.parametrize('extension, start', [('png', b'\x89PNG\r\n\x1a\n'), ('svg', b'<?xml'), ('pdf', b'%PDF')])
def test_plot_writes_the_overview_and_each_plot_in_the_format_named(capsys, tmp_path, extension, start):
    needs_matplotlib()
    target = str(tmp_path / ('pr.' + extension))
    code, out, err = run(capsys, '--plot', target, '--iou', '0.5:0.95', '--diagnose', '--ties', 'file')
    assert code == 0
    names = ['pr'] + ['pr-%s' % p for p in ('pr-curves', 'ap-iou', 'error-types', 'confusion', 'confidence',
                                            'reliability')]
    assert sorted(os.listdir(str(tmp_path))) == sorted('%s.%s' % (n, extension) for n in names)
    for name in names:
        with open(str(tmp_path / ('%s.%s' % (name, extension))), 'rb') as f:
            assert f.read(len(start)) == start
    assert 'wrote %s, ' % target in err


@pytest.mark.parametrize('argv, message', [
    (['--iou', '50'], "'50' is outside the accepted range 0 <= IoU < 1"),
    (['--iou', '1.5'], 'accepted range'), (['--iou', 'nan'], 'accepted range'),
    (['--iou', 'half'], 'is not a number'),
    (['--annotations', 'a.xml', '--imageset', 'x', '--detections', 'd_{}.txt'],
     "--annotations needs '{}' where the image id goes"),
    (['--voc', '.', '--detections', 'x'], "--detections needs '{}'"),
    (['--metric', 'best'], 'invalid choice'), (['--classes', ','], '--classes names no class'),
])
def test_usage_errors_exit_2(capsys, argv, message):
    code, out, err = run(capsys, *argv)
    assert code == 2 and message in err


def test_module_entry_and_an_unbuilt_clone(tmp_path):
    package = MODULE.split('.')[0] if PYTHON3 else 'datasets'
    env = dict(os.environ, PYTHONPATH=BUILD)
    out = subprocess.check_output([sys.executable, '-m', package, '--quiet'], cwd=ROOT, env=env)
    assert out.decode().splitlines()[-1].startswith('mean (5 classes)')
    clone = str(tmp_path / 'clone')
    shutil.copytree(os.path.join(ROOT, 'datasets'), os.path.join(clone, 'datasets'),
                    ignore=shutil.ignore_patterns('*.so', '__pycache__', '*.pyc'))
    p = subprocess.Popen([sys.executable, '-m', 'datasets'], cwd=clone, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=dict(os.environ, PYTHONPATH=clone))
    out, err = p.communicate()
    assert p.returncode == 1 and b'the native module is not built' in err and b'make build' in err
    assert b'Traceback' not in err


def test_a_change_made_by_tied_confidences_is_said_once(capsys, tmp_path):
    scoring = cli.load_scoring()
    voc = data_set(tmp_path)
    voc.detections('dog', ['a 0.9 0 0 9 9', 'b 0.8 0 0 5 5', 'b 0.8 50 50 79 79'])
    as_numpy = scoring.score(voc.annopath, voc.imageset, voc.detpath, progress=None)
    voc.detections('dog', ['a 0.9 0 0 9 9', 'b 0.8 50 50 79 79', 'b 0.8 0 0 5 5'])
    in_file_order = scoring.score(voc.annopath, voc.imageset, voc.detpath, progress=None, ties='file')
    assert as_numpy.tied == ['dog'] and cli.tie_warning(as_numpy, in_file_order)
    err = capsys.readouterr().err
    assert err.count('\n') == 1 and 'tied confidences (in dog)' in err and '--ties file' in err
    assert not cli.tie_warning(as_numpy, as_numpy)


def test_a_tie_change_below_the_precision_printed_is_no_warning(capsys, tmp_path):
    scoring = cli.load_scoring()
    voc = data_set(tmp_path)
    voc.detections('dog', ['a 0.9 0 0 9 9', 'b 0.8 0 0 5 5', 'b 0.8 50 50 79 79'])
    report = scoring.score(voc.annopath, voc.imageset, voc.detpath, progress=None)
    nudged = copy.copy(report)
    nudged.mean_ap = scoring.ByThreshold((t, v + 1.2e-7) for t, v in report.mean_ap.items())
    for verbose, said in ((False, ''), (True, 'changes by 1.2e-07 at most, below the precision printed')):
        assert not cli.tie_warning(report, nudged, verbose)
        err = capsys.readouterr().err
        assert (said in err if said else err == ''), err
