"""The scoring package of this host, and the bundled sample's paths."""
import os

from conftest import ROOT, ds

if ds.__name__ == 'detscore':
    from detscore import scoring  # noqa: F401
    from detscore.scoring import page  # noqa: F401
else:
    from datasets import scoring  # noqa: F401 (2.7)
    from datasets.scoring import page  # noqa: F401

SAMPLE = os.path.join(ROOT, 'datasets', 'sample', 'voc')
SAMPLE_ANNOTATIONS = os.path.join(SAMPLE, 'Annotations', '{}.xml')
SAMPLE_SET = os.path.join(SAMPLE, 'ImageSets', 'Main', 'test.txt')
SAMPLE_DETECTIONS = os.path.join(SAMPLE, 'results', 'comp4_det_test_{}.txt')
