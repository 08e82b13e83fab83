"""Build of the extension (C++17) for either host, from one source tree.

CPython 2.7: the package `datasets`, with the extension `datasets.detscore`.
CPython 3.x: the package `detscore`, whose `__init__` is the extension
itself (so `import detscore` gives the namespace that its functions read),
with the command and the sample beside it. Nothing named `datasets` is
installed on 3.x: a widely used package owns that name there.
"""
import os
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


def native_files(suffix, under='datasets', skip=()):
    found = []
    for root, _dirs, files in os.walk(os.path.join(HERE, under)):
        found.extend(os.path.relpath(os.path.join(root, f), HERE)
                     for f in files if f.endswith(suffix))
    return sorted(f for f in found if not f.startswith(tuple(os.path.join('datasets', s) for s in skip)))


# The scoring API's native half: its own sources, the plain cores and the
# host layer's pieces that it calls.
SCORING_SOURCES = (native_files('.cpp', 'datasets/scoring') +
                   [f for f in native_files('.cpp') if os.sep + 'core' + os.sep in f
                    and not f.startswith(os.path.join('datasets', 'scoring'))] +
                   [os.path.join('datasets', 'host', f + '.cpp')
                    for f in ('buffers', 'dialect', 'error', 'files', 'ops', 'text')])


class CxxBuildExt(build_ext):
    """Compiles with the C++ driver and links with it, so libstdc++ comes along."""

    def build_extensions(self):
        compiler = self.compiler
        compiler.compiler_so = [a for a in compiler.compiler_so if a != '-Wstrict-prototypes']
        cxx = os.environ.get('CXX', 'g++')
        compiler.compiler_so[0] = cxx
        compiler.linker_so[0] = cxx
        for extension in self.extensions:
            extension.include_dirs.append(numpy_include())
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
            modules = [m for m in modules if m[1] != '__init__']
        return modules


def numpy_include():
    # Imported only when compiling, so that pip can first install numpy
    # (pyproject.toml names it as a build requirement).
    import numpy
    return numpy.get_include()


# No contraction into fused multiply-adds: every product must round as
# the array library's does.
COMPILE_ARGS = ['-std=c++17', '-Wno-register', '-Wno-missing-field-initializers',
                '-fvisibility=hidden', '-fvisibility-inlines-hidden', '-O2', '-ffp-contract=off']
LINK_ARGS = ['-Wl,--version-script=' + os.path.join(HERE, 'datasets', 'exports.map')]

detscore = Extension(
    'detscore.__init__' if PYTHON3 else 'datasets.detscore',
    sources=native_files('.cpp', skip=('scoring',)),
    include_dirs=['datasets'],
    depends=native_files('.h'),
    language='c++',
    libraries=['expat'],
    extra_compile_args=COMPILE_ARGS,
    extra_link_args=LINK_ARGS,
)

scoring = Extension(
    PACKAGE + '._scoring',
    sources=SCORING_SOURCES,
    include_dirs=['datasets'],
    depends=native_files('.h'),
    language='c++',
    libraries=['expat'],
    extra_compile_args=COMPILE_ARGS + ['-pthread'],
    extra_link_args=LINK_ARGS + ['-pthread'],
)

setup(
    name='detscore',
    version=version(),
    description='Exact and fast scoring of object detections against VOC-layout annotations',
    packages=[PACKAGE],
    package_dir={PACKAGE: 'datasets'},
    package_data={PACKAGE: ['sample/voc/Annotations/*.xml', 'sample/voc/ImageSets/Main/*.txt',
                            'sample/voc/results/*.txt']},
    entry_points={'console_scripts': ['detscore = %s.cli:main' % PACKAGE]},
    ext_modules=[detscore, scoring],
    install_requires=['numpy'],
    extras_require={'plot': ['matplotlib']},
    cmdclass={'build_ext': CxxBuildExt, 'build_py': PackageWithoutInit},
)
