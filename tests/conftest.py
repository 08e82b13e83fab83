import contextlib
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import datasets.detscore as ds  # noqa: E402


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
    import cPickle
    import numpy
    import xml.etree.ElementTree as ET
    saved = ds.np, ds.cPickle, ds.ET
    ds.np, ds.cPickle, ds.ET = Transparent(numpy), Transparent(cPickle), Transparent(ET)
    try:
        yield
    finally:
        ds.np, ds.cPickle, ds.ET = saved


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


def native_counts():
    return ds.voc_ap._native_path_counts()
