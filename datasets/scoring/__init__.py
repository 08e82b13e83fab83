"""One call that scores a whole data set: every class, many IoU thresholds.

    from detscore.scoring import score        # datasets.scoring on 2.7
    report = score('VOC2007/Annotations/{}.xml', 'VOC2007/ImageSets/Main/test.txt',
                   'results/comp4_det_test_{}.txt', iou='0.5:0.95')
    report.ap['dog'][0.5], report.mean_ap[0.5], report.curve('dog', 0.5)

With strict reading, each class's recall, precision and AP at each
threshold are, to the last bit, what the classic `detscore` function returns
for that class and `ovthresh`. The native half (`_scoring`) reads the files
and matches the detections on native threads; this half checks the
arguments, falls back to the host's readers for what the native ones refuse,
ranks the detections with numpy's own argsort, and makes the report.
"""
from __future__ import division, print_function

import collections

from .arguments import (METRICS, DEFAULT_IOU_STEP, ScoringError, ScoringWarning, iou_thresholds, _images_of,
                        _method_of, _template, _thread_count)
import numpy as np

from .cache import CACHE_FILE, CacheProgress, print_progress, _verified_cache_table
from .detections import (_detections_from_arrays, _detections_from_files, _empty_detections, _rank_all,
                         box_format_warning)
from .ground_truth import VOC_CLASSES, default_classes, _from_records, _read_annotation_files
from .columns import detections_of_columns, truth_of_columns
from .engine import background_of, report_of
from .hints import announce, announce_slices
from .native import (ERROR_TYPES, OUTCOME_FALSE_POSITIVE, OUTCOME_IGNORED, OUTCOME_REMOVED, OUTCOME_TRUE_POSITIVE,
                     PYTHON3, _native, _text_types)  # noqa: F401 (_native: the tests reach the native half here)
from . import presentation  # noqa: F401 (the command's tables)
from .report import ByThreshold, ErrorCount, Report, Summary, curve_of, hundred_one_point_ap
from .views import PROTOCOL_DEFAULT, AREA_RANGES, area_ranges, detection_caps, protocol_of, summary_settings, \
    voc_recall_points

# Public names whose modules load when first asked for: a scoring run of
# the command needs none of them, and each costs its import (the COCO
# files, the Evaluator, the bootstrap, the data set's check).
_ON_FIRST_USE = {'CocoEvaluation': 'coco', 'Evaluator': 'evaluator', 'compare': 'bootstrap',
                 'Comparison': 'bootstrap', 'Interval': 'bootstrap', 'check': 'check', 'CheckReport': 'check'}


def __getattr__(name):
    """The names of _ON_FIRST_USE, each loaded once (3.7 and later ask here)."""
    if name not in _ON_FIRST_USE:
        raise AttributeError('module %r has no attribute %r' % (__name__, name))
    import importlib
    value = getattr(importlib.import_module('.' + _ON_FIRST_USE[name], __name__), name)
    globals()[name] = value
    return value


if not PYTHON3:  # 2.7 asks no module for a missing name: all of them now
    for _name in _ON_FIRST_USE:
        __getattr__(_name)

__all__ = ['score', 'export_coco', 'Evaluator', 'CocoEvaluation', 'compare', 'Comparison', 'Interval', 'Report', 'ByThreshold', 'Summary', 'AREA_RANGES', 'ScoringError',
           'ScoringWarning', 'iou_thresholds', 'curve_of', 'hundred_one_point_ap',
           'default_classes', 'box_format_warning', 'METRICS', 'VOC_CLASSES', 'DEFAULT_IOU_STEP', 'CACHE_FILE',
           'CacheProgress', 'print_progress', 'OUTCOME_TRUE_POSITIVE', 'OUTCOME_FALSE_POSITIVE', 'OUTCOME_IGNORED',
           'OUTCOME_REMOVED', 'ERROR_TYPES', 'ErrorCount']


def _ground_truth(annotations, images, cachedir, tolerant, threads, progress, reread=False):
    if isinstance(annotations, dict):
        return _from_records(annotations, images)
    annopath = _template(annotations, 'annotations', 'image id')
    if cachedir is not None and not tolerant:
        return _verified_cache_table(annopath, images, cachedir, threads, progress, reread)
    return _read_annotation_files(annopath, images, tolerant, threads)


def score(annotations=None, imageset=None, detections=None, classes=None, iou=PROTOCOL_DEFAULT, metric='area', cachedir=None,
          tolerant=False, threads=None, errors='raise', skip_trailing_blank_lines=False,
          missing_detections='error', progress=print_progress, ties='numpy', unlisted='error', areas=None,
          max_detections=None, summary=False, diagnose=False, background=0.1, reread=False, protocol=None,
          coco=None, results=None, difficult=None, recall_points=None, slices=None, tags=None):
    """Scores every class at every IoU threshold; returns a Report.

    annotations  a path template ('.../Annotations/{}.xml', '{}' the image
                 id), or a dict: image id -> list of records (dicts with
                 'name', 'difficult' and 'bbox' [xmin, ymin, xmax, ymax])
    imageset     the image list file (one id per line), or a list of ids
    detections   a path template ('{}' the class), or a dict: class ->
                 (image_ids, scores, boxes) with boxes of shape (n, 4)
    classes      the classes to score; default: those with objects in the
                 listed images
    iou          a threshold, a list, or a text such as '0.5:0.95' or '0.5,0.75';
                 default 0.5 (VOC protocol), the reference's 0.5:0.95 (COCO)
    metric       'area' or '11point' (the classic voc_ap), or '101point'
    cachedir     strict reading: the folder whose annots.pkl the classic
                 function shares; None reads the annotation files
    tolerant     read labelling-tool files: decimal coordinates, missing
                 difficult/pose/truncated (never uses annots.pkl)
    threads      native threads (default: the processors this process may use)
    errors       'raise': a detection file that cannot be read raises; 'collect':
                 its class gets no detections and report.unreadable[class] its message
    skip_trailing_blank_lines
                 blank lines at the end of a detection file are not an error
    missing_detections
                 'error': a class without a detection file raises; 'empty': it has
                 no detections, and report.absent lists it
    unlisted     'error': a detection of an image outside the image list is an error;
                 'skip': it is left out (a subset of the images is scored)
    ties         the order of equal confidences: 'numpy' (numpy's default sort, as the
                 classic function ranks: exact with it on each machine, but releases and
                 processors differ) or 'file' (a stable order: as in the files, the same
                 on every machine)
    progress     while annots.pkl is brought up to date, called with a
                 CacheProgress(done, total, saved_to) for each progress line;
                 the default prints the classic function's lines; None: silent
    areas        object-size ranges scored: None ('all'), a name ('all', 'small',
                 'medium', 'large'), a list of names, or a dict name -> (lo, hi)
                 of box areas in pixels; the report's ap means the first
    max_detections  None (no cap), N, or a list: per image and class, only the
                 first N ranked detections are kept; the report's ap means the first
    summary      score what report.summary() needs: IoU 0.5:0.95, the four
                 areas, caps 100, 1 and 10 (leave iou, areas, max_detections out)
    diagnose     type each false positive of the first area and cap (duplicate,
                 classification, localisation, both, background) with what each
                 type costs: report.false_positives; `background` the overlap at
                 or below which a box overlaps nothing
    reread       read every file again: nothing kept from an earlier call is
                 taken on its file's identity (device, inode, size, times),
                 which a file rewritten through a shared memory map can keep
    protocol     'voc' (the default on a VOC layout) or 'coco' (the default with
                 coco=): the COCO protocol's matching, areas, caps and 101 recall
                 points, to the bit its reference tool's figures (report.coco)
    coco, results  a COCO ground truth file (or the dict of its JSON) and its
                 detections: a COCO results file (or the list of its JSON)
    difficult    under the COCO protocol on a VOC layout, what a difficult object
                 is: 'crowd' (the default: a crowd region, as converters mark it),
                 'ignore' (never counts, matched once) or 'count' (an object)
    recall_points  the recall points of the interpolated AP: under the COCO
                 protocol (default 0:1, 101), or of metric='101point' under
                 VOC's (default its own 0, 0.01, ..., 1), in the order given
    slices       parts of the data set, each scored whole (report.at(slice=name)):
                 a text of conditions that all hold, such as 'truncated=1',
                 'pose=Left,occluded=0' (an object's element) or 'tag=night' (an
                 image's tag), a dict of them, or a list; see docs/api.md
    tags         the images' tags for tag= slices: a CSV file (image id, tag per
                 line) or a dict image id -> a tag or a list of tags
    """
    protocol = protocol_of(protocol, coco is not None)
    if coco is not None or results is not None:
        if annotations is not None or imageset is not None or detections is not None:
            raise ScoringError('coco and results: give them instead of annotations, imageset and detections')
        if protocol != 'coco':
            raise ScoringError("protocol='voc' on COCO files is not available: score them with protocol='coco'")
    if protocol == 'coco':
        return _score_coco(annotations, imageset, detections, classes, iou, metric, cachedir, tolerant, threads,
                           errors, skip_trailing_blank_lines, missing_detections, progress, unlisted, areas,
                           max_detections, diagnose, background, reread, coco, results, difficult, recall_points,
                           slices, tags)
    if difficult is not None:
        raise ScoringError("difficult: only under protocol='coco'")
    if annotations is None or imageset is None or detections is None:
        raise ScoringError('score: give annotations, imageset and detections (or coco= and results=)')
    if iou is PROTOCOL_DEFAULT:
        iou = 0.5
    if unlisted not in ('error', 'skip'):
        raise ScoringError("unlisted: 'error' or 'skip', got %r" % (unlisted,))
    if ties not in ('numpy', 'file'):
        raise ScoringError("ties: 'numpy' or 'file', got %r" % (ties,))
    if missing_detections not in ('error', 'empty'):
        raise ScoringError("missing_detections: 'error' or 'empty', got %r" % (missing_detections,))
    if errors not in ('raise', 'collect'):
        raise ScoringError("errors: 'raise' or 'collect', got %r" % (errors,))
    method = _method_of(metric)
    points = voc_recall_points(recall_points, method)
    if summary:
        thresholds, ranges, caps = summary_settings(iou, areas, max_detections)
    else:
        thresholds, ranges, caps = iou_thresholds(iou), area_ranges(areas), detection_caps(max_detections)
    threads = _thread_count(threads)
    background = background_of(background) if diagnose else None
    if reread:
        _forget_kept_files()
    images = _images_of(imageset)
    if progress is not None and not callable(progress):
        raise ScoringError('progress: a callable or None, got %r' % (progress,))
    failures = {} if errors == 'collect' else None
    missing = [] if missing_detections == 'empty' else None
    empty = []
    if isinstance(annotations, tuple) or isinstance(detections, tuple):
        if len(images.ids) != len(images.listed):
            raise ScoringError('imageset: with columns, image_index indexes the list: each image once')
        truth, classes, ranked = _columns(annotations, detections, classes, len(images.ids))
    else:
        truth = _ground_truth(annotations, images, cachedir, bool(tolerant), threads, progress, bool(reread))
        classes = _classes(classes, truth)
        for c in classes:
            if c in truth.unreadable:  # where the classic evaluation of c fails
                raise ScoringError(truth.unreadable[c])
        ranked = _detections(detections, classes, truth, images, threads, failures, skip_trailing_blank_lines,
                             missing, empty, unlisted == 'skip')
    _rank_all([ranked[c] for c in classes], threads, ties)
    report = report_of(truth, images, classes, ranked, thresholds, method, ranges, caps, threads, ties,
                     failures=failures, missing=missing, empty=empty, background=background, recall_points=points)
    report.slices = _slice_reports(
        slices, tags, annotations, images, truth, ranked, threads,
        lambda part_truth, part_images, part_ranked: report_of(
            part_truth, part_images, classes, part_ranked, thresholds, method, ranges, caps, threads, ties,
            failures=failures, missing=missing, empty=empty, background=background, recall_points=points),
        lambda part_ranked: _rank_all([part_ranked[c] for c in classes], threads, ties))
    announce(report)
    announce_slices(report)
    return report


def _slice_reports(slices, tags, *rest):
    """Each slice's report (see slices.py), whose module loads only when a
    slice or tags are given."""
    if slices is None and tags is None:
        return collections.OrderedDict()
    from .slices import slice_reports
    return slice_reports(slices, tags, *rest)


def _score_coco(annotations, imageset, detections, classes, iou, metric, cachedir, tolerant, threads, errors,
                skip_trailing_blank_lines, missing_detections, progress, unlisted, areas, max_detections, diagnose,
                background, reread, coco, results, difficult, recall_points, slices=None, tags=None):
    """score() under the COCO protocol: of COCO files, or of a VOC layout."""
    from .coco import coco_areas, coco_caps, coco_recall_points, coco_report, coco_thresholds, score_coco_files, \
        voc_as_coco
    if metric != 'area':
        raise ScoringError("metric: the COCO protocol has its own (101 recall points); leave metric out")
    background = background_of(background) if diagnose else None
    thresholds = coco_thresholds(iou)
    points = coco_recall_points(recall_points)
    ranges, caps = coco_areas(areas), coco_caps(max_detections)
    if coco is not None:
        if difficult is not None:
            raise ScoringError('difficult: COCO files mark crowd regions themselves (iscrowd)')
        if reread:
            _forget_kept_files()
        report = score_coco_files(coco, results, thresholds, points, ranges, caps, threads, background, slices, tags)
        announce(report, stacklevel=4)  # at score()'s caller
        announce_slices(report, stacklevel=4)
        return report
    if annotations is None or imageset is None or detections is None:
        raise ScoringError('score: give annotations, imageset and detections (or coco= and results=)')
    threads = _thread_count(threads)
    images, truth, classes, ranked, missing = _voc_layout(annotations, imageset, detections, classes, cachedir,
                                                          tolerant, threads, errors, skip_trailing_blank_lines,
                                                          missing_detections, progress, unlisted, reread)
    rule = 'crowd' if difficult is None else difficult

    def report_of_part(part_truth, part_images, part_ranked):
        objects, found = voc_as_coco(part_truth, classes, part_ranked, rule)
        part = coco_report(objects, found, classes, np.arange(1, len(classes) + 1),
                           np.arange(1, len(part_images.ids) + 1), thresholds, points, ranges, caps, threads,
                           background=background)
        part.absent = list(missing or ())
        part.image_ids = list(part_images.ids)
        return part
    report = report_of_part(truth, images, ranked)
    # The COCO pass ranks each part's detections itself: nothing to rank before.
    report.slices = _slice_reports(slices, tags, annotations, images, truth, ranked, threads, report_of_part,
                                   lambda part_ranked: None)
    announce(report, stacklevel=4)  # at score()'s caller
    announce_slices(report, stacklevel=4)
    return report


def _voc_layout(annotations, imageset, detections, classes, cachedir, tolerant, threads, errors,
                skip_trailing_blank_lines, missing_detections, progress, unlisted, reread):
    """A VOC layout read as score() reads it, for the COCO protocol and its
    files: the images, the truth, the classes, their detections in file
    order, and the classes without a detection file."""
    if reread:
        _forget_kept_files()
    images = _images_of(imageset)
    failures = {} if errors == 'collect' else None
    missing = [] if missing_detections == 'empty' else None
    truth = _ground_truth(annotations, images, cachedir, bool(tolerant), threads, progress, bool(reread))
    classes = _classes(classes, truth)
    if detections is None:
        return images, truth, classes, None, missing
    ranked = _detections(detections, classes, truth, images, threads, failures, skip_trailing_blank_lines,
                         missing, [], unlisted == 'skip')
    if failures:
        raise ScoringError('detections: %s' % '; '.join('%s: %s' % kv for kv in sorted(failures.items())))
    return images, truth, classes, ranked, missing


def export_coco(annotations, imageset, truth_path, detections=None, results_path=None, classes=None,
                difficult='crowd', cachedir=None, tolerant=False, threads=None, progress=print_progress):
    """Writes a VOC layout as a COCO ground truth file at truth_path (and
    its detections as a COCO results file at results_path), as the COCO
    protocol scores the layout: the reference tool then gives the figures
    of score(..., protocol='coco') to the bit. difficult 'crowd' writes
    difficult objects as iscrowd 1; 'count' as plain objects; 'drop'
    leaves them out. Returns the paths written."""
    from .coco import results_document, truth_document, voc_as_coco, write_json
    if difficult not in ('crowd', 'count', 'drop'):
        raise ScoringError("difficult: 'crowd', 'count' or 'drop', got %r" % (difficult,))
    if (detections is None) != (results_path is None):
        raise ScoringError('detections and results_path: give both, or neither')
    images, truth, classes, ranked, _ = _voc_layout(annotations, imageset, detections, classes, cachedir, tolerant,
                                                    _thread_count(threads), 'raise', False, 'error', progress,
                                                    'error', False)
    objects, found = voc_as_coco(truth, classes, ranked or dict((c, _empty_detections()) for c in classes),
                                 difficult)
    written = [write_json(truth_path, truth_document(images.ids, classes, objects))]
    if results_path is not None:
        written.append(write_json(results_path, results_document(found)))
    return written


def _forget_kept_files():
    """Drops what the last call kept by file identity: the image list, its
    detections and the annotation table, and the COCO files."""
    from . import arguments, cache, coco, detections
    coco._last_files.clear()
    arguments._last_images[0] = None
    detections._last_detections.clear()
    detections._last_list[0] = None
    cache._last_cache_table = (None, None)


def _classes(classes, truth):
    """The classes to score: those given (names), or the default of the truth's."""
    if classes is None:
        counts = truth.class_counts()
        return default_classes([n for n in truth.names if counts[n] > 0])
    classes = [classes] if isinstance(classes, _text_types) else list(classes)
    for c in classes:
        if not isinstance(c, _text_types):
            raise ScoringError('classes: class names must be str, got %r' % (c,))
    return classes


def _columns(annotations, detections, classes, image_count):
    """Ground truth and detections as columns: labels index `classes`, or
    are names (then `classes` may be left out: the truth's names)."""
    if not (isinstance(annotations, tuple) and isinstance(detections, tuple)):
        raise ScoringError('annotations and detections: give both as columns (tuples of arrays), or neither')
    names = None if classes is None else _classes(classes, None)
    truth = truth_of_columns(names if names is not None else [], image_count, annotations, learn=names is None)
    if names is None:
        names = _classes(None, truth)
        known = list(truth.names)
        ranked = detections_of_columns(known, image_count, detections)
        for c in known:
            if c not in names and len(ranked[c].image):
                raise ScoringError('detections: the class %r has no objects in the ground truth' % (c,))
    else:
        ranked = detections_of_columns(names, image_count, detections)
    return truth, names, ranked


def _detections(detections, classes, truth, images, threads, failures, skip_trailing_blank_lines, missing, empty,
                skip_unlisted):
    """Each class's detections, from a dict of arrays or from files."""
    counts = truth.class_counts()
    if isinstance(detections, dict):
        for c in detections:
            if c not in classes and c not in counts:
                raise ScoringError('detections: the class %r has no objects in the ground truth' % (c,))
        return dict((c, _detections_from_arrays(c, detections[c], images, skip_unlisted) if c in detections
                     else _empty_detections()) for c in classes)
    template = _template(detections, 'detections', 'class name')
    ranked = _detections_from_files(template, classes, images, threads, failures, skip_trailing_blank_lines,
                                    missing, empty, skip_unlisted)
    if missing and len(missing) == len(classes):
        raise ScoringError('detections: no detection file found: looked for %s (%s, ...)' % (
            template, template.format(classes[0])))
    return ranked
