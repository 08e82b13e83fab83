"""Outcomes of a call, in a form that compares bit for bit: values with
their dtypes and types, or the exception, plus the warnings raised."""
import warnings

import numpy as np


def describe(value):
    if isinstance(value, np.ndarray):
        return ('array', value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, tuple):
        return ('tuple',) + tuple(describe(v) for v in value)
    if isinstance(value, (float, np.floating)):
        return (type(value).__name__, np.float64(value).tobytes())
    return (type(value).__name__, repr(value))


def outcome(f, *args, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        try:
            result = ('ok', describe(f(*args, **kwargs)))
        except Exception as e:
            result = ('raised', type(e).__name__, str(e))
    return result, [(w.category.__name__, str(w.message)) for w in caught]
