"""Build of the datasets.detscore extension (C++17, CPython 2.7)."""
import glob
import os

from distutils.command.build_ext import build_ext
from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))


def native_sources():
    found = []
    for root, _dirs, files in os.walk(os.path.join(HERE, 'datasets')):
        found.extend(os.path.relpath(os.path.join(root, f), HERE)
                     for f in files if f.endswith('.cpp'))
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


detscore = Extension(
    'datasets.detscore',
    sources=native_sources(),
    include_dirs=['datasets'],
    depends=glob.glob('datasets/**/*.h') + glob.glob('datasets/*.h'),
    language='c++',
    extra_compile_args=['-std=c++17', '-Wno-register', '-fvisibility=hidden',
                        '-fvisibility-inlines-hidden', '-O2'],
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
    cmdclass={'build_ext': CxxBuildExt},
)
