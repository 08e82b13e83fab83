"""The report page: one self-contained HTML file, opened in a real browser
(headless Chromium) from a file:// path with the network off."""
from __future__ import division

import collections
import os
import re
import struct
import subprocess
import threading
import zlib

import pytest

from datasets import cli
from sample import page, scoring
from voc import VocSet

try:
    from html.parser import HTMLParser
except ImportError:  # 2.7
    from HTMLParser import HTMLParser

SAMPLE = cli.SAMPLE_ROOT


def chromium():
    for name in ('chromium', 'chromium-browser'):
        for folder in os.environ.get('PATH', '').split(os.pathsep):
            path = os.path.join(folder, name)
            if os.access(path, os.X_OK):
                return path
    return None


BROWSER = chromium()
needs_browser = pytest.mark.skipif(
    BROWSER is None, reason='no Chromium on PATH: scripts/install-system-deps browser installs it (Debian: chromium)')


BROWSER_SECONDS = 120


def open_in_browser(path, *extra):
    """Chromium's output for the page at `path`, with no network: the
    standard output (--dump-dom: the DOM once its scripts ran) and the
    console lines it logged."""
    command = [BROWSER, '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
               '--host-resolver-rules=MAP * ~NOTFOUND', '--proxy-server=127.0.0.1:9', '--enable-logging=stderr',
               '--v=0', '--user-data-dir=%s' % os.path.join(os.path.dirname(path), 'profile')] + list(extra)
    # The browser gets none of the sanitizers' preloading (the suite may run
    # under it): a browser not built for it hangs there.
    env = dict((k, v) for k, v in os.environ.items() if k != 'LD_PRELOAD' and not k.startswith('ASAN_'))
    done = subprocess.Popen(command + ['file://' + path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    # A browser that hangs fails the test instead of the suite: killed after
    # BROWSER_SECONDS, far beyond its few seconds.
    watchdog = threading.Timer(BROWSER_SECONDS, done.kill)
    watchdog.start()
    try:
        out, err = done.communicate()
    finally:
        watchdog.cancel()
    assert done.returncode == 0, 'the browser failed (%s): %s' % (done.returncode, err.decode('utf-8', 'replace')[-2000:])
    console = [line for line in err.decode('utf-8', 'replace').splitlines() if ':CONSOLE' in line]
    return out.decode('utf-8'), console


class Sections(HTMLParser):
    """Each section's text, and the per-class table's data-values by row."""

    def __init__(self):
        HTMLParser.__init__(self)
        self.text, self.rows, self._section, self._in_classes = collections.OrderedDict(), [], None, False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == 'section':
            self._section = attrs['id']
            self.text[self._section] = ''
        elif tag == 'table' and 'classes' in attrs.get('class', ''):
            self._in_classes = True
        elif tag == 'tr' and self._in_classes:
            self.rows.append([])
        elif tag == 'td' and self._in_classes:
            self.rows[-1].append(attrs.get('data-value'))

    def handle_endtag(self, tag):
        if tag == 'table':
            self._in_classes = False
        elif tag == 'section':
            self._section = None

    def handle_data(self, data):
        if self._section is not None:
            self.text[self._section] += data

    # 2.7's parser hands references over apart from the text.
    def handle_entityref(self, name):
        self.handle_data({'lt': '<', 'gt': '>', 'amp': '&', 'quot': '"'}[name])

    def handle_charref(self, name):
        self.handle_data(chr(int(name)))


def parsed(text):
    sections = Sections()
    sections.feed(text)
    return sections


def png_is_blank(data):
    """Whether a PNG holds one colour: its rows, once unfiltered enough to
    tell (a constant image filters to a handful of byte values), vary little."""
    assert data[:8] == b'\x89PNG\r\n\x1a\n'
    at, chunks = 8, []
    while at < len(data):
        size, kind = struct.unpack('>I4s', data[at:at + 8])
        if kind == b'IDAT':
            chunks.append(data[at + 8:at + 8 + size])
        at += 12 + size
    raw = zlib.decompress(b''.join(chunks))
    return len(set(bytearray(raw))) < 16


@pytest.fixture(scope='module')
def sample_report():
    voc = SAMPLE
    report = scoring.score(os.path.join(voc, 'Annotations', '{}.xml'),
                           os.path.join(voc, 'ImageSets', 'Main', 'test.txt'),
                           os.path.join(voc, 'results', 'comp4_det_test_{}.txt'), iou='0.5:0.95', diagnose=True,
                           progress=None)
    return report, report.interval(samples=50)


@needs_browser
def test_the_page_opens_in_a_browser_whole_and_without_the_network(sample_report, tmp_path):
    report, interval = sample_report
    path = str(tmp_path / 'report.html')
    report.to_html(path, sources=[('annotations', 'sample')], interval=interval)
    with open(path, 'rb') as f:
        text = f.read().decode('utf-8')
    # Nothing to fetch: no address but the SVG namespace, no external source or style.
    assert re.findall(r'(?:src|href)\s*=\s*"(?!#|data:)', text) == []
    assert set(re.findall(r'https?://[^"\s]+', text)) == set(['http://www.w3.org/2000/svg'])
    dom, console = open_in_browser(path, '--dump-dom')
    assert console == []
    found = parsed(dom)
    assert [key for key, _ in page.SECTIONS] == list(found.text)
    assert all(found.text[key].strip() for key in found.text), found.text
    # The table's figures are the report's, to the bit.
    rows = [r for r in found.rows if r]
    assert [r[0] for r in rows] == report.classes
    for row, c in zip(rows, report.classes):
        assert int(row[1]) == report.objects[c] and int(row[2]) == report.detections[c]
        assert [float(v) for v in row[3:3 + len(report.thresholds)]] == [report.ap[c][t] for t in report.thresholds]
        assert float(row[-2]) == report.operating_point(c).best.f1
    assert 'mAP over the thresholds' in found.text['headline'] and '[' in found.text['headline']
    shot = str(tmp_path / 'shot.png')
    open_in_browser(path, '--screenshot=%s' % shot, '--window-size=1200,3000')
    with open(shot, 'rb') as f:
        assert not png_is_blank(f.read())


@needs_browser
def test_a_click_on_a_column_head_sorts_the_table(sample_report, tmp_path):
    report, _ = sample_report
    path = str(tmp_path / 'report.html')
    report.to_html(path)
    with open(path, 'rb') as f:
        text = f.read().decode('utf-8')
    clicks = "<script>document.querySelectorAll('table.sortable thead th')[1].click();</script></body>"
    with open(path, 'wb') as f:
        f.write(text.replace('</body>', clicks).encode('utf-8'))
    dom, console = open_in_browser(path, '--dump-dom')
    assert console == []
    rows = [r for r in parsed(dom).rows if r]
    assert [int(r[1]) for r in rows] == sorted(report.objects[c] for c in report.classes)


def test_the_warnings_and_the_sections_not_scored_say_so(tmp_path):
    # A class named with markup, and one without a detection file: the name
    # is text on the page, and the missing file is a warning at its top.
    name = 'a<b>&"c\''
    in_xml = 'a&lt;b&gt;&amp;&quot;c&apos;'
    voc = VocSet(tmp_path, {'i1': [(in_xml, (0, 0, 9, 9), 0), ('dog', (0, 0, 9, 9), 0)]})
    voc.detections(name, ['i1 0.9 0 0 9 9'])
    report = scoring.score(voc.annopath, voc.imageset, voc.detpath, classes=[name, 'dog'], progress=None,
                           missing_detections='empty')
    text = page.html_page(report)
    assert name not in text and 'a&lt;b&gt;&amp;&quot;c&#39;' in text
    found = parsed(text)
    assert 'no detection file for dog' in found.text['warnings']
    assert 'diagnose=True' in found.text['error-types'] and 'Not scored' in found.text['summary']
    assert 'cost' in found.text['images']  # one image: removing it leaves no AP
    given = page.html_page(report, warnings=['said <by> the caller'])
    assert '<by>' not in given and 'said <by> the caller' in parsed(given).text['warnings']


def test_the_command_writes_the_page_with_what_it_warned(tmp_path, capsys, monkeypatch):
    # cat has no detection file (the report knows it), and dog's tied
    # confidences are looked at by the command only: whether their order
    # changes a figure depends on the machine's sort, so that doubt is
    # stood in for.
    def tie_warning(report, stable, verbose=False):
        cli.warn('tied confidences (in dog): a doubt only the command has')
        return True
    monkeypatch.setattr(cli, 'tie_warning', tie_warning)
    out = str(tmp_path / 'page.html')
    voc = VocSet(tmp_path, {'a': [('dog', (0, 0, 9, 9), 0), ('cat', (20, 20, 39, 39), 0)],
                            'b': [('dog', (50, 50, 79, 79), 0)]})
    voc.detections('dog', ['a 0.9 0 0 9 9', 'b 0.8 50 50 79 79', 'b 0.8 0 0 5 5'])
    status = cli.main(['report', '-o', out, '--annotations', voc.annopath, '--imageset', voc.imageset,
                       '--detections', voc.detpath, '--classes', 'dog,cat', '--no-cache'])
    said = capsys.readouterr().err
    assert status == cli.DOUBTFUL and 'no detection file for cat' in said
    with open(out, 'rb') as f:
        found = parsed(f.read().decode('utf-8'))
    assert voc.detpath in found.text['settings']
    for warning in ('no detection file for cat', 'tied confidences (in dog)'):
        assert (warning in said) == (warning in found.text['warnings']), warning
    # A page that cannot be written is an error before any scoring, and leaves nothing.
    missing = str(tmp_path / 'no' / 'page.html')
    assert cli.main(['--html', missing, '--annotations', voc.annopath, '--imageset', voc.imageset,
                     '--detections', voc.detpath, '--no-cache']) == 1
    assert 'cannot write --html' in capsys.readouterr().err


@needs_browser
def test_the_page_of_a_comparison(tmp_path, capsys):
    # B is A with its most confident detection of each class dropped.
    other = tmp_path / 'other'
    other.mkdir()
    detections = os.path.join(SAMPLE, 'results', 'comp4_det_test_{}.txt')
    for c in ('bicycle', 'car', 'cat', 'dog', 'person'):
        with open(detections.format(c)) as f:
            lines = sorted(f.read().splitlines(), key=lambda line: -float(line.split()[1]))
        with open(str(other / ('%s.txt' % c)), 'w') as f:
            f.write('\n'.join(lines[1:]) + '\n')
    out = str(tmp_path / 'compare.html')
    assert cli.main(['compare', '--against', str(other / '{}.txt'), '--html', out, '--intervals', '50',
                     '--quiet']) in (0, 3)
    capsys.readouterr()
    dom, console = open_in_browser(out, '--dump-dom')
    assert console == []
    found = parsed(dom)
    assert [key for key, _ in page.COMPARISON_SECTIONS] == list(found.text)
    assert all(found.text[key].strip() for key in found.text)
    a = scoring.score(os.path.join(SAMPLE, 'Annotations', '{}.xml'), os.path.join(SAMPLE, 'ImageSets', 'Main',
                                                                                 'test.txt'),
                      detections, progress=None)
    b = scoring.score(os.path.join(SAMPLE, 'Annotations', '{}.xml'), os.path.join(SAMPLE, 'ImageSets', 'Main',
                                                                                 'test.txt'),
                      str(other / '{}.txt'), progress=None)
    rows = [r for r in found.rows if r]
    assert [r[0] for r in rows] == a.classes
    for row, c in zip(rows, a.classes):
        assert [float(row[1]), float(row[2]), float(row[3])] == [a.ap[c][0.5], b.ap[c][0.5],
                                                                 a.ap[c][0.5] - b.ap[c][0.5]]


def png_of(width, height):
    """A PNG of one grey, of the size given."""
    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body) & 0xffffffff)
    rows = b''.join(b'\x00' + b'\x80' * width for _ in range(height))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 0, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))


def test_the_annotations_to_check_are_drawn_over_their_images_where_the_files_are(tmp_path):
    from test_analyses import SUSPECT_DETECTIONS, SUSPECT_RECORDS
    assert page.image_size(png_of(300, 200)) == (300, 200)
    jpeg = (b'\xff\xd8' + b'\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00' +
            b'\xff\xc0\x00\x11\x08' + struct.pack('>HH', 375, 500) + b'\x03' + b'\x00' * 9)
    assert page.image_size(jpeg) == (500, 375) and page.image_size(b'GIF89a') is None
    report = scoring.score(SUSPECT_RECORDS, ['a', 'b', 'c', 'd'], SUSPECT_DETECTIONS, ties='file', progress=None)
    folder = tmp_path / 'JPEGImages'
    folder.mkdir()
    with open(str(folder / 'a.png'), 'wb') as f:  # c has no file: its drawing is over its boxes
        f.write(png_of(400, 300))
    text = page.html_page(report, images=str(folder / '{}.png'))
    drawings = re.findall(r'<figure class="suspect">(.*?)</figure>', text)
    over = dict((re.search(r'</svg><figcaption>[^:]+: (\w+)', d).group(1), '<image href="data:image/png' in d)
                for d in drawings)
    assert over == {'a': True, 'b': False, 'c': False}
    assert 'data:image' not in page.html_page(report)
    # Under the COCO protocol boxes are (x, y, width, height) from pixel 0: image 5's duplicate pair,
    # 100 x 100 and 100 x 95, drawn 150 px wide: the second 142.5 px high (not 96 of 101 pixels).
    from test_analyses import coco_suspect_files
    gt, dt = coco_suspect_files()
    drawings = re.findall(r'<figure class="suspect">(.*?)</figure>', page.html_page(scoring.score(coco=gt, results=dt)))
    pair = [d for d in drawings if 'duplicate annotation: 5' in d]
    assert len(drawings) == 4 and 'width="150.0" height="142.5" fill="none"' in pair[0]
