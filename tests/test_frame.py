# -*- coding: utf-8 -*-
"""The module as the host sees it: globals, function objects, binding,
traceback entries and the load."""
import inspect
import json
import os
import subprocess
import sys
import traceback
import types
import xml.etree.ElementTree

import numpy as np
import pytest

from conftest import BUILD, IMPORT_MODULE, MODULE, PICKLE, PYTHON3, TRACEBACK_FILE, builtins, ROOT, ds

COUNT = "%s() takes %s %d positional argument%s (%d given)"
R = np.array([0.5, 1.0])
P = np.array([0.5, 1.0])


def module_names_after(*statements):
    """The module's global names (less the dunder ones that the host adds)
    in a fresh interpreter, after the import and `statements`."""
    code = '\n'.join(('import json', IMPORT_MODULE) + statements + (
        "print(json.dumps([n for n in ds.__dict__ if not n.startswith('__') or n in ('__builtins__', '__test__')]))",))
    status, out, err = run_python(code)
    assert status == 0, err
    return json.loads(out)


def test_globals_in_load_order():
    # In a fresh interpreter: this one has imported the scoring API, whose
    # package on 3.x is this module.
    names = module_names_after()
    assert ds.__builtins__ is builtins
    assert ds.ET is xml.etree.ElementTree
    assert ds.os is os
    assert ds.np is np
    assert getattr(ds, PICKLE) is sys.modules[PICKLE]
    assert ds.__test__ == {} and type(ds.__test__) is dict
    assert ds.__doc__ is None
    assert ds.__name__ == MODULE
    bound = ['__builtins__', 'ET', 'os', PICKLE, 'np', 'parse_rec', 'voc_ap', 'detscore', '__test__']
    if PYTHON3:  # its dict keeps the load's order
        assert names == bound
    else:
        assert set(names) == set(bound)


def test_the_scoring_api_adds_only_its_submodule_name():
    scoring_module = ('detscore' if PYTHON3 else 'datasets') + '.scoring'
    before = module_names_after()
    after = module_names_after('import %s' % scoring_module)
    # The host's import system names a package's submodule in the package;
    # on 3.x this module is that package. Nothing else is added.
    assert after == before + (['scoring'] if PYTHON3 and MODULE == 'detscore' else [])


def test_only_the_entry_point_is_exported():
    out = subprocess.check_output(['nm', '-D', '--defined-only', ds.__file__])
    entry = 'PyInit_detscore' if PYTHON3 else 'initdetscore'
    assert [line.split()[-1].decode('ascii') for line in out.splitlines()] == [entry]


@pytest.mark.parametrize('name, params, defaults, nlocals, doclen', [
    ('parse_rec', ('filename',), None, 6, 29),
    ('voc_ap', ('rec', 'prec', 'use_07_metric'), (False,), 9, 175),
    ('detscore', ('detpath', 'annopath', 'imagesetfile', 'classname', 'cachedir',
                  'ovthresh', 'use_07_metric'), (0.5, False), 50, 846),
])
def test_function_attributes(name, params, defaults, nlocals, doclen):
    f = getattr(ds, name)
    assert f.__name__ == f.__qualname__ == name
    assert f.__module__ == MODULE
    assert f.__defaults__ == defaults
    assert type(f.__doc__) is str and len(f.__doc__) == doclen
    assert f.__globals__ is ds.__dict__
    assert f.__closure__ is None
    code = f.__code__
    assert code.co_argcount == len(params) and code.co_varnames[:len(params)] == params
    assert len(code.co_varnames) == code.co_nlocals == nlocals
    assert (code.co_freevars, code.co_cellvars) == ((), ())
    assert code.co_filename == TRACEBACK_FILE and code.co_name == name
    if PYTHON3:  # what a def's function has there
        assert f.__kwdefaults__ is None and f.__annotations__ == {}
        assert str(inspect.signature(f)) == str(inspect.signature(plain_def(name)))
    else:  # and on 2.7, with its func_* names and an empty code object
        assert f.func_name == name and f.func_defaults == defaults and f.__self__ is None
        assert f.__doc__ is f.func_doc and f.__globals__ is f.func_globals and code is f.func_code
        assert (code.co_code, code.co_consts, code.co_names, code.co_flags) == ('', (), (), 3)
    if defaults:
        assert type(defaults[0]) is type(f.__defaults__[0])


def test_doc_strings():
    assert ds.parse_rec.__doc__ == ' Parse a PASCAL VOC xml file '
    lines = ds.voc_ap.__doc__.split('\n')
    assert lines[0] == ' ap = voc_ap(rec, prec, [use_07_metric])' and lines[-1] == '    '
    lines = ds.detscore.__doc__.split('\n')
    assert len(lines) == 20 and lines[1] == ' ' * 32 + 'annopath,'
    assert lines[15] == '    cachedir: Directory for caching the annotations'
    assert lines[18] == '        (default False)' and lines[19] == '    '


def test_function_dict_and_method_binding():
    f = ds.voc_ap
    assert f.__dict__ == {} and f.__dict__ is getattr(f, '__dict__')
    f.marker = 1
    try:
        assert f.__dict__ == {'marker': 1}
    finally:
        del f.marker

    class Holder(object):
        score = ds.voc_ap
    holder = Holder()
    bound = holder.score
    assert isinstance(bound, types.MethodType) and bound.__func__ is ds.voc_ap
    assert bound.__self__ is holder
    if PYTHON3:
        assert Holder.score is ds.voc_ap  # a plain function on the class, as 3.x's own
    else:
        assert Holder.score.__self__ is None  # unbound method, as the host's functions
    with pytest.raises(TypeError) as e:
        bound()
    assert str(e.value).startswith('unbound method') is False


P1 = [1]
BINDING = [
    (ds.parse_rec, (), {}, COUNT % ('parse_rec', 'exactly', 1, '', 0)),
    (ds.parse_rec, ('a', 'b'), {}, COUNT % ('parse_rec', 'exactly', 1, '', 2)),
    (ds.parse_rec, ('a',), {'filename': 'b'},
     "parse_rec() got multiple values for keyword argument 'filename'"),
    (ds.parse_rec, ('a',), {'rec': 1}, "parse_rec() got an unexpected keyword argument 'rec'"),
    (ds.parse_rec, (), {'rec': 1}, COUNT % ('parse_rec', 'exactly', 1, '', 0)),
    (ds.parse_rec, ('a',), {u'filename': 'b'},
     "parse_rec() got multiple values for keyword argument 'filename'"),
    (ds.voc_ap, (R,), {}, COUNT % ('voc_ap', 'at least', 2, 's', 1)),
    (ds.voc_ap, (), {'rec': R}, COUNT % ('voc_ap', 'at least', 2, 's', 1)),
    (ds.voc_ap, (), {'prec': P}, COUNT % ('voc_ap', 'at least', 2, 's', 0)),
    (ds.voc_ap, (R, P, 1, 2), {}, COUNT % ('voc_ap', 'at most', 3, 's', 4)),
    (ds.voc_ap, (R, P), {1: 2}, "voc_ap() keywords must be strings"),
    (ds.voc_ap, (R, P), {'x': 2}, "voc_ap() got an unexpected keyword argument 'x'"),
    (ds.voc_ap, (R,), {'x': 2}, COUNT % ('voc_ap', 'at least', 2, 's', 1)),
    (ds.detscore, ('a', 'b', 'c'), {'classname': 'd'}, COUNT % ('detscore', 'at least', 5, 's', 4)),
    (ds.detscore, ('a', 'b'), {'cachedir': 'e'}, COUNT % ('detscore', 'at least', 5, 's', 2)),
    (ds.detscore, tuple('abcdefgh'), {}, COUNT % ('detscore', 'at most', 7, 's', 8)),
]


def plain_def(name):
    """A def with the same parameters and defaults as the module's function."""
    namespace = {}
    exec({'parse_rec': 'def parse_rec(filename): pass',
          'voc_ap': 'def voc_ap(rec, prec, use_07_metric=False): pass',
          'detscore': 'def detscore(detpath, annopath, imagesetfile, classname, cachedir, '
                      'ovthresh=0.5, use_07_metric=False): pass'}[name], namespace)
    return namespace[name]


def host_binding_message(f, args, kwargs):
    """3.x: the running interpreter's own message for a def of that signature."""
    try:
        plain_def(f.__name__)(*args, **kwargs)
    except TypeError as e:
        return str(e)


@pytest.mark.parametrize('f, args, kwargs, message', BINDING)
def test_binding_errors(f, args, kwargs, message):
    if PYTHON3:
        if any(not isinstance(k, str) for k in kwargs):
            pytest.skip('3.x refuses such keywords at the call, before the function')
        message = host_binding_message(f, args, kwargs)
    with pytest.raises(TypeError) as e:
        f(*args, **kwargs)
    assert str(e.value) == message
    entry = traceback.extract_tb(e.tb)[-1]
    assert entry[0] == TRACEBACK_FILE
    assert entry[1] == f.__code__.co_firstlineno
    assert entry[2] == MODULE + '.' + f.__name__


def test_unicode_keyword_outside_ascii_fails_cleanly():
    with pytest.raises(TypeError) as e:
        ds.voc_ap(R, P, **{u'caf\xe9': 1})
    assert 'voc_ap' in str(e.value)


def test_keywords_bind_by_byte_and_unicode_name():
    assert ds.voc_ap(rec=R, prec=P) == 1.0
    assert ds.voc_ap(**{u'rec': R, u'prec': P, u'use_07_metric': 1}) == 1.0000000000000002
    assert ds.voc_ap(R, P, **{}) == 1.0


def test_defaults_are_fixed_at_load(module):
    seen = []
    module.voc_ap = lambda rec, prec, flag: seen.append(flag) or 0.0
    calls = []

    def fake_parse_rec(path):
        calls.append(path)
        return []
    module.parse_rec = fake_parse_rec
    ds.detscore.__defaults__ = (0.9, True)
    try:
        assert ds.detscore.__defaults__ == (0.9, True)
        # use_07_metric still defaults to False: seen below through voc_ap.
        import tempfile
        d = tempfile.mkdtemp()
        open(os.path.join(d, 'set.txt'), 'w').close()
        open(os.path.join(d, 'det.txt'), 'w').close()
        ds.detscore(os.path.join(d, 'det.txt'), '{}', os.path.join(d, 'set.txt'), 'cat',
                    os.path.join(d, 'cache'))
    finally:
        ds.detscore.__defaults__ = (0.5, False)
    assert seen == [False]


def test_rebound_open_in_builtins_is_not_used(tmp_path):
    path = str(tmp_path / 'a.xml')
    with open(path, 'w') as f:
        f.write('<annotation></annotation>')
    original = builtins.open
    builtins.open = None
    try:
        d = tmp_path / 'voc'
        d.mkdir()
        (d / 'set.txt').write_text(u'')
        (d / 'det.txt').write_text(u'')
        rec, prec, ap = ds.detscore(str(d / 'det.txt'), path, str(d / 'set.txt'), 'x',
                                    str(d / 'cache'))
    finally:
        builtins.open = original
    assert len(rec) == 0


def test_rebound_np_is_used_and_missing_np_is_a_name_error(module):
    class Proxy(object):
        def __init__(self):
            self.used = []

        def __getattr__(self, name):
            self.used.append(name)
            return getattr(np, name)
    proxy = Proxy()
    module.np = proxy
    assert ds.voc_ap(R, P) == 1.0
    assert proxy.used == ['concatenate', 'concatenate'] + ['maximum'] * 3 + ['where', 'sum']
    del module.np
    with pytest.raises(NameError) as e:
        ds.voc_ap(R, P)
    assert str(e.value) == "name 'np' is not defined"
    builtins.np = np  # a name absent from the module is looked up in __builtin__
    try:
        assert ds.voc_ap(R, P) == 1.0
    finally:
        del builtins.np


def test_body_errors_carry_the_entry_of_each_function_left(module, tmp_path):
    def broken(path):
        raise ValueError('boom')
    (tmp_path / 'set.txt').write_text(u'one\n')
    with pytest.raises(IOError) as e:
        ds.detscore('{}', str(tmp_path / 'missing-{}.xml'), str(tmp_path / 'set.txt'), 'x',
                    str(tmp_path / 'c'))
    names = [entry[2] for entry in traceback.extract_tb(e.tb)]
    ours = [n for n in names if n.startswith(MODULE + '.')]
    assert ours == [MODULE + '.detscore', MODULE + '.parse_rec']
    assert names[-1] == 'parse'  # the host's own frames follow ours
    module.parse_rec = broken
    with pytest.raises(ValueError) as e:
        ds.detscore('{}', '{}', str(tmp_path / 'set.txt'), 'x', str(tmp_path / 'c'))
    entries = traceback.extract_tb(e.tb)
    assert entries[-2][2] == MODULE + '.detscore' and entries[-1][2] == 'broken'


def run_python(code):
    env = dict(os.environ, PYTHONPATH=BUILD)
    p = subprocess.Popen([sys.executable, '-c', code], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, cwd=ROOT, env=env)
    out, err = p.communicate()
    return p.returncode, out.decode(), err.decode()


def test_import_without_numpy_fails_with_the_load_entry():
    code = '\n'.join([
        "import sys, traceback",
        "sys.modules['numpy'] = None",
        "try:",
        "    import numpy",
        "except ImportError as e:",
        "    print(e)",  # the host's own message for it
        "try:",
        "    " + IMPORT_MODULE,
        "except ImportError as e:",
        "    print(e)",
        "    print(traceback.extract_tb(sys.exc_info()[2])[-1][2])",
    ])
    rc, out, err = run_python(code)
    assert rc == 0, err
    host_message, message, entry = out.splitlines()
    assert message == host_message and entry == 'init ' + MODULE


def test_imports_go_through_builtin_import_with_the_stated_arguments():
    code = '\n'.join([
        "import %s as host_builtins" % builtins.__name__,
        "real = host_builtins.__import__",
        "seen = []",
        "def hook(name, globals=None, locals=None, fromlist=None, level=%d):" % (0 if PYTHON3 else -1),
        "    if globals and globals.get('__name__') == %r:" % MODULE,
        "        seen.append((name, locals, fromlist, level))",
        "    return real(name, globals, locals, fromlist, level)",
        "host_builtins.__import__ = hook",
        IMPORT_MODULE,
        "print(seen)",
    ])
    rc, out, err = run_python(code)
    assert rc == 0, err
    level = 0 if PYTHON3 else -1  # 3.x imports are absolute
    assert eval(out) == [('xml.etree.ElementTree', {}, ['*'], level), ('os', {}, [], level),
                         (PICKLE, {}, [], level), ('numpy', {}, [], level)]
