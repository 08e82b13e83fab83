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


@pytest.fixture(params=['native', 'reference'])
def path(request):
    """Runs a test through the native paths, and again through the reference."""
    import cPickle
    import numpy
    saved = ds.np, ds.cPickle
    if request.param == 'reference':
        ds.np, ds.cPickle = Transparent(numpy), Transparent(cPickle)
    yield request.param
    ds.np, ds.cPickle = saved


def native_counts():
    return ds.voc_ap._native_path_counts()
