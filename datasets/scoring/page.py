"""A report as one self-contained HTML page: the settings and warnings at
the top, the headline, the per-class table, and each plot as inline SVG.
Nothing it shows is computed here: every figure is the report's or its
analyses'. The page asks nothing of the network when opened (no fonts,
styles or scripts from elsewhere), reads without JavaScript, and its one
inline script only sorts the table.

Plot colours are of a palette that readers with the common colour-vision
deficiencies tell apart; where a plot has more series than it holds
(a line per class), the classes are grey and the mean is coloured."""
from __future__ import division, print_function

import math
import numbers

import numpy as np

from . import presentation
from .arguments import written_whole
from .native import ERROR_TYPES, PYTHON3, _classic

# Eight colours told apart under the common colour-vision deficiencies.
PALETTE = ('#0072B2', '#E69F00', '#009E73', '#CC79A7', '#56B4E9', '#D55E00', '#F0E442', '#000000')
GREY = '#BBBBBB'
# Points kept of a curve drawn: enough for the eye, few enough for the file.
CURVE_POINTS = 300

SECTIONS = (('settings', 'Settings and data'), ('warnings', 'Warnings'), ('headline', 'Headline'),
            ('classes', 'Per class'), ('pr-curves', 'Precision against recall'), ('ap-iou', 'AP against IoU'),
            ('summary', 'The twelve numbers'), ('error-types', 'False positives by type'),
            ('confusion', 'Confusion across classes'), ('confidence', 'F1, precision and recall against confidence'),
            ('reliability', 'Reliability of the confidences'), ('areas', 'Areas and slices'),
            ('suspects', 'Annotations to check'), ('images', 'Images to look at'))
# The annotations to check drawn, and listed, at most.
SUSPECTS_DRAWN, SUSPECTS_LISTED = 24, 200
# The images to look at listed.
IMAGES_LISTED = 20


def html_page(report, sources=(), interval=None, warnings=None, images=None):
    """The page's text. `sources`: (label, text) pairs shown with the
    settings (the files scored, say); `interval`: an Interval of the report,
    shown with the headline; `warnings`: the lines of its warnings section
    (by default report_warnings(report)); `images`: a path template of the
    image files ('{}' for the image id), whose images, where a file is a
    JPEG or PNG, are drawn under the boxes of the annotations to check."""
    lines = report_warnings(report) if warnings is None else list(warnings)
    bodies = {'settings': _settings(report, sources), 'warnings': _warnings(lines),
              'headline': _headline(report, interval), 'classes': _class_table(report),
              'pr-curves': _pr_curves(report), 'ap-iou': _ap_against_iou(report), 'summary': _summary(report),
              'error-types': _error_types(report), 'confusion': _confusion(report),
              'confidence': _confidence(report), 'reliability': _reliability(report), 'areas': _areas(report),
              'suspects': _suspects(report, images),
              'images': _images(report)}
    return _document('detscore report', SECTIONS, bodies)


def write_page(report, path, sources=(), interval=None, warnings=None, images=None):
    """The page as the file `path`, whole or not at all (a temporary file
    renamed over it). Returns the path."""
    return _write_whole(path, html_page(report, sources, interval, warnings, images))


COMPARISON_SECTIONS = (('settings', 'Settings and data'), ('warnings', 'Warnings'),
                       ('headline', 'The difference of the means'), ('classes', 'Per class'),
                       ('pr-curves', 'Precision against recall, both detectors'))


def comparison_page(comparison, sources=(), warnings=None):
    """A Comparison's page: A is the first report, B the second; every
    figure is the comparison's or the reports'."""
    a, b = comparison.reports
    lines = ([('A: %s' % w) for w in report_warnings(a)] + [('B: %s' % w) for w in report_warnings(b)]
             if warnings is None else list(warnings))
    bodies = {'settings': _settings(a, sources), 'warnings': _warnings(lines),
              'headline': _comparison_headline(comparison), 'classes': _comparison_table(comparison),
              'pr-curves': _pr_curves_of_two(a, b)}
    return _document('detscore comparison', COMPARISON_SECTIONS, bodies)


def write_comparison_page(comparison, path, sources=(), warnings=None):
    return _write_whole(path, comparison_page(comparison, sources, warnings))


def _document(title, sections, bodies):
    parts = [_HEAD.replace('detscore report', _escape(title))]
    parts.append('<nav>%s</nav>' % ' '.join('<a href="#%s">%s</a>' % (key, _escape(name))
                                          for key, name in sections))
    for key, name in sections:
        parts.append('<section id="%s"><h2>%s</h2>%s</section>' % (key, _escape(name), bodies[key]))
    parts.append(_SCRIPT + '</body></html>\n')
    return '\n'.join(parts)


def _write_whole(path, text):
    data = text.encode('utf-8') if PYTHON3 or not isinstance(text, bytes) else text
    return written_whole(path, lambda f: f.write(data))


def _comparison_headline(comparison):
    cells = []
    for t in comparison.thresholds:
        lo, hi = comparison.mean_interval[t]
        cells.append('<div class="headline"><span class="label">mAP@%s A - B</span> <span class="value">%s</span> '
                     '<span class="interval">[%s, %s], p %s</span></div>' % (
                         _escape(presentation.threshold_text(t, comparison.protocol)), _signed(comparison.mean_difference[t]),
                         _signed(lo), _signed(hi),
                         _figure(comparison.mean_p[t])))
    return ''.join(cells) + _note('%g%% bootstrap intervals over images, %d samples, seed %d, the same samples for '
                                  'both detectors.' % (100 * comparison.level, comparison.samples, comparison.seed))


def _comparison_table(comparison):
    heads = ['class']
    for t in comparison.thresholds:
        at = presentation.threshold_text(t, comparison.protocol)
        heads += ['A@' + at, 'B@' + at, 'A - B@' + at, 'interval@' + at, 'p@' + at]
    rows = []
    for c in comparison.classes:
        cells = ['<td data-value="%s">%s</td>' % (_escape(c), _escape(presentation.one_line(c)))]
        for t in comparison.thresholds:
            lo, hi = comparison.interval[c][t]
            for v, shown in ((comparison.ap_a[c][t], _figure(comparison.ap_a[c][t])),
                             (comparison.ap_b[c][t], _figure(comparison.ap_b[c][t])),
                             (comparison.difference[c][t], _signed(comparison.difference[c][t])),
                             (lo, '[%s, %s]' % (_signed(lo), _signed(hi))), (comparison.p[c][t], _figure(comparison.p[c][t]))):
                cells.append('<td class="number" data-value="%s">%s</td>' % (_number_attribute(v), shown))
        rows.append('<tr>%s</tr>' % ''.join(cells))
    return ('<table class="classes sortable"><thead><tr>%s</tr></thead><tbody>%s</tbody></table>' % (
        ''.join('<th>%s</th>' % _escape(h) for h in heads), ''.join(rows)) +
        _note('Where JavaScript runs, a click on a column head sorts by it.'))


def _pr_curves_of_two(a, b):
    panels = []
    t0 = a.thresholds[0]
    for c in a.classes:
        series = []
        for name, report, colour in (('A', a, PALETTE[0]), ('B', b, PALETTE[1])):
            if report.objects[c] and report.detections[c] and c not in report.unreadable:
                recall, precision = report.curve(c)
                series.append(('%s %s' % (name, _figure(report.ap[c][t0])), recall, precision, colour))
        if series:
            panels.append(_line_chart(series, presentation.one_line(c), 'recall', 'precision', width=300,
                                      height=200))
    if not panels:
        return _note('No class has both objects and detections.')
    return '<p>At IoU %s; A in blue, B in orange.</p><div class="multiples">%s</div>' % (
        _escape(_threshold(a, t0)), ''.join(panels))


# ---- text ------------------------------------------------------------------------

def _escape(text):
    if not isinstance(text, (str, type(u''))):
        text = str(text)
    if not PYTHON3 and isinstance(text, bytes):
        text = text.decode('utf-8', 'replace')
    return (text.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;').replace('"', '&quot;')
            .replace("'", '&#39;'))


def _note(text):
    return '<p class="note">%s</p>' % _escape(text)


def _figure(value):
    return presentation.figure_text(value)


def _number_attribute(value):
    """A figure as the table's data-value: exact (repr), or '' for none."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return ''
    if isinstance(value, numbers.Integral):
        return str(int(value))
    return repr(float(value))


def _threshold(report, t):
    return presentation.threshold_text(t, report.protocol)


# ---- sections --------------------------------------------------------------------

def _settings(report, sources):
    rows = [('detscore', getattr(_classic, '__version__', '?')),
            ('protocol', report.protocol), ('AP method', report.metric),
            ('IoU thresholds', ', '.join(_threshold(report, t) for t in report.thresholds)),
            ('tie rule', report.ties), ('images', report.image_count),
            ('objects that count', sum(report.objects[c] for c in report.classes)),
            ('classes', len(report.classes)), ('areas', ', '.join(report.areas)),
            ('max detections', ', '.join('none' if c is None else str(c) for c in report.max_detections))]
    rows += list(sources)
    return '<table class="settings">%s</table>' % ''.join(
        '<tr><th>%s</th><td>%s</td></tr>' % (_escape(k), _escape(v)) for k, v in rows)


def report_warnings(report):
    """Each doubt about the report's figures, a line each: its warnings (the
    data set's first), the classes with objects but no detection file, and
    those whose detections could not be read."""
    keys = presentation.warning_keys(report.warnings, report.classes)
    lines = [report.warnings[k] if k is None else '%s: %s' % (k, report.warnings[k]) for k in keys]
    missing = [c for c in report.absent if report.objects[c] > 0]
    if missing:
        lines.append('no detection file for %s: scored as AP 0' % ', '.join(missing))
    lines += ['%s: %s' % (c, report.unreadable[c]) for c in report.classes if c in report.unreadable]
    return lines


def _warnings(lines):
    if not lines:
        return '<p>None: every figure below stands as computed.</p>'
    return '<ul class="warnings">%s</ul>' % ''.join('<li>%s</li>' % _escape(line) for line in lines)


def _headline(report, interval):
    means, count = presentation.means(report)
    cells = []
    for t, value in zip(report.thresholds, means):
        bounds = ''
        if interval is not None and value is not None:
            lo, hi = interval.mean_ap[t]
            bounds = ' <span class="interval">[%s, %s]</span>' % (_figure(lo), _figure(hi))
        cells.append('<div class="headline"><span class="label">mAP@%s</span> <span class="value">%s</span>%s'
                     '</div>' % (_escape(_threshold(report, t)), _figure(value), bounds))
    if len(report.thresholds) > 1:
        over = presentation.mean_over_thresholds(means)
        cells.append('<div class="headline"><span class="label">mAP over the thresholds</span> '
                     '<span class="value">%s</span></div>' % _figure(over))
    text = '<p>%s</p>' % _escape(presentation.mean_label(count, presentation.failed_count(report)))
    if interval is not None:
        text += _note('Intervals: %g%% bootstrap over images, %d samples, seed %d.' % (
            100 * interval.level, interval.samples, interval.seed))
    else:
        text += _note('No intervals: score(...).interval() or --intervals gives them.')
    return ''.join(cells) + text


def _best_points(report):
    """Each class's best-F1 operating point at the first threshold, or None
    where the report keeps no confidences."""
    try:
        return dict((c, report.operating_point(c).best) for c in report.classes)
    except ValueError:
        return None


def _class_table(report):
    best = _best_points(report)
    t0 = report.thresholds[0]
    heads = ['class', 'objects', 'detections'] + ['AP@%s' % _threshold(report, t) for t in report.thresholds]
    heads += ['recall@%s' % _threshold(report, t0), 'best F1', 'at confidence']
    rows = []
    for row in presentation.rows(report):
        c = row['class']
        values = [row['objects'], row['detections']] + row['ap']
        recall = report.recall[c][t0] if row['ap'][0] is not None else None
        point = best.get(c) if best is not None else None
        values += [recall, None if point is None else point.f1, None if point is None else point.confidence]
        cells = ['<td data-value="%s">%s</td>' % (_escape(c), _escape(presentation.one_line(c)) +
                                                 (' <em>(%s)</em>' % row['status'] if row['status'] else ''))]
        for k, v in enumerate(values):
            shown = str(v) if k < 2 else _figure(v)
            cells.append('<td class="number" data-value="%s">%s</td>' % (_number_attribute(v), shown))
        rows.append('<tr>%s</tr>' % ''.join(cells))
    table = '<table class="classes sortable"><thead><tr>%s</tr></thead><tbody>%s</tbody></table>' % (
        ''.join('<th>%s</th>' % _escape(h) for h in heads), ''.join(rows))
    note = '' if best is not None else _note('No F1: this report keeps no confidences.')
    return table + note + _note('Where JavaScript runs, a click on a column head sorts by it.')


def _pr_curves(report):
    panels = []
    t0 = report.thresholds[0]
    for c in report.classes:
        if report.objects[c] == 0 or report.detections[c] == 0 or c in report.unreadable:
            continue
        recall, precision = report.curve(c)
        title = '%s (AP %s)' % (presentation.one_line(c), _figure(report.ap[c][t0]))
        panels.append(_line_chart([(None, recall, precision, PALETTE[0])], title, 'recall', 'precision',
                                  width=220, height=200))
    if not panels:
        return _note('No class has both objects and detections.')
    return '<p>At IoU %s; one panel per class.</p><div class="multiples">%s</div>' % (
        _escape(_threshold(report, t0)), ''.join(panels))


def _ap_against_iou(report):
    if len(report.thresholds) < 2:
        return _note('One threshold scored: score over several (iou="0.5:0.95") to see AP against IoU.')
    xs = np.array(report.thresholds, dtype=np.float64)
    series = [(None, xs, np.array([report.ap[c][t] for t in report.thresholds]), GREY)
              for c in report.classes_in_mean]
    series.append(('mean', xs, np.array([report.mean_ap[t] for t in report.thresholds]), PALETTE[0]))
    return _line_chart(series, 'AP against IoU: each class in grey, the mean in blue', 'IoU threshold', 'AP',
                       x_range=(xs[0], xs[-1]), markers=True)


def _summary(report):
    try:
        figures = report.summary()
    except ValueError as error:
        return _note('Not scored: %s.' % error)
    return '<table class="summary">%s</table>' % ''.join(
        '<tr><th>%s</th><td class="number" data-value="%s">%s</td></tr>' % (name, _number_attribute(v), _figure(v))
        for name, v in zip(figures._fields, figures))


def _error_types(report):
    if report.background is None:
        return _note('Not scored: score(..., diagnose=True) or --diagnose types each false positive.')
    t0 = report.thresholds[0]
    classes = [c for c in report.classes if c in report.false_positives]
    counts = np.array([[report.false_positives[c][t0][name].count for name in ERROR_TYPES] for c in classes],
                      dtype=np.float64).reshape(len(classes), len(ERROR_TYPES))
    chart = _stacked_bars(classes, counts, list(ERROR_TYPES), 'False positives by type, IoU %s' %
                          _threshold(report, t0), 'false positives')
    heads = ''.join('<th>dAP %s</th>' % _escape(name) for name in ERROR_TYPES)
    rows = ''.join('<tr><td>%s</td>%s</tr>' % (_escape(presentation.one_line(c)), ''.join(
        '<td class="number">%s</td>' % _figure(report.false_positives[c][t0][name].dap) for name in ERROR_TYPES))
        for c in classes)
    return chart + ('<p>dAP: what AP would gain were that type of false positive gone.</p>'
                    '<table class="dap"><tr><th>class</th>%s</tr>%s</table>' % (heads, rows))


def _confusion(report):
    try:
        found = report.confusion(iou=report.thresholds[0])
    except ValueError as error:
        return _note('Not available: %s.' % error)
    return ('<p>Rows: the object\'s class (then background); columns: the detection\'s class (then missed); '
            'each row as shares of its sum; each class kept from its best-F1 confidence.</p>' +
            _heat_map(found.rows, found.columns, found.by_row, found.counts))


def _confidence(report):
    from .analyses import confidence_curves
    try:
        curves = confidence_curves(report)
    except ValueError as error:
        return _note('Not available: %s.' % error)
    if np.isnan(curves.f1).all():
        return _note('No class has objects that count.')
    series = [('F1', curves.confidences, curves.f1, PALETTE[0]),
              ('precision', curves.confidences, curves.precision, PALETTE[1]),
              ('recall', curves.confidences, curves.recall, PALETTE[2])]
    best = report.mean_f1().best
    return (_line_chart(series, 'Means over the classes', 'confidence kept from', 'value') +
            '<p>Best mean F1 %s at confidence %s.</p>' % (_figure(best[1]), _figure(best[0])))


def _reliability(report):
    try:
        found = report.calibration()
    except ValueError as error:
        return _note('Not available: %s.' % error)
    bins = [b for b in found.pooled['bins'] if b.count]
    if not bins:
        return _note('No detection to take it over.')
    chart = _reliability_chart(bins)
    return chart + '<p>Over all classes: ECE %s, MCE %s, %d detections in %d bins.</p>' % (
        _figure(found.pooled['ece']), _figure(found.pooled['mce']), found.pooled['detections'], found.bins)


def _areas(report):
    t0 = report.thresholds[0]
    head = '<th>mAP@%s</th>' % _escape(_threshold(report, t0))
    if len(report.areas) < 2:
        text = _note('One area range scored (%s): areas=[...] or --areas scores more.' % report.areas[0])
    else:
        rows = ''.join('<tr><td>%s</td><td class="number">%s</td></tr>' % (
            _escape(area), _figure(report.at(area=area).mean_ap[t0])) for area in report.areas)
        text = '<table class="areas"><tr><th>area</th>%s</tr>%s</table>' % (head, rows)
    return text + _slices(report, t0, head)


def _slices(report, t0, head):
    """Each slice scored: its counted objects and mean AP, with its own
    warnings under the table (the classes it leaves out of its mean)."""
    if not report.slices:
        return _note('No slices scored: slices=[...] or --slice (such as truncated=1, or tag=night with '
                     '--tags) scores parts of the data set.')
    rows, said = [], []
    for name, part in report.slices.items():
        rows.append('<tr><td>%s</td><td class="number">%d</td><td class="number">%d</td><td class="number">%s</td>'
                    '</tr>' % (_escape(presentation.one_line(name)), sum(part.objects.values()),
                               len(part.classes_in_mean), _figure(part.mean_ap[t0])))
        said += ['%s: %s' % (presentation.one_line(name), line.strip())
                 for line in presentation.warning_lines(part.warnings, part.classes)[2:]]
    table = ('<table class="slices"><tr><th>slice</th><th>objects that count</th><th>classes in the mean</th>%s'
             '</tr>%s</table>' % (head, ''.join(rows)))
    return table + ''.join(_note(line) for line in said)


def _suspects(report, images=None):
    try:
        found = report.suspects(report.thresholds[0])
    except ValueError as error:
        return _note('Not available: %s.' % error)
    if not found:
        return '<p>None found at IoU %s.</p>' % _escape(_threshold(report, report.thresholds[0]))
    boxes, origin = _image_boxes(report)
    drawn = ''.join('<figure class="suspect">%s<figcaption>%s: %s, %s</figcaption></figure>' % (
        _suspect_drawing(s, boxes.get(s.image, []), origin, _picture(images, s.image)), _escape(s.kind), _escape(presentation.one_line(str(s.image))),
        _escape(presentation.one_line(s.classname))) for s in found[:SUSPECTS_DRAWN])
    rows = ''.join('<tr><td>%s</td><td>%s</td><td>%s</td><td class="number">%s</td><td>%s</td><td>%s</td></tr>' % (
        _escape(s.kind), _escape(presentation.one_line(str(s.image))), _escape(presentation.one_line(s.classname)),
        '-' if s.confidence is None else _figure(s.confidence), ' '.join('%g' % v for v in s.box), _escape(s.reason))
        for s in found[:SUSPECTS_LISTED])
    more = '' if len(found) <= SUSPECTS_LISTED else _note('%d more not listed.' % (len(found) - SUSPECTS_LISTED))
    under = ('over the image where its file was found, else over the extent of its boxes' if images else
             'over the extent of each image\'s boxes (no image files were given)')
    return ('<p>%d at IoU %s, most confident first, duplicates last. Drawn %s: its annotations in grey, the '
            'one in question in orange (a missing object: the detection), a duplicate\'s other box dashed.</p>' % (
                len(found), _escape(_threshold(report, report.thresholds[0])), under) +
            '<div class="multiples">%s</div>' % drawn +
            '<table class="suspects"><tr><th>kind</th><th>image</th><th>class</th><th>confidence</th><th>box</th>'
            '<th>why</th></tr>%s</table>' % rows + more)


def _images(report):
    try:
        found = report.images(report.thresholds[0])
    except ValueError as error:
        return _note('Not available: %s.' % error)
    top = [e for e in found if e.cost == e.cost][:IMAGES_LISTED]
    if not top:
        return _note('No image has a cost that is defined.')
    rows = ''.join('<tr><td>%s</td><td class="number" data-value="%s">%s</td><td>%s</td></tr>' % (
        _escape(presentation.one_line(str(e.image))), _number_attribute(e.cost), _signed(e.cost), _escape('; '.join(
            '%s: %d TP, %d FP, %d missed, %s' % (presentation.one_line(c), f.true_positives, f.false_positives,
                                                 f.missed, _signed(f.cost)) for c, f in e.classes.items())))
        for e in top)
    return ('<p>The %d images whose removal would raise the mean of their classes\' AP the most, at IoU %s '
            '(cost: a class\'s AP without the image minus its AP with it; the image\'s cost is the mean over '
            'its classes). --images FILE writes every image as CSV.</p>' % (
                len(top), _escape(_threshold(report, report.thresholds[0]))) +
            '<table class="images"><tr><th>image</th><th>cost</th><th>per class</th></tr>%s</table>' % rows)


def _signed(value):
    return '-' if value != value else '%+.4f' % value


def _image_boxes(report):
    """Each image's annotated boxes, by image id, in the protocol's form
    (as its suspects give them), and the image's first pixel: the VOC
    protocol's inclusive corners count from 1, the COCO protocol's (x, y,
    width, height) boxes from 0."""
    if report.coco is not None:
        objects = report._coco_rows[0]
        image, boxes, ids, origin = objects.image, objects.boxes, report.image_ids, 0
    else:
        given = report._samples_from
        truth, ids, origin = given['truth'], given['image_ids'], 1
        image, boxes = truth.image, truth.boxes
    found = {}
    for i, box in zip(np.asarray(image), np.asarray(boxes, dtype=np.float64).reshape(-1, 4)):
        found.setdefault(ids[i], []).append(box)
    return found, origin


def _drawn(box, origin):
    """(x, y, width, height) of a box in the image's pixels (see _image_boxes)."""
    if origin == 0:
        return tuple(box)
    return box[0], box[1], box[2] - box[0] + 1, box[3] - box[1] + 1


def _picture(template, image):
    """(data URI, width, height) of the image's file, where `template` names
    a JPEG or PNG file whose size can be read; else None."""
    if not template:
        return None
    try:
        with open(template.format(image), 'rb') as f:
            data = f.read()
    except (EnvironmentError, ValueError):
        return None
    size = image_size(data)
    if size is None:
        return None
    import base64
    kind = 'png' if data[:8] == b'\x89PNG\r\n\x1a\n' else 'jpeg'
    return ('data:image/%s;base64,%s' % (kind, base64.b64encode(data).decode('ascii')),) + size


def image_size(data):
    """(width, height) of a PNG or JPEG file's bytes, from its header;
    None for anything else."""
    import struct
    if data[:8] == b'\x89PNG\r\n\x1a\n' and data[12:16] == b'IHDR' and len(data) >= 24:
        return struct.unpack('>II', data[16:24])
    if data[:2] != b'\xff\xd8':
        return None
    at = 2
    while at + 4 <= len(data):
        if data[at:at + 1] != b'\xff':
            return None
        marker = bytearray(data[at + 1:at + 2])[0]
        if marker == 0xff:  # fill byte
            at += 1
            continue
        length = struct.unpack('>H', data[at + 2:at + 4])[0]
        # Start of frame (baseline, progressive, ...): height then width.
        if 0xc0 <= marker <= 0xcf and marker not in (0xc4, 0xc8, 0xcc) and at + 9 <= len(data):
            height, width = struct.unpack('>HH', data[at + 5:at + 9])
            return (width, height) if width and height else None
        at += 2 + length
    return None


def _suspect_drawing(suspect, annotated, origin, picture=None):
    marked = [suspect.box] + ([suspect.other] if isinstance(suspect.other, tuple) else [])
    if picture is not None:
        right, bottom = float(picture[1]), float(picture[2])
    else:
        extent = np.array([_drawn(b, origin) for b in list(annotated) + marked], dtype=np.float64).reshape(-1, 4)
        right = max(float((extent[:, 0] + extent[:, 2]).max()) - origin, 1.0)
        bottom = max(float((extent[:, 1] + extent[:, 3]).max()) - origin, 1.0)
    scale = 150.0 / max(right, bottom)
    if picture is not None:
        # The image's first pixel is at the protocol's first coordinate.
        parts = ['<image href="%s" x="%.1f" y="%.1f" width="%.1f" height="%.1f"/>' % (
            picture[0], origin * scale, origin * scale, right * scale, bottom * scale)]
    else:
        parts = ['<rect x="0" y="0" width="%.1f" height="%.1f" fill="#f4f4f4" stroke="#888"/>' % (
            right * scale, bottom * scale)]

    def rect(box, colour, width, dash=''):
        x, y, w, h = _drawn(box, origin)
        return '<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="none" stroke="%s" stroke-width="%s"%s/>' % (
            x * scale, y * scale, max(w * scale, 1), max(h * scale, 1), colour, width, dash)
    parts += [rect(b, '#777777', 1) for b in annotated]
    parts.append(rect(suspect.box, PALETTE[5], 2.5))
    if isinstance(suspect.other, tuple):
        parts.append(rect(suspect.other, PALETTE[0], 2, ' stroke-dasharray="4 2"'))
    return _svg(int((right + 1) * scale) + 2, int((bottom + 1) * scale) + 2, parts,
                '%s in %s' % (suspect.kind, suspect.image))


# ---- plots as SVG --------------------------------------------------------------------

_MARGIN = (44, 12, 22, 36)  # left, right, top, bottom (px)


def _thinned(xs, ys):
    xs, ys = np.asarray(xs, np.float64), np.asarray(ys, np.float64)
    if len(xs) <= CURVE_POINTS:
        return xs, ys
    keep = np.unique(np.append(np.linspace(0, len(xs) - 1, CURVE_POINTS).astype(np.int64), len(xs) - 1))
    return xs[keep], ys[keep]


class _Axes(object):
    """Data coordinates to pixels of one plot."""

    def __init__(self, width, height, x_range, y_range, legend=0):
        self.width, self.height = width, height
        self.x0, self.x1 = x_range
        self.y0, self.y1 = y_range
        left, right, top, bottom = _MARGIN
        # A legend goes right of the plot, never over its lines.
        self.left, self.right, self.top, self.bottom = left, width - right - legend, top, height - bottom

    def x(self, value):
        span = (self.x1 - self.x0) or 1.0
        return self.left + (value - self.x0) / span * (self.right - self.left)

    def y(self, value):
        span = (self.y1 - self.y0) or 1.0
        return self.bottom - (value - self.y0) / span * (self.bottom - self.top)

    def frame(self, title, x_label, y_label, ticks=5):
        parts = ['<rect x="%d" y="%d" width="%d" height="%d" class="frame"/>' % (
            self.left, self.top, self.right - self.left, self.bottom - self.top)]
        for k in range(ticks + 1):
            xv = self.x0 + (self.x1 - self.x0) * k / ticks
            yv = self.y0 + (self.y1 - self.y0) * k / ticks
            parts.append('<text x="%.1f" y="%d" class="tick" text-anchor="middle">%s</text>' % (
                self.x(xv), self.bottom + 12, _tick(xv)))
            parts.append('<text x="%d" y="%.1f" class="tick" text-anchor="end">%s</text>' % (
                self.left - 3, self.y(yv) + 3, _tick(yv)))
        parts.append('<text x="%.1f" y="%d" class="axis" text-anchor="middle">%s</text>' % (
            (self.left + self.right) / 2, self.height - 4, _escape(x_label)))
        parts.append('<text x="10" y="%.1f" class="axis" text-anchor="middle" transform="rotate(-90 10 %.1f)">'
                     '%s</text>' % ((self.top + self.bottom) / 2, (self.top + self.bottom) / 2, _escape(y_label)))
        parts.append('<text x="%d" y="14" class="title">%s</text>' % (self.left, _escape(title)))
        return parts


def _tick(value):
    return ('%.2f' % value).rstrip('0').rstrip('.') if abs(value) < 1000 else '%d' % value


def _svg(width, height, parts, label):
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" role="img" '
            'aria-label="%s">%s</svg>' % (width, height, width, height, _escape(label), ''.join(parts)))


def _line_chart(series, title, x_label, y_label, width=520, height=300, x_range=(0.0, 1.0), y_range=(0.0, 1.0),
                markers=False):
    """series: (label or None, xs, ys, colour); labelled ones get a legend."""
    labelled = [(label, colour) for label, _, _, colour in series if label]
    axes = _Axes(width, height, x_range, y_range, legend=90 if labelled else 0)
    parts = axes.frame(title, x_label, y_label)
    for label, xs, ys, colour in series:
        xs, ys = _thinned(xs, ys)
        finite = ~(np.isnan(xs) | np.isnan(ys))
        points = ' '.join('%.1f,%.1f' % (axes.x(a), axes.y(b)) for a, b in zip(xs[finite], ys[finite]))
        if points:
            parts.append('<polyline points="%s" fill="none" stroke="%s" stroke-width="%s"/>' % (
                points, colour, 2 if label else 1.2))
        if markers:
            parts.extend('<circle cx="%.1f" cy="%.1f" r="2" fill="%s"/>' % (axes.x(a), axes.y(b), colour)
                         for a, b in zip(xs[finite], ys[finite]))
    for k, (label, colour) in enumerate(labelled):
        y = axes.top + 12 + 14 * k
        parts.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="2"/>' % (
            axes.right + 8, y - 4, axes.right + 24, y - 4, colour))
        parts.append('<text x="%d" y="%d" class="legend">%s</text>' % (axes.right + 28, y, _escape(label)))
    return _svg(width, height, parts, title)


def _stacked_bars(names, counts, kinds, title, y_label):
    """One bar per name, stacked by kind (counts: names x kinds)."""
    width = max(520, 40 + 28 * len(names))
    height = 320
    top = float(counts.sum(axis=1).max()) if counts.size else 0.0
    axes = _Axes(width, height - 40, (0, max(len(names), 1)), (0.0, top or 1.0))
    parts = axes.frame(title, '', y_label)
    step = (axes.right - axes.left) / max(len(names), 1)
    for i, name in enumerate(names):
        base = 0.0
        for k, kind in enumerate(kinds):
            value = counts[i, k]
            if value > 0:
                parts.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s"><title>%s, %s: %d'
                             '</title></rect>' % (axes.left + i * step + 2, axes.y(base + value), step - 4,
                                                  axes.y(base) - axes.y(base + value), PALETTE[k % len(PALETTE)],
                                                  _escape(name), _escape(kind), value))
            base += value
        parts.append('<text x="%.1f" y="%d" class="tick" text-anchor="end" transform="rotate(-45 %.1f %d)">%s'
                     '</text>' % (axes.left + (i + 0.5) * step, axes.bottom + 14, axes.left + (i + 0.5) * step,
                                  axes.bottom + 14, _escape(presentation.one_line(name))))
    for k, kind in enumerate(kinds):
        x = axes.left + 110 * k
        parts.append('<rect x="%d" y="%d" width="10" height="10" fill="%s"/>' % (x, height - 14, PALETTE[k]))
        parts.append('<text x="%d" y="%d" class="legend">%s</text>' % (x + 14, height - 5, _escape(kind)))
    return _svg(width, height, parts, title)


def _heat_map(rows, columns, shares, counts):
    cell = 26
    left, top = 110, 110
    width, height = left + cell * len(columns) + 10, top + cell * len(rows) + 30
    parts = ['<text x="4" y="14" class="title">Confusion: each row as shares of its sum (darker: more)</text>']
    for j, name in enumerate(columns):
        x = left + cell * j + cell / 2
        parts.append('<text x="%.1f" y="%d" class="tick" transform="rotate(-60 %.1f %d)">%s</text>' % (
            x, top - 4, x, top - 4, _escape(presentation.one_line(name))))
    for i, name in enumerate(rows):
        y = top + cell * i
        parts.append('<text x="%d" y="%d" class="tick" text-anchor="end">%s</text>' % (
            left - 4, y + cell / 2 + 3, _escape(presentation.one_line(name))))
        for j in range(len(columns)):
            share = shares[i, j]
            shade = 0.0 if math.isnan(share) else float(share)
            parts.append('<rect x="%d" y="%d" width="%d" height="%d" fill="%s" stroke="#fff"><title>%s as %s: %d'
                         '</title></rect>' % (left + cell * j, y, cell, cell, _blue(shade), _escape(name),
                                              _escape(columns[j]), counts[i, j]))
    parts.append('<text x="%d" y="%d" class="axis">object\'s class (rows) against detection\'s class '
                 '(columns)</text>' % (left, height - 8))
    return _svg(width, height, parts, 'confusion matrix')


def _blue(share):
    """White to dark blue, one hue: the order reads in any colour vision."""
    start, end = (255, 255, 255), (8, 48, 107)
    return '#%02x%02x%02x' % tuple(int(round(a + (b - a) * share)) for a, b in zip(start, end))


def _reliability_chart(bins):
    axes = _Axes(420, 320, (0.0, 1.0), (0.0, 1.0))
    parts = axes.frame('Share correct against confidence, pooled', 'confidence', 'share correct')
    parts.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" stroke-dasharray="4 3"/>' % (
        axes.x(0), axes.y(0), axes.x(1), axes.y(1), PALETTE[7]))
    for b in bins:
        parts.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s"><title>[%s, %s): %d '
                     'detections, %s correct, mean confidence %s</title></rect>' % (
                         axes.x(b.lo) + 1, axes.y(b.correct), axes.x(b.hi) - axes.x(b.lo) - 2,
                         axes.y(0) - axes.y(b.correct), PALETTE[0], _figure(b.lo), _figure(b.hi), b.count,
                         _figure(b.correct), _figure(b.mean_confidence)))
    parts.append('<text x="%d" y="%d" class="legend">bars: share correct; dashed: a perfect calibration</text>' % (
        axes.left + 6, axes.top + 12))
    return _svg(420, 320, parts, 'reliability diagram')


_HEAD = '''<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>detscore report</title>
<style>
body { font-family: sans-serif; margin: 1.5em auto; max-width: 1200px; color: #222; }
nav a { margin-right: 0.8em; font-size: 0.9em; }
section { margin-top: 2em; }
table { border-collapse: collapse; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.5em; text-align: left; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
table.sortable th { cursor: pointer; }
.note { color: #555; font-style: italic; }
.warnings li { color: #8a3b00; }
.headline { display: inline-block; margin-right: 2em; }
.headline .value { font-size: 1.6em; font-weight: bold; }
.multiples svg { margin: 0 0.5em 0.5em 0; }
figure.suspect { display: inline-block; margin: 0 0.8em 0.8em 0; font-size: 0.8em; max-width: 160px; }
svg .frame { fill: none; stroke: #888; }
svg text { font-family: sans-serif; fill: #222; }
svg .tick { font-size: 9px; }
svg .axis, svg .legend { font-size: 11px; }
svg .title { font-size: 12px; font-weight: bold; }
</style></head><body>
<h1>detscore report</h1>'''

# Sorts the per-class table by a column on a click: by data-value, numbers
# as numbers, blanks last.
_SCRIPT = '''<script>
(function () {
  var tables = document.querySelectorAll('table.sortable');
  Array.prototype.forEach.call(tables, function (table) {
    var heads = table.querySelectorAll('thead th');
    Array.prototype.forEach.call(heads, function (head, column) {
      var rising = false;
      head.addEventListener('click', function () {
        var body = table.tBodies[0];
        var rows = Array.prototype.slice.call(body.rows);
        rising = !rising;
        rows.sort(function (a, b) {
          var x = a.cells[column].getAttribute('data-value'), y = b.cells[column].getAttribute('data-value');
          if (x === y) return 0;
          if (x === '') return 1;
          if (y === '') return -1;
          var p = parseFloat(x), q = parseFloat(y);
          var order = (isNaN(p) || isNaN(q)) ? (x < y ? -1 : 1) : (p < q ? -1 : (p > q ? 1 : 0));
          return rising ? order : -order;
        });
        rows.forEach(function (row) { body.appendChild(row); });
      });
    });
  });
})();
</script>'''
