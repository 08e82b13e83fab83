"""Outcomes of a call, in a form that compares bit for bit: values with
their dtypes and types, or the exception with the module's innermost
traceback entry, plus the warnings raised."""
import sys
import traceback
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


def forget_warnings_shown():
    """Clears the registries in which the host notes warnings it has shown
    once, so that each outcome sees every warning that its filter allows."""
    for module in list(sys.modules.values()):
        registry = getattr(module, '__warningregistry__', None)
        if isinstance(registry, dict):
            registry.clear()


def module_entry(tb):
    """(function, line) of the last traceback entry in the module, or None."""
    entries = [(name, line) for filename, line, name, _ in traceback.extract_tb(tb)
               if filename.endswith('detscore') and '.' in name]
    return entries[-1] if entries else None


def outcome(f, *args, **kwargs):
    return outcome_under('always', f, *args, **kwargs)


def outcome_under(action, f, *args, **kwargs):
    """The outcome with the warnings filter `action` ('error', 'ignore', ...)."""
    forget_warnings_shown()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(action)
        try:
            result = ('ok', describe(f(*args, **kwargs)))
        except Exception as e:
            result = ('raised', type(e).__name__, str(e), module_entry(sys.exc_info()[2]))
    return result, [(w.category.__name__, str(w.message)) for w in caught]


def without_entry(result):
    """An outcome without its traceback entry, to compare with plain Python."""
    value, caught = result
    if value[0] == 'raised':
        value = value[:3]
    return value, caught
