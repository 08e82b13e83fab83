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
