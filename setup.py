"""Build of the datasets.detscore extension (C++17, CPython 2.7)."""
import os

from distutils.command.build_ext import build_ext
from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))


def native_files(suffix):
    found = []
    for root, _dirs, files in os.walk(os.path.join(HERE, 'datasets')):
        found.extend(os.path.relpath(os.path.join(root, f), HERE)
                     for f in files if f.endswith(suffix))
    return sorted(found)


class CxxBuildExt(build_ext):
    """Compiles with the C++ driver and links with it, so libstdc++ comes along."""

    def build_extensions(self):
        compiler = self.compiler
        compiler.compiler_so = [a for a in compiler.compiler_so if a != '-Wstrict-prototypes']
        cxx = os.environ.get('CXX', 'g++')
        compiler.compiler_so[0] = cxx
        compiler.linker_so[0] = cxx
        build_ext.build_extensions(self)


def numpy_include():
    try:
        import numpy
    except ImportError:
        raise SystemExit('building datasets.detscore needs numpy 1.16 for this interpreter: '
                         'run `make deps` (or pip install numpy==1.16.6) first')
    return numpy.get_include()


detscore = Extension(
    'datasets.detscore',
    sources=native_files('.cpp'),
    include_dirs=['datasets', numpy_include()],
    depends=native_files('.h'),
    language='c++',
    libraries=['expat'],
    # No contraction into fused multiply-adds: every product must round as
    # the array library's does.
    extra_compile_args=['-std=c++17', '-Wno-register', '-fvisibility=hidden',
                        '-fvisibility-inlines-hidden', '-O2', '-ffp-contract=off'],
    extra_link_args=['-Wl,--version-script=' + os.path.join(HERE, 'datasets', 'exports.map')],
)

setup(
    name='detscore',
    version='0.1.0',
    description='Exact and fast scoring of object detections against VOC-layout annotations',
    packages=['datasets'],
    package_data={'datasets': ['sample/voc/Annotations/*.xml', 'sample/voc/ImageSets/Main/*.txt',
                               'sample/voc/results/*.txt']},
    entry_points={'console_scripts': ['detscore = datasets.cli:main']},
    ext_modules=[detscore],
    install_requires=['numpy'],
    cmdclass={'build_ext': CxxBuildExt},
)
