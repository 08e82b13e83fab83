"""Build of the extension (C++17) for either host, from one source tree.

CPython 2.7: the package `datasets`, with the extension `datasets.detscore`.
CPython 3.x: the package `detscore`, whose `__init__` is the extension
itself (so `import detscore` gives the namespace that its functions read),
with the command and the sample beside it. Nothing named `datasets` is
installed on 3.x: a widely used package owns that name there.
"""
import os
import shlex
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))


def version():
    """The command's VERSION, the one place it is written."""
    with open(os.path.join(HERE, 'datasets', 'cli.py')) as f:
        for line in f:
            if line.startswith('VERSION = '):
                return line.split('=', 1)[1].strip().strip("'")
    raise RuntimeError('no VERSION in datasets/cli.py')
PYTHON3 = sys.version_info[0] >= 3
PACKAGE = 'detscore' if PYTHON3 else 'datasets'


SRC = os.path.join(HERE, 'src')


def sources_under(*folders):
    """The C++ sources of these folders of src/, recursively, sorted: the
    build takes sources by folder, so a new file needs no list."""
    found = []
    for folder in folders:
        for root, _dirs, files in os.walk(os.path.join(SRC, folder)):
            found.extend(os.path.relpath(os.path.join(root, f), HERE) for f in files if f.endswith('.cpp'))
    return sorted(found)


def headers_under(*folders):
    return sorted(os.path.relpath(os.path.join(root, f), HERE)
                  for folder in folders for root, _dirs, files in os.walk(os.path.join(SRC, folder))
                  for f in files if f.endswith('.h'))


class CxxBuildExt(build_ext):
    """Compiles with the C++ driver and links with it, so libstdc++ comes along."""

    def build_extensions(self):
        compiler = self.compiler
        compiler.compiler_so = [a for a in compiler.compiler_so if a != '-Wstrict-prototypes']
        # CXX may name a launcher before the compiler ("ccache g++"): the
        # scripts use one so that the sources every interpreter shares are
        # compiled once; linking goes to the compiler itself.
        cxx = shlex.split(os.environ.get('CXX', 'g++'))
        compiler.compiler_so[:1] = cxx
        compiler.linker_so[:1] = cxx[-1:]
        compiler.compiler_cxx = cxx[-1:]  # which the link of a C++ extension puts first
        for extension in self.extensions:
            extension.include_dirs.append(numpy_include())
        compile_in_parallel(compiler)
        build_ext.build_extensions(self)

    def get_export_symbols(self, ext):
        short_name = ext.name.split('.')[-1]
        if short_name == '__init__':
            short_name = 'detscore'
        return ['PyInit_' + short_name if PYTHON3 else 'init' + short_name]


class PackageWithoutInit(build_py):
    """On 3.x the extension is the package's __init__: the Python sources of
    the 2.7 package are installed beside it, without their __init__.py."""

    def find_package_modules(self, package, package_dir):
        modules = build_py.find_package_modules(self, package, package_dir)
        if PYTHON3:
            modules = [m for m in modules if (m[0], m[1]) != (PACKAGE, '__init__')]
        return modules

    def byte_compile(self, files):
        # Where the interpreter writes no bytecode, say nothing (the base
        # class warns on every build, under this class's name).
        if not sys.dont_write_bytecode:
            build_py.byte_compile(self, files)


def compile_in_parallel(compiler):
    """Compiles the objects of each extension on all processors (one source
    at a time took minutes), and each source once per build: the two
    extensions share src/host and src/core, compiled with the same options
    into the same object, so the second takes the first's."""
    serial = compiler.compile
    compiled = {}  # (source, the call's options) -> its object, in this build

    def compile_all(sources, output_dir=None, macros=None, include_dirs=None, debug=0, extra_preargs=None,
                    extra_postargs=None, depends=None):
        options = (output_dir, repr(macros), repr(include_dirs), debug, repr(extra_preargs), repr(extra_postargs))

        def one(source):
            key = (source, options)
            if key not in compiled:
                compiled[key] = serial([source], output_dir, macros, include_dirs, debug, extra_preargs,
                                       extra_postargs, depends)[0]
            return compiled[key]
        if len(sources) < 2:
            return [one(s) for s in sources]
        from multiprocessing.pool import ThreadPool
        pool = ThreadPool(max(1, min(len(sources), cpu_count())))
        try:
            objects = pool.map(one, sources)
        finally:
            pool.close()
        return objects
    compiler.compile = compile_all


def cpu_count():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # 2.7
        import multiprocessing
        return multiprocessing.cpu_count()


def numpy_include():
    # Imported only when compiling, so that pip can first install numpy
    # (pyproject.toml names it as a build requirement).
    import numpy
    return numpy.get_include()


# No contraction into fused multiply-adds: every product must round as
# the array library's does.
# Both extensions take the same options, so that the sources they share are
# compiled once (see compile_in_parallel); both run native threads.
COMPILE_ARGS = ['-std=c++17', '-Wno-register', '-Wno-missing-field-initializers',
                '-fvisibility=hidden', '-fvisibility-inlines-hidden', '-O2', '-ffp-contract=off', '-pthread']
LINK_ARGS = ['-Wl,--version-script=' + os.path.join(SRC, 'exports.map'), '-pthread']
MACROS = [('DETSCORE_VERSION', '"%s"' % version())]

detscore = Extension(
    'detscore.__init__' if PYTHON3 else 'datasets.detscore',
    sources=sources_under('host', 'core', 'classic'),
    include_dirs=['src', 'third_party/yyjson'],
    depends=headers_under('host', 'core', 'classic'),
    language='c++',
    libraries=['expat'],
    define_macros=MACROS,
    extra_compile_args=COMPILE_ARGS,
    extra_link_args=LINK_ARGS,
)

scoring = Extension(
    PACKAGE + '._scoring',
    sources=sources_under('host', 'core', 'scoring'),
    include_dirs=['src', 'third_party/yyjson'],
    depends=headers_under('host', 'core', 'scoring'),
    language='c++',
    libraries=['expat'],
    define_macros=MACROS,
    extra_compile_args=COMPILE_ARGS,
    extra_link_args=LINK_ARGS,
)

setup(
    name='detscore',
    version=version(),
    description='Exact and fast scoring of object detections against VOC-layout annotations',
    packages=[PACKAGE, PACKAGE + '.scoring'],
    package_dir={PACKAGE: 'datasets', PACKAGE + '.scoring': 'datasets/scoring'},
    package_data={PACKAGE: ['sample/voc/Annotations/*.xml', 'sample/voc/ImageSets/Main/*.txt',
                            'sample/voc/results/*.txt']},
    entry_points={'console_scripts': ['detscore = %s.cli:main' % PACKAGE]},
    ext_modules=[detscore, scoring],
    install_requires=['numpy'],
    extras_require={'plot': ['matplotlib']},
    cmdclass={'build_ext': CxxBuildExt, 'build_py': PackageWithoutInit},
)
