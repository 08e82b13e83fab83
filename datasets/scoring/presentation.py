"""How a report is shown: its tables as text, CSV and markdown, the
summary's twelve numbers, the warnings under a table, and the figures the
command prints (each class's status, the rows, the means). One renderer for
str(report) and for the command. Functions of a report; nothing here
computes a score."""
from __future__ import division, print_function

import collections
import io
import math

from .arguments import plain_sum
from .native import PYTHON3

NO_DETECTIONS, NO_OBJECTS, ERROR = 'no detections', 'no objects', 'error'

# A spreadsheet reads a cell that starts with one of these as a formula.
_FORMULA_STARTS = ('=', '+', '-', '@', '\t', '\r')


# ---- the figures the tables show ------------------------------------------------

def status(report, c):
    """'error', 'no objects', 'no detections' or ''."""
    if c in report.unreadable:
        return ERROR
    if report.objects[c] == 0:
        return NO_OBJECTS
    if c in report.absent or c in report.empty:
        return NO_DETECTIONS
    return ''


def rows(report):
    """Per class: its counts, its status and its AP per threshold (None
    where it has no AP: no objects, or an error)."""
    found = []
    for c in report.classes:
        state = status(report, c)
        aps = [None if state in (ERROR, NO_OBJECTS) else report.ap[c][t] for t in report.thresholds]
        found.append({'class': c, 'objects': report.objects[c], 'detections': report.detections[c],
                      'status': state, 'ap': aps})
    return found


def means(report):
    """The mean AP per threshold (None without a class to take it over),
    and how many classes it is over: those with objects and without an
    error."""
    count = len(report.classes_in_mean)
    return [report.mean_ap[t] if count else None for t in report.thresholds], count


def failed_count(report):
    """Classes with objects whose detections could not be read."""
    return len([c for c in report.classes if c in report.unreadable and report.objects[c] > 0])


def threshold_heads(report):
    """A column head per threshold, and one for the mean over them when
    there are several."""
    def text(t):
        return threshold_text(t, report.protocol)
    heads = ['AP@%s' % text(t) for t in report.thresholds]
    if len(heads) > 1:
        heads.append('AP@[%s]' % ';'.join(text(t) for t in report.thresholds)
                     if len(heads) <= 3 else 'AP@[%s:%s]' % (text(report.thresholds[0]), text(report.thresholds[-1])))
    return heads


def threshold_text(t, protocol='voc'):
    """A threshold as the tables write it: its shortest decimal. Under the
    COCO protocol to 12 places: its thresholds are numpy linspace values
    (0.8999999999999999 for 0.9), which its own tools print as decimals."""
    return '%.12g' % float(t) if protocol == 'coco' else repr(float(t))


def mean_over_thresholds(values):
    """The mean of one row over the thresholds; None where one is None."""
    return plain_sum(values) / len(values) if values and None not in values else None


def mean_label(count, failed=0):
    """The mean's row head: over how many classes, and how many failed
    (left out, so that the mean is not the data set's)."""
    if failed:
        return 'mean over %d of %d classes: %d failed' % (count, count + failed, failed)
    return 'mean (%d class%s)' % (count, '' if count == 1 else 'es')


def _cells(report, aps):
    values = list(aps)
    if len(report.thresholds) > 1:
        values.append(mean_over_thresholds(aps))
    return values


# ---- the AP table -----------------------------------------------------------------

def format_table(report, kind, settings):
    """The AP table: kind 'table' (after the `settings` lines and a blank
    one), 'csv' (after a comment line of the first of them) or 'markdown'
    (with that line as a caption above it)."""
    return {'table': _text, 'csv': _csv, 'markdown': _markdown}[kind](report, list(settings))


def _text(report, settings):
    found = rows(report)
    heads = threshold_heads(report)
    mean_values, count = means(report)
    label = mean_label(count, failed_count(report))
    width = max([len('class'), len(label)] + [len(one_line(r['class'])) for r in found])
    cells = [max(6, len(h)) for h in heads]

    def line(name, objects, detections, values, state=''):
        text = '  '.join('%*s' % (w, v if isinstance(v, str) else ('-' if v is None else '%.4f' % v))
                         for w, v in zip(cells, values))
        return ('%-*s  %7s  %10s  %s  %s' % (width, name, objects, detections, text, state)).rstrip()

    lines = (settings + ['']) if settings else []
    lines.append(line('class', 'objects', 'detections', heads))
    for r in found:
        lines.append(line(one_line(r['class']), r['objects'], r['detections'], _cells(report, r['ap']), r['status']))
    lines.append(line(label, '', '', _cells(report, mean_values)))
    return '\n'.join(lines)


def _csv(report, settings):
    import csv
    out = io.StringIO() if PYTHON3 else io.BytesIO()
    writer = csv.writer(out, lineterminator='\n')
    if settings:
        out.write('# %s\n' % settings[0])
    writer.writerow(['class', 'objects', 'detections', 'status'] + threshold_heads(report))
    for r in rows(report):
        writer.writerow([csv_text(r['class']), r['objects'], r['detections'], r['status']] +
                        ['' if v is None else repr(v) for v in _cells(report, r['ap'])])
    mean_values, count = means(report)
    writer.writerow([mean_label(count, failed_count(report)), '', '', ''] +
                    ['' if v is None else repr(v) for v in _cells(report, mean_values)])
    return out.getvalue().rstrip('\n')


def _markdown(report, settings):
    heads = threshold_heads(report)
    lines = ['*%s*' % settings[0], ''] if settings else []
    lines += ['| class | objects | detections | %s | status |' % ' | '.join(heads),
              '|---|---:|---:|%s|---|' % '|'.join('---:' for _ in heads)]
    for r in rows(report):
        lines.append('| %s | %d | %d | %s | %s |' % (markdown_text(r['class']), r['objects'], r['detections'], ' | '.join(
            '-' if v is None else '%.4f' % v for v in _cells(report, r['ap'])), r['status']))
    mean_values, count = means(report)
    lines.append('| %s | | | %s | |' % (mean_label(count, failed_count(report)), ' | '.join(
        '-' if v is None else '%.4f' % v for v in _cells(report, mean_values))))
    return '\n'.join(lines)


# ---- the summary --------------------------------------------------------------------

def format_summary(report, kind, settings):
    """The twelve numbers: kind 'table', 'csv' or 'markdown', with the
    settings as format_table() has them."""
    figures = report.summary()
    span = '%s:%s' % (threshold_text(report.thresholds[0], report.protocol),
                      threshold_text(report.thresholds[-1], report.protocol))
    what = [('IoU ' + span, 'all', 100), ('IoU 0.5', 'all', 100), ('IoU 0.75', 'all', 100)]
    what += [('IoU ' + span, a, 100) for a in ('small', 'medium', 'large')]
    what += [('IoU ' + span, 'all', c) for c in (1, 10, 100)]
    what += [('IoU ' + span, a, 100) for a in ('small', 'medium', 'large')]
    lines_of = [(name, value, iou, area, cap) for name, value, (iou, area, cap) in zip(figures._fields, figures, what)]
    settings = list(settings)
    if kind == 'csv':
        import csv
        out = io.StringIO() if PYTHON3 else io.BytesIO()
        if settings:
            out.write('# %s\n' % settings[0])
        writer = csv.writer(out, lineterminator='\n')
        writer.writerow(['figure', 'value', 'iou', 'area', 'max_detections'])
        for name, value, iou, area, cap in lines_of:
            writer.writerow([name, '' if math.isnan(value) else repr(value), iou[4:], area, cap])
        return out.getvalue().rstrip('\n')
    if kind == 'markdown':
        lines = ['*%s*' % settings[0], ''] if settings else []
        lines += ['| figure | value | IoU | area | max detections |', '|---|---:|---|---|---:|']
        lines += ['| %s | %s | %s | %s | %d |' % (name, figure_text(value), iou[4:], area, cap)
                  for name, value, iou, area, cap in lines_of]
        return '\n'.join(lines)
    lines = settings + ['']
    lines += ['%-9s  %6s  %-12s  area %-6s  max %3d per image' % (name, figure_text(value), iou, area, cap)
              for name, value, iou, area, cap in lines_of]
    return '\n'.join(lines)


# ---- text from users' files, made safe for a table ------------------------------------

def warning_keys(warnings, classes):
    """The order warnings are shown in: the data set's (None) first, then
    each class's in the table's order."""
    return ([None] if None in warnings else []) + [c for c in classes if c in warnings]


def warning_lines(warnings, classes):
    """The warnings under a table: a head line, then one line each, in
    warning_keys' order; none without."""
    keys = warning_keys(warnings, classes)
    if not keys:
        return []
    return ['', 'warnings:'] + ['  %s' % one_line(warnings[k] if k is None else '%s: %s' % (k, warnings[k]))
                               for k in keys]


def one_line(text):
    """A name from a user's file as one line of a table: its line breaks
    written as \\n and \\r."""
    return text.replace('\r', '\\r').replace('\n', '\\n')


def markdown_text(text):
    """A name as one markdown cell: one line, its | escaped."""
    return one_line(text).replace('|', '\\|')


def csv_text(text):
    """A name as a CSV text cell on one line that no spreadsheet runs: one
    that would start a formula is prefixed with a quote."""
    return "'" + one_line(text) if text.startswith(_FORMULA_STARTS) else one_line(text)


def figure_text(value):
    """A figure to 4 places; '-' for one that is not defined (no objects that count)."""
    return '-' if value is None or math.isnan(value) else '%.4f' % value


# ---- the confusion matrix ---------------------------------------------------------

def format_confusion(found):
    """A Confusion as text: a row per object class and background, a column
    per detection class and missed, then the confidences kept from."""
    heads = [one_line(c) for c in found.columns]
    names = [one_line(r) for r in found.rows]
    width = max([len('objects \\ detections')] + [len(n) for n in names])
    widths = [max(len(h), len(str(int(found.counts[:, j].max()))) if len(found.counts) else 1)
              for j, h in enumerate(heads)]
    lines = ['confusion at IoU %s (rows: the objects\' class; columns: the detections\')' % threshold_text(found.iou),
             '  '.join(['objects \\ detections'.ljust(width)] + [h.rjust(w) for h, w in zip(heads, widths)])]
    for name, row in zip(names, found.counts):
        lines.append('  '.join([name.ljust(width)] + [str(int(v)).rjust(w) for v, w in zip(row, widths)]))
    lines.append('kept from confidence: %s' % ', '.join(
        '%s %s' % (one_line(c), '-' if v == float('-inf') else '%.4g' % v) for c, v in found.confidence.items()))
    return '\n'.join(lines)


# ---- operating points and calibration ---------------------------------------------

def best_points(report, iou):
    """Each class's best-F1 point at one threshold (class -> OperatingPoint,
    in class order), and the mean F1's best (confidence, F1)."""
    return (collections.OrderedDict((c, report.operating_point(c, iou).best) for c in report.classes),
            report.mean_f1(iou).best)


def format_operating_points(report, iou, points=None):
    """Each class's best-F1 point at one threshold, then the one confidence
    for every class (the mean F1's best on the grid k/1000); `points`: those
    of best_points, where already found."""
    protocol = report.protocol
    bests, (confidence, f1) = points or best_points(report, iou)
    rows = []
    for c, best in bests.items():
        rows.append([one_line(c)] + ['-' if v != v else '%.4f' % v
                                     for v in (best.f1, best.confidence, best.precision, best.recall)])
    heads = ['class', 'best F1', 'at confidence', 'precision', 'recall']
    widths = [max([len(h)] + [len(r[k]) for r in rows]) for k, h in enumerate(heads)]
    lines = ['operating points at IoU %s (all detections at or above the confidence kept)' % threshold_text(iou, protocol)]
    for k, row in enumerate([heads] + rows):
        lines.append('  '.join([row[0].ljust(widths[0])] + [cell.rjust(w) for cell, w in zip(row[1:], widths[1:])]))
    lines.append('one confidence for every class: %s' % (
        'none (no class has both detections and objects)' if confidence != confidence else
        '%.3f (mean F1 %.4f over the classes with objects)' % (confidence, f1)))
    return '\n'.join(lines)


def format_calibration(found, iou, protocol='voc'):
    """A Calibration as text: ECE and MCE per class and pooled, then the
    pooled bins."""
    figure = lambda v: '-' if v != v else '%.4f' % v  # noqa: E731
    lines = ['calibration at IoU %s: whether a confidence reads as the chance of a true positive '
             '(ignored detections left out)' % threshold_text(iou, protocol)]
    rows = [[one_line(c), str(part['detections']), figure(part['ece']), figure(part['mce'])]
            for c, part in list(found.classes.items()) + [('all classes', found.pooled)]]
    heads = ['class', 'detections', 'ECE', 'MCE']
    widths = [max([len(h)] + [len(r[k]) for r in rows]) for k, h in enumerate(heads)]
    for row in [heads] + rows:
        lines.append('  '.join([row[0].ljust(widths[0])] + [cell.rjust(w) for cell, w in zip(row[1:], widths[1:])]))
    lines.append('all classes, by confidence:')
    for b in found.pooled['bins']:
        lines.append('  [%.3f, %.3f%s  %7d detections  mean confidence %s  correct %s' % (
            b.lo, b.hi, ']' if b.hi == 1 else ')', b.count, figure(b.mean_confidence), figure(b.correct)))
    return '\n'.join(lines)


# ---- the annotations to check ---------------------------------------------------

def format_suspects(found, iou, protocol='voc'):
    """Suspects as text: a line each, most confident first, pairs last."""
    if not found:
        return 'annotations to check at IoU %s: none' % threshold_text(iou, protocol)
    lines = ['annotations to check at IoU %s: %d (most confident first; duplicates last)' % (
        threshold_text(iou, protocol), len(found))]
    heads = ('kind', 'image', 'class', 'confidence', 'box', 'why')
    rows = [(s.kind, one_line(str(s.image)), one_line(s.classname),
             '-' if s.confidence is None else '%.4f' % s.confidence, ' '.join('%g' % v for v in s.box), s.reason)
            for s in found]
    widths = [max(len(h), max(len(r[k]) for r in rows)) for k, h in enumerate(heads[:-1])]
    for row in [heads] + rows:
        lines.append('  '.join([cell.ljust(w) for cell, w in zip(row[:-1], widths)] + [row[-1]]))
    return '\n'.join(lines)


# ---- the images to look at --------------------------------------------------------

def images_csv(found, iou, protocol='voc'):
    """The images to look at as CSV text: a row per image and class, the
    images largest cost first, their classes in the report's order."""
    import csv
    buffer = io.StringIO() if PYTHON3 else io.BytesIO()
    writer = csv.writer(buffer, lineterminator='\n')
    types = None
    for entry in found:
        for figures in entry.classes.values():
            if figures.false_positive_types is not None:
                types = list(figures.false_positive_types._fields)
            break
        if types is not None:
            break
    writer.writerow(['image', 'image cost', 'class', 'true positives', 'false positives'] +
                    ['false positives: %s' % t for t in types or []] + ['missed', 'cost at IoU %s' % threshold_text(iou, protocol)])
    for entry in found:
        for c, figures in entry.classes.items():
            writer.writerow([csv_text(str(entry.image)), repr(entry.cost), csv_text(c), figures.true_positives,
                             figures.false_positives] + list(figures.false_positive_types or ()) +
                            [figures.missed, repr(figures.cost)])
    text = buffer.getvalue()
    return text if PYTHON3 else text.decode('utf-8')
