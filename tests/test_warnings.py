"""Warnings that reach the user: each of a report's warnings is raised as a
ScoringWarning by score() and Evaluator.compute(), and the evaluator's own
signs (a shifted label map, VOC's classes without difficult flags)."""
import warnings

import numpy as np
import pytest

from conftest import PYTHON3
from sample import SAMPLE_ANNOTATIONS, SAMPLE_DETECTIONS, SAMPLE_SET, scoring
from test_evaluator import CLASSES, batches, sample_images  # noqa: F401

SHIFT = 'is the label map shifted?'
NO_DIFFICULT = "no target gave 'difficult'"


def messages(caught):
    return [str(w.message) for w in caught if issubclass(w.category, scoring.ScoringWarning)]


def test_score_raises_each_warning_of_its_report():
    with pytest.warns(scoring.ScoringWarning) as caught:
        report = scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, classes=CLASSES + ['cow'],
                               missing_detections='empty', progress=None)
    assert report.warnings['cow'].startswith('no objects in the listed images')
    assert "class 'cow': no objects in the listed images" in messages(caught)[-1]
    with warnings.catch_warnings():
        warnings.simplefilter('error', scoring.ScoringWarning)  # a category users can make an error
        with pytest.raises(scoring.ScoringWarning):
            scoring.score(SAMPLE_ANNOTATIONS, SAMPLE_SET, SAMPLE_DETECTIONS, classes=CLASSES + ['cow'],
                          missing_detections='empty', progress=None)


def evaluated(images, classes=CLASSES, label_offset=0, difficult=True):
    evaluator = scoring.Evaluator(classes=classes)
    for _, p, t in images:
        p = dict(p, labels=p['labels'] + label_offset)
        t = dict(t) if difficult else dict((k, v) for k, v in t.items() if k != 'difficult')
        evaluator.update([p], [t])
    return evaluator


@pytest.mark.parametrize('offset,shifted', [(0, False), (1, True), (-1, True)])
def test_a_shifted_label_map_is_named(batches, offset, shifted):
    images = [(i, p, t) for i, p, t in sample_images()]
    if offset < 0:  # labels from 1: the class list gains one in front
        images = [(i, dict(p, labels=p['labels'] + 1), dict(t, labels=t['labels'] + 1)) for i, p, t in images]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        report = evaluated(images, classes=['extra'] + CLASSES + ['other'], label_offset=offset).compute()
    said = [m for m in messages(caught) if SHIFT in m]
    assert bool(said) == shifted, messages(caught)
    if shifted:
        assert 'objects of label k%+d' % -offset in said[0] and SHIFT in report.warnings[None]


def test_voc_classes_without_difficult_flags_are_named(batches):
    images = sample_images()[:10]
    for difficult, expected in ((False, True), (True, False)):
        evaluator = evaluated(images, difficult=difficult)
        for source in (evaluator, scoring.Evaluator.merged([evaluator.state()])):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter('always')
                source.compute()
            assert any(NO_DIFFICULT in m for m in messages(caught)) == expected, (difficult, messages(caught))
    # Not for classes of its own: their objects have no such flags to miss.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        evaluated(images, classes=[c.upper() for c in CLASSES], difficult=False).compute()
    assert not any(NO_DIFFICULT in m for m in messages(caught))


@pytest.mark.skipif(not PYTHON3, reason='the package detscore is 3.x')
def test_the_package_front_door():
    import detscore
    from detscore import Evaluator, ScoringError, ScoringWarning, compare, score
    assert (score, Evaluator, compare) == (scoring.score, scoring.Evaluator, scoring.compare)
    assert issubclass(ScoringError, ValueError) and issubclass(ScoringWarning, UserWarning)
    assert detscore.__version__.count('.') == 2
    with pytest.raises(AttributeError) as error:
        detscore.no_such_name
    assert str(error.value) == "module 'detscore' has no attribute 'no_such_name'"
    assert 'score' not in detscore.__dict__  # lent, not a global the classic function could see
