"""The scoring tail that score() and the Evaluator share: the engine's one
pass over every class, and the Report of it with the warnings that name a
doubtful figure."""
from __future__ import division, print_function

import numpy as np

from .arguments import ScoringError
from .detections import Findings, box_form_warning, repeated_lines_warning
from .ground_truth import default_classes
from .native import AP_METHODS, _native
from .report import ClassScores, Report, unpacked_outcomes, _host_ap, _numpy_sum_block
from .views import native_points


def background_of(background):
    """The background overlap of a diagnosis, checked."""
    try:
        value = float(background)
    except (TypeError, ValueError):
        value = float('nan')
    if not 0.0 <= value < 1.0:
        raise ScoringError('background: an overlap, 0 <= background < 1, got %r' % (background,))
    return value


def report_of(truth, images, classes, ranked, thresholds, method, ranges, caps, threads, ties, failures=None,
            missing=None, empty=(), background=None, recall_points=None):
    """Scores the ranked detections of every class in the engine's one pass;
    the report, with the warnings that name a doubtful figure."""
    counts = truth.class_counts()
    with_objects = [n for n in truth.names if counts[n] > 0]
    class_ids = dict((n, i) for i, n in enumerate(truth.names))
    jobs = [ranked[c].native(class_ids.get(c, -2)) for c in classes]
    scored = _native.score(truth=truth.native(images), jobs=jobs, thresholds=thresholds, method=method,
                           sum_block=_numpy_sum_block(), threads=threads, areas=[r for _, r in ranges], caps=caps,
                           background=background, recall_points=native_points(recall_points))
    results = {}
    per_area = len(caps) * len(thresholds)
    for c, result in zip(classes, scored):
        if ranked[c].findings is None:
            ranked[c].findings = Findings(result.tied, result.repeated, result.box_form)
        outcomes = np.frombuffer(result.outcomes, dtype=np.uint8)
        n = len(ranked[c].image)
        rows = len(result.aps)
        aps = [ap if ap is not None else _ap_left_to_host(unpacked_outcomes(outcomes, rows, n, k, k + 1)[0],
                                                             result.npos[k // per_area], ranges[k // per_area][1],
                                                             method, recall_points)
               for k, ap in enumerate(result.aps)]
        results[c] = ClassScores(result.npos, outcomes, n, aps, result.recalls, result.error_types, result.errors)
    warnings = {}
    for c in classes:
        findings = ranked[c].findings
        found = [box_form_warning(len(ranked[c].image), findings.box_form),
                 repeated_lines_warning(findings.repeated, len(ranked[c].image))]
        if counts.get(c, 0) == 0:
            hint = close_match(c, [k for k in with_objects if k != c])
            found.append('no objects in the listed images: left out of the mean%s' % (
                "; did you mean %r?" % hint if hint else ''))
        if c in empty:
            found.append('its detection file is empty: scored as AP 0')
        found = [w for w in found if w]
        if found:
            warnings[c] = '; '.join(found)
    repeated = len(images.listed) - len(images.ids)
    if repeated:
        # About the data set as a whole: under the key None.
        warnings[None] = ('the image list names %d image%s more than once: their objects count once per '
                          'listing' % (repeated, '' if repeated == 1 else 's'))
    sample_inputs = {'image_ids': images.ids, 'listed_times': images.times, 'truth': truth,
                     'sum_block': _numpy_sum_block(),
                     # Each class's images and ranking as they are now (a kept class may be ranked
                     # again later): put in rank order only when the bootstrap asks.
                     'ranked': dict((c, (ranked[c].image, ranked[c].order)) for c in classes),
                     # Each class's confidences and ranking, for the analyses of the
                     # confidences (operating points, calibration): ranked on use.
                     'confidence': dict((c, (ranked[c].confidence, ranked[c].order)) for c in classes),
                     # Each class's detections, for the confusion matrix across classes.
                     'detections': dict((c, ranked[c]) for c in classes)}
    return Report(classes, thresholds, AP_METHODS[method], results, len(images.listed), errors=failures,
                  missing=missing or (), warnings=warnings, empty=empty,
                  ground_truth_classes=default_classes(with_objects), ties=ties,
                  tied=[c for c in classes if ranked[c].findings.tied], areas=ranges, caps=caps,
                  sample_inputs=sample_inputs, background=background, recall_points=recall_points)


def _ap_left_to_host(outcomes, npos, area_range, method, recall_points=None):
    """The AP that the native pass left to the host. Without objects that
    count under an area range it is not defined (nan), as the recall is; with
    every area, it is what the classic statements give, whatever npos."""
    if npos == 0 and area_range is not None:
        return float('nan')
    return _host_ap(outcomes, npos, method, recall_points)


def close_match(name, known):
    """The known class that `name` most likely means, or None: the same name
    in other case or with spaces around it, else a close spelling."""
    import difflib
    lowered = dict((k.lower().strip(), k) for k in known)
    if name.lower().strip() in lowered:
        return lowered[name.lower().strip()]
    found = difflib.get_close_matches(name, known, n=1, cutoff=0.6)
    return found[0] if found else None
