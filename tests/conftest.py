import contextlib
import os
import sys

import numpy
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON3 = sys.version_info[0] >= 3
# 2.7 builds the extension in place, as datasets.detscore; 3.x builds the
# package detscore into its own folder (the Makefile says which).
BUILD = ROOT if not PYTHON3 else os.environ.get(
    'DETSCORE_BUILD_LIB', os.path.join(ROOT, 'build', 'py%d.%d' % sys.version_info[:2]))
if BUILD not in sys.path:
    sys.path.insert(0, BUILD)

if PYTHON3:
    import builtins  # noqa: E402,F401
    import detscore as ds  # noqa: E402
    import pickle as host_pickle  # noqa: E402
    from sys import intern  # noqa: E402,F401
else:
    import __builtin__ as builtins  # noqa: E402,F401
    import datasets.detscore as ds  # noqa: E402
    import cPickle as host_pickle  # noqa: E402
    intern = intern  # noqa: F821

def other_host():
    """(interpreter, build folder, import statement) of the other host's build
    in this tree, or None: the 2.7 module built in place, seen from 3.x, or a
    3.x package under build/py3.X with its virtual environment, from 2.7.
    PYTHON2 or PYTHON3_OTHER picks the interpreter."""
    import glob
    if PYTHON3:
        candidates = [os.environ.get('PYTHON2'), '/usr/bin/python2.7',
                      os.path.expanduser('~/.pyenv/versions/2.7.18/bin/python')]
        if not glob.glob(os.path.join(ROOT, 'datasets', 'detscore*.so')):
            return None
        builds = [(c, ROOT, 'import datasets.detscore as ds') for c in candidates if c]
    else:
        builds = []
        for lib in sorted(glob.glob(os.path.join(ROOT, 'build', 'py3.*')), reverse=True):
            venv = os.path.join(ROOT, 'build', 'venv-' + os.path.basename(lib)[2:], 'bin', 'python')
            if glob.glob(os.path.join(lib, 'detscore', '__init__*.so')):
                builds.append((os.environ.get('PYTHON3_OTHER', venv), lib, 'import detscore as ds'))
    for interpreter, build, statement in builds:
        if os.path.isfile(interpreter) and os.access(interpreter, os.X_OK):
            return interpreter, build, statement
    return None


def pickled_text(text):
    """The line that this host's protocol-0 dump writes for the str `text`,
    as bytes: "S'dog'\n" on 2.7, "Vdog\n" on 3.x."""
    return host_pickle.dumps(text, 0).split(b'\n')[0] + b'\n'


# The name the module was imported under, and the file of its traceback
# entries ("datasets\detscore" for datasets.detscore).
MODULE = ds.__name__
TRACEBACK_FILE = MODULE.replace('.', '\\')
# The statement that imports the module, for child processes.
IMPORT_MODULE = 'import %s as ds' % MODULE if PYTHON3 else 'import datasets.detscore as ds'



def exc_clear():
    if not PYTHON3:
        sys.exc_clear()


@pytest.fixture
def module():
    """The module, with every global it binds at load restored afterwards."""
    saved = dict(ds.__dict__)
    yield ds
    for name in list(ds.__dict__):
        if name not in saved:
            delattr(ds, name)
    for name, value in saved.items():
        setattr(ds, name, value)


class Transparent(object):
    """Hands every attribute of a module through; rebinding a global of the
    module to one forces the reference path, with the same behaviour."""

    def __init__(self, target):
        self._target = target

    def __getattr__(self, name):
        return getattr(self._target, name)


@contextlib.contextmanager
def reference_path():
    """Within the block, the module runs its reference paths: its np,
    cPickle and ET are transparent proxies. The globals are restored after."""
    import numpy
    import xml.etree.ElementTree as ET
    saved = ds.np, getattr(ds, PICKLE), ds.ET
    ds.np, ds.ET = Transparent(numpy), Transparent(ET)
    setattr(ds, PICKLE, Transparent(host_pickle))
    try:
        yield
    finally:
        ds.np, ds.ET = saved[0], saved[2]
        setattr(ds, PICKLE, saved[1])


# The module's global for its pickle module: cPickle on 2.7, pickle on 3.x.
PICKLE = 'pickle' if PYTHON3 else 'cPickle'

def on_both_paths(call):
    """call() natively, then within reference_path(): the two results."""
    native = call()
    with reference_path():
        reference = call()
    return native, reference


@pytest.fixture(params=['native', 'reference'])
def path(request):
    """Runs a test through the native paths, and again through the reference."""
    if request.param == 'native':
        yield request.param
        return
    with reference_path():
        yield request.param


# voc_ap runs natively on the numpy releases whose order of sums the native
# AP knows: 1.x to 2.5.
NATIVE_AP = tuple(int(part) for part in numpy.__version__.split('.')[:2]) <= (2, 5)


def native_counts():
    return ds.voc_ap._native_path_counts()


class Planted(object):
    """A pickled object that runs a command when unpickled: it leaves a line
    on stdout and the file planted-ran in the working folder."""

    def __reduce__(self):
        return (os.system, ('echo planted ran; touch planted-ran',))


def pytest_configure(config):
    # The scoring API raises a ScoringWarning for each warning of a report;
    # the tests that are about them catch them with pytest.warns.
    package = 'detscore' if PYTHON3 else 'datasets'
    config.addinivalue_line('filterwarnings', 'ignore::%s.scoring.arguments.ScoringWarning' % package)
