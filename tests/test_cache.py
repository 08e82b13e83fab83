"""Image list and annotation cache: progress lines, the cache file, and the
mended faults (atomic write, safe load, unloadable and stale caches)."""
import os
import sys

import pytest

from conftest import Planted, PICKLE, PYTHON3, BUILD, IMPORT_MODULE, host_pickle, ds
from voc import VocSet, fresh

DOG = [('dog', (1, 1, 10, 10), 0)]


def reading(k, n):
    return 'Reading annotation for %d/%d' % (k, n)


def saving(voc):
    return 'Saving cached annotations to ' + voc.cachefile


def leftovers(voc):
    return sorted(f for f in os.listdir(voc.cachedir) if f != 'annots.pkl')


@pytest.mark.parametrize('count, positions', [
    (0, []), (1, [1]), (100, [1]), (101, [1, 101]), (250, [1, 101, 201])])
def test_progress_lines(path, tmp_path, capsys, count, positions):
    voc = fresh(tmp_path, ['%04d' % i for i in range(count)])
    voc.score('dog')
    out = capsys.readouterr().out.splitlines()
    assert out == [reading(p, count) for p in positions] + [saving(voc)]
    with open(voc.cachefile, 'rb') as f:
        assert sorted(host_pickle.load(f)) == ['%04d' % i for i in range(count)]
    assert leftovers(voc) == []


def test_progress_follows_each_read(path, tmp_path, capsys, module):
    voc = fresh(tmp_path, ['a', 'b'])
    real = ds.parse_rec
    events = []

    def spy(path):
        events.append(('read', capsys.readouterr().out))
        return real(path)
    module.parse_rec = spy
    voc.score('dog')
    assert events == [('read', ''), ('read', reading(1, 2) + '\n')]


def test_cache_bytes_are_protocol_0_dump(path, tmp_path):
    voc = fresh(tmp_path, ['a', 'b'])
    voc.score('dog')
    recs = dict((n, ds.parse_rec(voc.annopath.format(n))) for n in ['a', 'b'])
    with open(voc.cachefile, 'rb') as f:
        assert f.read() == host_pickle.dumps(recs, 0)


def test_missing_cachedir_is_made_and_missing_parent_fails_first(path, tmp_path):
    voc = fresh(tmp_path, ['a'])
    voc.score('dog')
    assert os.path.isdir(voc.cachedir)
    os.remove(voc.imageset)  # a deeper failure must not be reached first
    with pytest.raises(OSError):
        ds.detscore(voc.detpath, voc.annopath, voc.imageset, 'dog',
                    os.path.join(voc.root, 'no', 'such'))


def test_image_list_names(path, tmp_path, capsys):
    voc = fresh(tmp_path, ['a', 'b c', ''])
    voc.write(voc.imageset, 'a\r\n  b c \r\na\n\n')
    read = []
    real = ds.parse_rec

    def spy(path):
        read.append(os.path.basename(path))
        return real(path)
    ds.parse_rec = spy
    try:
        voc.score('dog')
    finally:
        ds.parse_rec = real
    assert read == ['a.xml', 'b c.xml', 'a.xml', '.xml']
    assert capsys.readouterr().out.splitlines()[0] == reading(1, 4)
    with open(voc.cachefile, 'rb') as f:
        assert sorted(host_pickle.load(f)) == ['', 'a', 'b c']


def test_second_call_prints_nothing_and_reads_no_annotation(path, tmp_path, capsys, module):
    voc = fresh(tmp_path, ['a', 'b'])
    first = voc.score('dog')
    capsys.readouterr()
    module.parse_rec = None  # would fail if called
    second = voc.score('dog')
    assert capsys.readouterr().out == ''
    assert repr(first) == repr(second)


def test_soft_space_none_and_lost_stdout(path, tmp_path, capsys):
    voc = fresh(tmp_path, ['a'])
    if PYTHON3:  # print() writes nothing to a None stdout
        saved, sys.stdout = sys.stdout, None
        try:
            voc.score('dog')
        finally:
            sys.stdout = saved
    else:  # the print statement honours and clears the soft space
        sys.stdout.write('x')
        sys.stdout.softspace = 1
        voc.score('dog')
        assert capsys.readouterr().out.startswith('x ' + reading(1, 1))
    os.remove(voc.cachefile)
    saved = sys.stdout
    del sys.stdout
    try:
        with pytest.raises(RuntimeError) as e:
            voc.score('dog')
    finally:
        sys.stdout = saved
    assert str(e.value) == 'lost sys.stdout'


def test_failing_write_leaves_no_file(path, tmp_path, module, capsys):
    voc = fresh(tmp_path, ['a'])
    def unpicklable():
        pass
    module.parse_rec = lambda path: [unpicklable]  # a local function cannot be pickled
    try:
        host_pickle.dumps(unpicklable, 0)
    except Exception as refused:
        expected = (type(refused), str(refused))
    with pytest.raises(expected[0]) as e:
        voc.score('dog')
    assert str(e.value) == expected[1]
    assert capsys.readouterr().out.splitlines() == [reading(1, 1), saving(voc)]
    assert os.listdir(voc.cachedir) == []


@pytest.mark.skipif(os.geteuid() == 0, reason='root writes into read-only folders')
def test_read_only_cachedir(path, tmp_path):
    voc = fresh(tmp_path, ['a'])
    os.mkdir(voc.cachedir)
    os.chmod(voc.cachedir, 0o555)
    try:
        with pytest.raises(IOError):
            voc.score('dog')
        assert os.listdir(voc.cachedir) == []
    finally:
        os.chmod(voc.cachedir, 0o755)


def test_unwritable_cache_location_reports_the_hosts_error(path, tmp_path):
    # A cache folder that is not a folder of files at all.
    voc = fresh(tmp_path, ['a'])
    with pytest.raises((IOError, OSError)):
        ds.detscore(voc.detpath, voc.annopath, voc.imageset, 'dog', '/proc/self')


@pytest.mark.parametrize('content', [
    '', "(dp0\nS'a'\np1\n(l", 'not a pickle at all', "(lp0\n.",
    host_pickle.dumps(Planted(), 0), host_pickle.dumps({'a': Planted()}, 0)],
    ids=['empty', 'cut short', 'garbage', 'a list', 'global', 'nested global'])
def test_unloadable_cache_is_rebuilt(path, tmp_path, capsys, content):
    voc = fresh(tmp_path, ['a'])
    os.mkdir(voc.cachedir)
    voc.write(voc.cachefile, content)
    cwd = os.getcwd()
    os.chdir(str(tmp_path))
    try:
        voc.score('dog')
    finally:
        os.chdir(cwd)
    assert not os.path.exists(str(tmp_path / 'planted-ran'))
    assert capsys.readouterr().out.splitlines() == [reading(1, 1), saving(voc)]
    with open(voc.cachefile, 'rb') as f:
        assert sorted(host_pickle.load(f)) == ['a']
    assert leftovers(voc) == []


def test_memory_error_while_loading_propagates(path, tmp_path, module):
    voc = fresh(tmp_path, ['a'])
    voc.score('dog')

    class NoMemoryPickle(object):
        class Unpickler(object):
            def __init__(self, f):
                pass

            def load(self):
                raise MemoryError()
    setattr(module, PICKLE, NoMemoryPickle)
    with pytest.raises(MemoryError):
        voc.score('dog')


def test_stale_cache_gains_the_missing_names(path, tmp_path, capsys):
    voc = fresh(tmp_path, ['a', 'b', 'c'], listed=['a'])
    voc.score('dog')
    capsys.readouterr()
    voc.write(voc.imageset, 'c\na\nb\nc\n')
    voc.score('dog')
    assert capsys.readouterr().out.splitlines() == [reading(1, 2), saving(voc)]
    with open(voc.cachefile, 'rb') as f:
        assert sorted(host_pickle.load(f)) == ['a', 'b', 'c']
    voc.score('dog')
    assert capsys.readouterr().out == ''
    assert leftovers(voc) == []


def test_cache_is_kept_when_complete_even_with_other_names(path, tmp_path, capsys):
    voc = fresh(tmp_path, ['a', 'b'])
    voc.score('dog')
    capsys.readouterr()
    before = os.stat(voc.cachefile).st_mtime
    voc.write(voc.imageset, 'b\n')
    voc.score('dog')
    assert capsys.readouterr().out == ''
    assert os.stat(voc.cachefile).st_mtime == before


def test_writer_killed_mid_write_leaves_no_cache(path, tmp_path):
    voc = fresh(tmp_path, ['a', 'b'])
    code = '\n'.join([
        "import os, signal, sys",
        "sys.path.insert(0, %r)" % BUILD,
        IMPORT_MODULE,
        "class Killer(object):",
        "    def __reduce__(self):",
        "        os.kill(os.getpid(), signal.SIGKILL)",
        "ds.parse_rec = lambda path: ['x' * 100000, Killer()]",
        "ds.detscore(%r, %r, %r, 'dog', %r)" % (voc.detpath, voc.annopath, voc.imageset,
                                               voc.cachedir),
    ])
    import subprocess
    rc = subprocess.call([sys.executable, '-c', code])
    assert rc == -9
    assert not os.path.exists(voc.cachefile)
    rec, prec, ap = voc.score('dog')  # the next call builds a sound cache
    with open(voc.cachefile, 'rb') as f:
        assert sorted(host_pickle.load(f)) == ['a', 'b']
