"""The scoring API's native half, its schema, and the classic functions as
loaded: what every module of the package reads from the native side."""
from __future__ import division, print_function

import collections
import os
import sys

from .. import _scoring as _native

PYTHON3 = sys.version_info[0] >= 3
if PYTHON3:
    # On 3.x the package itself is the classic module, whose globals are
    # its own: the import system's name for the native half goes again
    # (sys.modules keeps it). Only `scoring`, which a caller imported, stays.
    _classic = sys.modules[__name__.split('.')[0]]
    _classic.__dict__.pop('_scoring', None)
    _text_types = (str,)
    from collections.abc import Mapping  # noqa: F401 (for the modules that read it here)
else:
    from .. import detscore as _classic
    _text_types = (str, unicode)  # noqa: F821 (2.7 only)
    from collections import Mapping  # noqa: F401 (for the modules that read it here)

# The native cores' process-wide state (kept workers, each thread's XML
# parser) is the classic module's, which loaded first: both modules link
# the cores, and this one serves through the owner's entries.
_native.share_process_state(_classic.detscore._process_state())

# The native passes keep their worker threads from one call to the next. A
# fork ends the idle ones first: the child starts its own either way, and
# the parent is not a multi-threaded process forking (which 3.12 and later
# warn of) because of them.
if hasattr(os, 'register_at_fork'):
    os.register_at_fork(before=_native.retire_workers)

# The classic functions as loaded: rebinding the module's globals later
# changes what its own `detscore` does, not what this API computes.
_classic_voc_ap = _classic.voc_ap
_classic_parse_rec = _classic.parse_rec

# The schema that the native half exports: written once, there.
AP_METHODS = _native.AP_METHODS
ERROR_TYPES = _native.ERROR_TYPES
OUTCOME_TRUE_POSITIVE = _native.OUTCOME_TRUE_POSITIVE
OUTCOME_FALSE_POSITIVE = _native.OUTCOME_FALSE_POSITIVE
OUTCOME_IGNORED = _native.OUTCOME_IGNORED
OUTCOME_REMOVED = _native.OUTCOME_REMOVED
DETECTIONS_READ = _native.DETECTIONS_READ
DETECTIONS_UNKNOWN_IMAGE = _native.DETECTIONS_UNKNOWN_IMAGE
EXACT_COORDINATE_LIMIT = _native.EXACT_COORDINATE_LIMIT
# What the Python half hands over, in the native half's field order.
NativeTruth = collections.namedtuple('NativeTruth', _native.TRUTH_FIELDS)
NativeJob = collections.namedtuple('NativeJob', _native.JOB_FIELDS)
BootstrapClass = collections.namedtuple('BootstrapClass', _native.BOOTSTRAP_CLASS_FIELDS)
TolerantElements = collections.namedtuple('TolerantElements', _native.TOLERANT_ELEMENTS_FIELDS)
