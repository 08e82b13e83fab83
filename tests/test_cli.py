"""The detscore command: the table, --json, --plot and the errors."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD, MODULE, PYTHON3, ROOT, ds
from datasets import cli
from voc import VocSet

SAMPLE = cli.SAMPLE_ROOT


def run(capsys, *argv):
    code = cli.main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


def table_rows(out):
    rows = {}
    for line in out.splitlines()[2:-2]:
        fields = line.split()
        rows[fields[0]] = fields[1:]
    return rows


def test_sample_table_matches_direct_calls(capsys, tmp_path):
    code, out, err = run(capsys)
    assert code == 0
    rows = table_rows(out)
    assert sorted(rows) == ['bicycle', 'car', 'cat', 'dog', 'person']
    cache = str(tmp_path / 'cache')
    det = os.path.join(SAMPLE, 'results', 'comp4_det_test_{}.txt')
    anno = os.path.join(SAMPLE, 'Annotations', '{}.xml')
    imageset = os.path.join(SAMPLE, 'ImageSets', 'Main', 'test.txt')
    aps = []
    for classname, fields in rows.items():
        rec, prec, ap = ds.detscore(det, anno, imageset, classname, cache)
        assert fields[0] == '%.4f' % ap
        assert int(fields[2]) == len(rec)
        aps.append(ap)
    assert out.splitlines()[-1].split()[-1] == '%.4f' % (sum(aps) / len(aps))
    assert 'scoring cat' in err and 'Reading annotation for 1/40' in err
    assert 'Reading annotation' not in out


def copy_sample(tmp_path):
    root = str(tmp_path / 'voc')
    shutil.copytree(SAMPLE, root)
    return root


def test_voc_layout_json_and_quiet(capsys, tmp_path):
    root = copy_sample(tmp_path)
    target = str(tmp_path / 'out.json')
    code, out, err = run(capsys, '--voc', root, '--classes', 'dog,horse', '--metric', '11point',
                         '--iou', '0.6', '--json', target, '--quiet')
    assert code == 0 and err == ''
    rows = table_rows(out)
    assert rows['horse'][-2:] == ['no', 'detections'] and rows['horse'][0] == '0.0000'
    with open(target) as f:
        report = json.load(f)
    assert [c['class'] for c in report['classes']] == ['dog', 'horse']
    rec, prec, ap = ds.detscore(os.path.join(root, 'results', 'comp4_det_test_{}.txt'),
                                os.path.join(root, 'Annotations', '{}.xml'),
                                os.path.join(root, 'ImageSets', 'Main', 'test.txt'), 'dog',
                                str(tmp_path / 'c2'), 0.6, True)
    dog = report['classes'][0]
    assert dog['ap'] == ap and dog['detections'] == len(rec)
    assert dog['true_positives'] == int(round(rec[-1] * dog['npos']))
    assert report['settings']['metric'] == '11point' and report['settings']['iou'] == 0.6
    assert report['mean_ap'] == ap / 2
    assert os.path.isfile(os.path.join(root, 'annotations_cache', 'annots.pkl'))


def test_plot_writes_a_png(capsys, tmp_path):
    pytest.importorskip('matplotlib')
    target = str(tmp_path / 'pr.png')
    code, out, err = run(capsys, '--plot', target, '--quiet')
    assert code == 0
    with open(target, 'rb') as f:
        assert f.read(8) == b'\x89PNG\r\n\x1a\n'


def test_plot_without_matplotlib_says_how_to_get_it(capsys, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, 'matplotlib', None)
    code, out, err = run(capsys, '--plot', str(tmp_path / 'pr.png'), '--quiet')
    assert code == 1 and 'matplotlib' in err and 'make demo' in err


def small(tmp_path, lines, **kw):
    voc = VocSet(tmp_path, {'a': [('dog', (0, 0, 9, 9), 0)], 'b': []}, **kw)
    voc.detections('dog', lines)
    return ['--annotations', voc.annopath, '--imageset', voc.imageset,
            '--detections', voc.detpath, '--cachedir', voc.cachedir, '--classes', 'dog'], voc


@pytest.mark.parametrize('lines, expected', [
    (['a 0.9 0 0 9 9', 'b 0.5 x 0 9 9'], "det_dog.txt:2: cannot read detection line 'b 0.5 x 0 9 9': not a number: 'x'"),
    (['a 0.9 0 0 9 9', ''], "det_dog.txt:2: cannot read detection line '': expected 6 fields"),
    (['a\t0.9\t0\t0\t9\t9'], "det_dog.txt:1: cannot read detection line 'a\\t0.9\\t0\\t0\\t9\\t9': expected 6"),
    (['a 0.9 0 0 9 9', 'a 0.9 0 0 9 9 1'], "det_dog.txt:2: cannot read detection line 'a 0.9 0 0 9 9 1': has 7 fields"),
    (['a 0.9 0 0 9 9', 'zz 0.5 0 0 9 9'], "det_dog.txt:2: cannot read detection line 'zz 0.5 0 0 9 9': image 'zz' is not in the image set"),
])
def test_bad_detection_lines_name_file_and_line(capsys, tmp_path, lines, expected):
    argv, voc = small(tmp_path, lines)
    code, out, err = run(capsys, *argv)
    assert code == 1 and out == ''
    assert expected in err and voc.root in err


def test_bad_annotation_names_file_and_line(capsys, tmp_path):
    argv, voc = small(tmp_path, ['a 0.9 0 0 9 9'])
    bad = os.path.join(voc.annotations, 'b.xml')
    voc.write(bad, '<annotation>\n<object>\n</annotation>\n')
    code, out, err = run(capsys, *argv)
    assert code == 1
    assert bad + ':3: not well-formed XML' in err


def test_annotation_with_missing_element_names_the_file(capsys, tmp_path):
    argv, voc = small(tmp_path, ['a 0.9 0 0 9 9'])
    bad = os.path.join(voc.annotations, 'b.xml')
    voc.write(bad, '<annotation><object><name>dog</name></object></annotation>')
    code, out, err = run(capsys, *argv)
    assert code == 1 and bad + ': not a readable annotation: AttributeError' in err


def test_missing_files_are_named(capsys, tmp_path):
    argv, voc = small(tmp_path, ['a 0.9 0 0 9 9'])
    os.remove(voc.imageset)
    code, out, err = run(capsys, *argv)
    assert code == 1 and 'cannot read %s: No such file or directory' % voc.imageset in err
    argv, voc = small(tmp_path / 'two', ['a 0.9 0 0 9 9'])
    os.remove(os.path.join(voc.annotations, 'a.xml'))
    code, out, err = run(capsys, *argv)
    assert code == 1 and 'cannot read %s' % os.path.join(voc.annotations, 'a.xml') in err


@pytest.mark.parametrize('argv', [['--metric', 'best'], ['--iou', 'half'],
                                  ['--annotations', 'a/{}.xml'], ['--voc', '.', '--detections', 'x']])
def test_usage_errors_exit_2(capsys, argv):
    with pytest.raises(SystemExit) as e:
        cli.main(argv)
    assert e.value.code == 2


def test_module_entry_and_installed_layout():
    package = MODULE.split('.')[0] if PYTHON3 else 'datasets'
    env = dict(os.environ, PYTHONPATH=BUILD)
    out = subprocess.check_output([sys.executable, '-m', package, '--quiet'], cwd=ROOT, env=env)
    assert out.decode().splitlines()[-1].startswith('mean AP')
