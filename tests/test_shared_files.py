"""Files under real conditions, through both paths: edited annotation
files, shared cache folders (modes, leftovers of killed writers, folder
races), planted caches that would crash the host's unpickler, pipes, huge
files, and Ctrl-C during a long call."""
import errno
import os
import re
import resource
import signal
import subprocess
import sys
import threading
import time

import pytest

try:
    from cStringIO import StringIO as MemoryText
except ImportError:
    from io import StringIO as MemoryText

from conftest import TRACEBACK_FILE, host_pickle, ds, native_counts, reference_path
from outcome import outcome
from lines import DETSCORE
from voc import VocSet, annotation_xml, fresh

CAT = [('cat', (0, 0, 9, 9), 0)]
DOG = [('dog', (0, 0, 9, 9), 0)]


# The data set of these tests: a cat in a, a dog in b, a dog detected in each.
CAT_AND_DOG = {'a': CAT, 'b': DOG}
DOG_LINES = ['a 0.9 0 0 9 9', 'b 0.8 0 0 9 9']


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def written_earlier(voc):
    """Dates the cache a minute back and the annotation files two, so that
    only a file written from now on is newer than the cache."""
    now = time.time()
    os.utime(voc.cachefile, (now - 60,) * 2)
    for name in os.listdir(voc.annotations):
        os.utime(os.path.join(voc.annotations, name), (now - 120,) * 2)


def test_an_edited_annotation_file_is_read_again(path, tmp_path, capsys):
    voc = fresh(tmp_path, CAT_AND_DOG, dog_lines=DOG_LINES)
    rec, _, _ = voc.score('dog')
    assert list(rec) == [0.0, 1.0]  # a holds a cat
    lines(capsys)
    edited = os.path.join(voc.annotations, 'a.xml')
    written_earlier(voc)
    voc.write(edited, annotation_xml(DOG))  # the user fixes the label
    rec, _, _ = voc.score('dog')
    assert list(rec) == [0.5, 1.0]
    assert lines(capsys) == ['Reading annotation for 1/1', 'Saving cached annotations to ' + voc.cachefile]
    voc.score('dog')
    assert lines(capsys) == []  # the saved cache is newer than every file


def test_an_edit_in_the_tick_of_the_cache_write_is_read_again(path, tmp_path, capsys):
    # The edit lands in the same timestamp tick as the cache's write: both
    # times are equal, and the file may have changed since its records.
    voc = fresh(tmp_path, CAT_AND_DOG, dog_lines=DOG_LINES)
    voc.score('dog')
    lines(capsys)
    edited = os.path.join(voc.annotations, 'a.xml')
    voc.write(edited, annotation_xml(DOG))
    tick = int(time.time()) - 60
    for name in [voc.cachefile] + [os.path.join(voc.annotations, n) for n in os.listdir(voc.annotations)]:
        os.utime(name, (tick, tick))
    rec, _, _ = voc.score('dog')
    assert list(rec) == [0.5, 1.0]
    assert lines(capsys) == ['Reading annotation for 1/2', 'Saving cached annotations to ' + voc.cachefile]
    voc.score('dog')
    assert lines(capsys) == []  # the saved cache is newer than every file


def edit_in_place(voc, folder):
    voc.write(os.path.join(folder, 'a.xml'), annotation_xml(DOG))


def touch_only(voc, folder):
    os.utime(os.path.join(folder, 'a.xml'), None)


def replace_by_rename(voc, folder):
    voc.write(os.path.join(folder, 'a.new'), annotation_xml(DOG))
    os.rename(os.path.join(folder, 'a.new'), os.path.join(folder, 'a.xml'))


def through_a_second_name(voc, folder):
    """The file has a second hard link outside the folder, and is edited
    through that."""
    with open(os.path.join(voc.root, 'a-elsewhere.xml'), 'r+b') as f:
        f.seek(0)
        f.write(annotation_xml(DOG).encode('ascii'))
        f.truncate()


def through_a_symlink(voc, folder):
    voc.write(os.path.join(voc.root, 'a-target.xml'), annotation_xml(DOG))


class FailingRename(object):
    """The module's os, except that rename fails: a save that cannot land."""
    def __init__(self):
        self.path = os.path

    def __getattr__(self, name):
        if name == 'rename':
            raise OSError(errno.EROFS, 'read-only')
        return getattr(os, name)


def in_a_forked_child(voc, folder):
    """The edit is made, then a forked child scores (and fails to save):
    the parent must still see the edit, whatever the child read."""
    edit_in_place(voc, folder)
    child = os.fork()
    if child == 0:
        try:
            sys.stdout = MemoryText()
            ds.os = FailingRename()
            voc.score('dog')
        finally:
            os._exit(0)
    os.waitpid(child, 0)


@pytest.mark.parametrize('edit', [edit_in_place, touch_only, replace_by_rename, through_a_second_name,
                                  through_a_symlink, in_a_forked_child])
def test_an_edit_after_unchanged_cached_calls_is_seen(path, tmp_path, capsys, edit):
    voc = fresh(tmp_path, CAT_AND_DOG, dog_lines=DOG_LINES)
    folder = voc.annotations
    if edit is through_a_second_name:
        os.link(os.path.join(folder, 'a.xml'), os.path.join(voc.root, 'a-elsewhere.xml'))
    if edit is through_a_symlink:
        os.rename(os.path.join(folder, 'a.xml'), os.path.join(voc.root, 'a-target.xml'))
        os.symlink(os.path.join(voc.root, 'a-target.xml'), os.path.join(folder, 'a.xml'))
    voc.score('dog')
    written_earlier(voc)
    if edit is through_a_symlink:
        os.utime(os.path.join(voc.root, 'a-target.xml'), (time.time() - 120,) * 2)
    before = native_counts()['freshness_watch']
    for _ in range(3):  # nothing changed: the same table, no line
        rec, _, _ = voc.score('dog')
        assert list(rec) == [0.0, 1.0]
    watched = native_counts()['freshness_watch'] - before
    # Where the kernel reports every change, the watch stood for the check.
    covered = path == 'native' and edit not in (through_a_second_name, through_a_symlink)
    assert watched == (2 if covered else 0)
    lines(capsys)
    edit(voc, folder)
    rec, _, _ = voc.score('dog')
    assert list(rec) == ([0.0, 1.0] if edit is touch_only else [0.5, 1.0])
    assert lines(capsys) == ['Reading annotation for 1/1', 'Saving cached annotations to ' + voc.cachefile]


def test_a_file_that_cannot_be_stated_keeps_its_cached_records(path, tmp_path, capsys):
    voc = fresh(tmp_path, CAT_AND_DOG, dog_lines=DOG_LINES)
    voc.score('dog')
    lines(capsys)
    os.remove(os.path.join(voc.annotations, 'a.xml'))
    rec, _, _ = voc.score('dog')
    assert list(rec) == [0.0, 1.0] and lines(capsys) == []


def test_edited_and_missing_names_are_read_in_list_order(path, tmp_path, capsys):
    voc = fresh(tmp_path, {'a': CAT, 'b': DOG, 'c': DOG}, dog_lines=DOG_LINES)
    voc.write(voc.imageset, 'a\nb\n')
    voc.score('dog')
    lines(capsys)
    voc.write(voc.imageset, 'c\na\nb\nc\n')  # c is new; b is edited
    written_earlier(voc)
    os.utime(os.path.join(voc.annotations, 'b.xml'), None)
    read = []
    real = ds.parse_rec
    ds.parse_rec = lambda p: read.append(os.path.basename(p)) or real(p)
    try:
        voc.score('dog')
    finally:
        ds.parse_rec = real
    assert read == ['c.xml', 'b.xml']
    assert lines(capsys)[0] == 'Reading annotation for 1/2'


def test_a_folder_made_by_another_process_meanwhile_is_success(path, tmp_path, monkeypatch):
    voc = fresh(tmp_path, CAT_AND_DOG, dog_lines=DOG_LINES)
    os.mkdir(voc.cachedir)
    monkeypatch.setattr(os.path, 'isdir', lambda p: False)  # as if made after the test
    rec, _, _ = voc.score('dog')
    assert list(rec) == [0.0, 1.0]


def test_a_file_where_the_folder_should_be_still_fails(path, tmp_path):
    voc = fresh(tmp_path, CAT_AND_DOG, dog_lines=DOG_LINES)
    voc.write(voc.cachedir, 'not a folder')
    with pytest.raises(OSError) as caught:
        voc.score('dog')
    assert caught.value.errno == errno.EEXIST


@pytest.fixture
def umask():
    def set_to(mask):
        os.umask(mask)
    previous = os.umask(0o22)
    yield set_to
    os.umask(previous)


def test_replacing_the_cache_keeps_its_mode(path, tmp_path, capsys, umask):
    voc = fresh(tmp_path, {'a': CAT, 'b': DOG, 'c': DOG}, dog_lines=DOG_LINES)
    voc.write(voc.imageset, 'a\nb\n')
    umask(0o27)
    voc.score('dog')
    assert os.stat(voc.cachefile).st_mode & 0o777 == 0o640  # what open() gives under the umask
    os.chmod(voc.cachefile, 0o666)
    umask(0o77)
    voc.write(voc.imageset, 'a\nb\nc\n')  # the cache is completed under another umask
    voc.score('dog')
    assert lines(capsys)[-1] == 'Saving cached annotations to ' + voc.cachefile
    assert os.stat(voc.cachefile).st_mode & 0o777 == 0o666


def dead_pid():
    child = subprocess.Popen([sys.executable, '-c', 'pass'])
    child.wait()
    return child.pid


def test_leftovers_of_dead_writers_on_this_machine_are_removed(path, tmp_path, capsys):
    voc = fresh(tmp_path, CAT_AND_DOG, dog_lines=DOG_LINES)
    os.mkdir(voc.cachedir)
    machine = os.uname()[1].replace('.', '_').replace('/', '_')
    gone, alive = dead_pid(), os.getppid()
    names = {
        'dead and old': '.annots.pkl.%s.%d.00000000000000aa.tmp' % (machine, gone),
        'dead and young': '.annots.pkl.%s.%d.00000000000000bb.tmp' % (machine, gone),
        'alive and old': '.annots.pkl.%s.%d.00000000000000cc.tmp' % (machine, alive),
        'other machine': '.annots.pkl.elsewhere_example.%d.00000000000000dd.tmp' % gone,
        'unknown machine': '.annots.pkl.%d.00000000000000ee.tmp' % gone,
    }
    for label, name in names.items():
        leftover = os.path.join(voc.cachedir, name)
        voc.write(leftover, '(dp0\nS')  # a partial pickle
        if label != 'dead and young':
            os.utime(leftover, (time.time() - 3600,) * 2)
    voc.score('dog')
    kept = sorted(os.listdir(voc.cachedir))
    expected = sorted(['annots.pkl'] + [n for label, n in names.items() if label != 'dead and old'])
    assert kept == expected


def deep_key_pickle(depth):
    """A dict whose key is a tuple nested `depth` levels: protocol 0."""
    return '(dp0\n' + '(' * depth + 'I1\n' + 't' * depth + '(lp1\ns.'


PLANTED = [
    ('key tuple 200,000 deep', deep_key_pickle(200000)),
    ('a list five levels deep', host_pickle.dumps({
        'a': [{'name': 'cat', 'pose': [[1]], 'truncated': 0, 'difficult': 0, 'bbox': [0, 0, 9, 9]}],
        'b': [{'name': 'dog', 'pose': 'Left', 'truncated': 0, 'difficult': 0, 'bbox': [0, 0, 9, 9]}]}, 0)),
    ('a list that holds itself', '(dp0\nS\'a\'\n(lp1\ng1\nas.'),
    ('a memo number far beyond its puts', re.sub(
        br"(S'Left'|VLeft)\np\d+\n", br"\1\np100000000\n", host_pickle.dumps({
            'a': [{'name': 'dog', 'pose': 'Left', 'truncated': 0, 'difficult': 0, 'bbox': [0, 0, 9, 9]}],
            'b': [{'name': 'dog', 'pose': 'Right', 'truncated': 0, 'difficult': 0, 'bbox': [0, 0, 9, 9]}]}, 0),
        count=1)),
]


@pytest.mark.parametrize('label, content', PLANTED, ids=[p[0] for p in PLANTED])
def test_caches_outside_the_shape_of_a_table_are_rebuilt(path, tmp_path, capsys, label, content):
    voc = fresh(tmp_path, CAT_AND_DOG, dog_lines=DOG_LINES)
    os.mkdir(voc.cachedir)
    voc.write(voc.cachefile, content)
    rec, _, _ = voc.score('dog')
    assert list(rec) == [0.0, 1.0]
    assert lines(capsys)[-1] == 'Saving cached annotations to ' + voc.cachefile
    with open(voc.cachefile, 'rb') as f:
        assert sorted(host_pickle.load(f)) == ['a', 'b']


def test_a_memo_put_right_after_a_mark_is_read_as_the_host_reads_it(tmp_path, capsys):
    # "(lp2\n" made "(p2\nl" in a genuine cache: 2.7's unpickler stores the
    # value below the mark, 3.x's raises "unexpected MARK found" and the
    # cache is rebuilt. Both paths must do what the host does.
    voc = fresh(str(tmp_path / 'genuine'), CAT_AND_DOG, dog_lines=DOG_LINES)
    voc.score('dog')
    lines(capsys)
    with open(voc.cachefile, 'rb') as f:
        genuine = f.read()
    mutants = [genuine[:m.start()] + b'(p' + m.group(2) + b'\n' + m.group(1) + genuine[m.end():]
               for m in re.finditer(br'\((l|d)p(\d+)\n', genuine)]
    assert len(mutants) > 4
    for k, mutant in enumerate(mutants):
        outcomes = []
        for path in ('native', 'reference'):
            voc = fresh(str(tmp_path / ('%d-%s' % (k, path))), CAT_AND_DOG, dog_lines=DOG_LINES)
            os.mkdir(voc.cachedir)
            voc.write(voc.cachefile, mutant)
            if path == 'native':
                outcomes.append(outcome(voc.score, 'dog'))
            else:
                with reference_path():
                    outcomes.append(outcome(voc.score, 'dog'))
            outcomes.append([line.replace(voc.root, '') for line in lines(capsys)])
        assert outcomes[:2] == outcomes[2:], mutant


def feed(fifo, text):
    def write():
        with open(fifo, 'w') as f:
            f.write(text)
    writer = threading.Thread(target=write)
    writer.start()
    return writer


def test_a_detection_file_that_is_a_pipe_is_read_once(path, tmp_path, alarm):
    alarm(20, AssertionError)  # a drained pipe would block the second reader
    voc = fresh(tmp_path, CAT_AND_DOG, dog_lines=DOG_LINES)
    voc.score('dog')  # the cache exists
    os.remove(voc.detpath.format('dog'))
    os.mkfifo(voc.detpath.format('dog'))
    writer = feed(voc.detpath.format('dog'), 'a 0.9 0 0 9 9\nb 0.8 0 nan 9 9\nb 0.7 0 0 9 9\n')
    rec, prec, ap = voc.score('dog')
    writer.join()
    assert list(rec) == [0.0, 0.0, 1.0] and list(prec) == [0.0, 0.0, 1 / 3.0]


def test_score_reads_an_image_list_that_is_a_pipe_once(tmp_path, alarm):
    if ds.__name__ == 'detscore':
        from detscore import scoring
    else:
        from datasets import scoring
    alarm(20, AssertionError)  # a second open of the drained pipe would wait for a writer
    voc = fresh(tmp_path, CAT_AND_DOG, dog_lines=DOG_LINES)
    _, _, ap = voc.score('dog')
    os.remove(voc.cachefile)
    pipe = os.path.join(voc.root, 'list.pipe')
    os.mkfifo(pipe)
    writer = feed(pipe, 'a\nb\n')
    report = scoring.score(voc.annopath, pipe, voc.detpath, classes=['dog'], cachedir=voc.cachedir, progress=None)
    writer.join()
    assert report.ap['dog'][0.5] == ap


@pytest.mark.parametrize('cached, document, expected', [
    (False, annotation_xml(DOG).replace('<pose>Unspecified</pose>', ''), "AttributeError: 'NoneType'"),
    (True, annotation_xml(DOG).replace('<pose>Unspecified</pose>', ''), "'NoneType'"),
    (True, '<!DOCTYPE annotation>' + annotation_xml(DOG), None),
], ids=['error without a cache', 'error with a cache', 'scored with a cache'])
def test_score_reads_an_annotation_file_that_is_a_pipe_once(tmp_path, cached, document, expected):
    # b.xml stands for a pipe that already holds its bytes and has no writer:
    # a second reading gets nothing, and would say the document is empty.
    from sample import scoring
    voc = fresh(tmp_path, CAT_AND_DOG, dog_lines=DOG_LINES)
    as_files = scoring.score(voc.annopath, voc.imageset, voc.detpath, classes=['dog'])
    read_end, write_end = os.pipe()
    os.write(write_end, document.encode('ascii'))
    os.close(write_end)
    try:
        os.remove(voc.annopath.format('b'))
        os.symlink('/dev/fd/%d' % read_end, voc.annopath.format('b'))
        cachedir = voc.cachedir if cached else None
        if expected is None:
            report = scoring.score(voc.annopath, voc.imageset, voc.detpath, classes=['dog'], cachedir=cachedir,
                                   progress=None)
            assert report.ap['dog'][0.5] == as_files.ap['dog'][0.5]
        else:
            with pytest.raises(Exception) as caught:
                scoring.score(voc.annopath, voc.imageset, voc.detpath, cachedir=cachedir, progress=None)
            assert expected in str(caught.value) and 'not a readable' not in str(caught.value)
    finally:
        os.close(read_end)


def test_parse_rec_of_a_pipe(path, tmp_path, alarm):
    alarm(20, AssertionError)
    fifo = str(tmp_path / 'a.xml')
    os.mkfifo(fifo)
    writer = feed(fifo, '<!DOCTYPE annotation>' + annotation_xml(DOG))
    records = ds.parse_rec(fifo)
    writer.join()
    assert [r['name'] for r in records] == ['dog']


@pytest.mark.parametrize('size', [200 << 20, 1 << 30], ids=['200 MiB', '1 GiB'])
def test_a_huge_file_is_refused_without_being_read_whole(path, tmp_path, size):
    huge = str(tmp_path / 'huge.xml')
    with open(huge, 'wb') as f:
        f.truncate(size)  # sparse: NUL bytes, nothing on disk
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(Exception) as caught:
        ds.parse_rec(huge)
    assert type(caught.value).__name__ == 'ParseError'
    grown_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak
    assert grown_kb < 100 * 1024


def test_external_entities_are_not_fetched(path, tmp_path):
    secret = str(tmp_path / 'secret.txt')
    VocSet.write(secret, 'top secret')
    document = ('<!DOCTYPE annotation [<!ENTITY s SYSTEM "file://%s">]>' % secret
                + annotation_xml([('&s;', (0, 0, 9, 9), 0)]))
    target = str(tmp_path / 'a.xml')
    VocSet.write(target, document)
    try:
        records = ds.parse_rec(target)
    except Exception as e:
        assert 'top secret' not in str(e)
    else:
        assert 'top secret' not in repr(records)


@pytest.fixture
def alarm():
    """alarm(seconds, error, ready) raises `error` in the main thread from the
    host's signal handling, once `ready()` is true when the timer fires; the
    timer is re-armed until then. Cancelled when the test ends."""
    def set_alarm(seconds, error, ready=lambda: True):
        def handler(signum, frame):
            if not ready():
                # A slow machine may handle the signal before the code under
                # test has begun.
                signal.setitimer(signal.ITIMER_REAL, seconds)
                return
            raise error()
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, seconds)
    previous = signal.getsignal(signal.SIGALRM)
    yield set_alarm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


class InterruptingOutput(object):
    """Standard output that sends this process SIGINT as the first line is
    written: the first progress line, once the loop over the files has begun."""

    def __init__(self):
        self.lines = []

    def write(self, text):
        if not self.lines:
            os.kill(os.getpid(), signal.SIGINT)
        self.lines.append(text)

    def flush(self):
        pass


def test_ctrl_c_stops_a_long_call(path, tmp_path, monkeypatch):
    images = dict(('%05d' % k, DOG) for k in range(4000))
    voc = VocSet(tmp_path, images)
    voc.detections('dog', [])
    caller = sys._getframe()

    def handler(signum, frame):
        # The host runs this at its next check for signals. Where that is the
        # module's own check (no Python frame between the module and its
        # caller), Ctrl-C stops the call. Inside Python code (the write above)
        # the signal is delivered again shortly: each delivery lands wherever
        # the call is, and the loop over 4,000 files runs natively but for
        # its progress lines, so one lands in the module's check: between two
        # files or at a progress line, whichever comes first on this machine.
        # Either is inside the loop, long before its end, so the outcome waits
        # on the progress line, not on when a timer fires.
        if frame is not caller:
            signal.setitimer(signal.ITIMER_REAL, 0.0001)
            return
        raise KeyboardInterrupt()
    previous = signal.signal(signal.SIGINT, handler), signal.signal(signal.SIGALRM, handler)
    try:
        monkeypatch.setattr(sys, 'stdout', InterruptingOutput())
        with pytest.raises(KeyboardInterrupt) as caught:
            ds.detscore(voc.detpath, voc.annopath, voc.imageset, 'dog', voc.cachedir)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGINT, previous[0])
        signal.signal(signal.SIGALRM, previous[1])
    entries = [(str(e.path), e.lineno + 1) for e in caught.traceback]
    inside_the_loop = set((TRACEBACK_FILE, DETSCORE[k]) for k in ('build read', 'build progress'))
    assert inside_the_loop & set(entries), entries
    assert not os.path.exists(voc.cachefile)  # stopped while reading the annotation files


def crowded_image():
    """One image with 1,500 dogs and 30,000 detections of them: a native pass
    that takes a good part of a second on one thread, in little memory."""
    import numpy as np
    from sample import scoring
    rng = np.random.RandomState(0)

    def boxes(n):
        corner = rng.randint(0, 1000, (n, 2))
        return np.hstack([corner, corner + rng.randint(5, 60, (n, 2))]).astype(float)
    records = {'a': [{'name': 'dog', 'difficult': 0, 'bbox': list(b)} for b in boxes(1500)]}
    detections = {'dog': (['a'] * 30000, rng.rand(30000), boxes(30000))}
    return scoring, records, detections


@pytest.mark.parametrize('threads', [1, 3])
@pytest.mark.parametrize('native_pass', ['score', 'bootstrap', 'read_annotation_files'])
def test_ctrl_c_stops_the_scoring_passes(native_pass, threads, tmp_path):
    scoring, records, detections = crowded_image()
    report = scoring.score(records, ['a'], detections, progress=None) if native_pass == 'bootstrap' else None
    voc = None
    if native_pass == 'read_annotation_files':  # many files, read without a cache
        voc = VocSet(tmp_path, dict(('%05d' % k, DOG * 60) for k in range(4000)))  # long enough to stop
        voc.detections('dog', [])
    calls = {'score': lambda: scoring.score(records, ['a'], detections, threads=threads, progress=None),
             'bootstrap': lambda: report.interval(samples=10000, threads=threads),
             'read_annotation_files': lambda: scoring.score(voc.annopath, voc.imageset, voc.detpath, threads=threads,
                                                            progress=None)}
    native = getattr(scoring.native._native, native_pass)
    calling = []  # the profiler's events: the frame that calls the native pass, then None as it ends

    def profiler(frame, event, arg):
        if arg is native:
            calling.append(frame if event == 'c_call' else None)
            if event == 'c_call':
                # From the call on, a signal every 0.1 ms: one is pending at
                # each of the pass's checks (at its first item, then every
                # 50 ms), not only when a timer happens to fire in the pass.
                signal.setitimer(signal.ITIMER_REAL, 0.000001, 0.0001)

    def handler(signum, frame):
        # Ctrl-C is taken only where the host runs this with the native
        # pass's caller as the innermost frame while the pass runs: only the
        # pass's own check can do that (not the profiler, whose frame it
        # would be). Elsewhere it is let go: the next one comes shortly.
        if not (calling and calling[-1] is frame):
            return
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise KeyboardInterrupt()
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        sys.setprofile(profiler)
        with pytest.raises(KeyboardInterrupt):
            calls[native_pass]()
    finally:
        sys.setprofile(None)
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert len(calling) == 2 and calling[1] is None
    # Nothing was left half done: the same call runs to its end.
    assert calls[native_pass]() is not None
