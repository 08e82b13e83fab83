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
    saved = ds.np, ds.cPickle, ds.ET
    if request.param == 'reference':
        force_reference()
    yield request.param
    ds.np, ds.cPickle, ds.ET = saved


def force_reference():
    """Rebinds the module's np, cPickle and ET to transparent proxies."""
    import cPickle
    import numpy
    import xml.etree.ElementTree as ET
    ds.np, ds.cPickle, ds.ET = Transparent(numpy), Transparent(cPickle), Transparent(ET)


def native_counts():
    return ds.voc_ap._native_path_counts()
