"""detscore: evaluate every class of a VOC-layout data set in one run.

Calls the scorer's detscore once per class with one shared cache
directory, then prints a table of AP per class and the mean AP. Without
data arguments it evaluates the sample bundled with the package.
"""
from __future__ import print_function

import argparse
import contextlib
import importlib
import json
import os
import shutil
import sys
import tempfile
import xml.etree.ElementTree as ET

PYTHON3 = sys.version_info[0] >= 3
# The scorer: datasets.detscore on 2.7; on 3.x the package detscore itself.
SCORER = 'detscore' if PYTHON3 else 'datasets.detscore'


def scorer():
    return importlib.import_module(SCORER)

VOC_CLASSES = ('aeroplane', 'bicycle', 'bird', 'boat', 'bottle', 'bus', 'car', 'cat',
               'chair', 'cow', 'diningtable', 'dog', 'horse', 'motorbike', 'person',
               'pottedplant', 'sheep', 'sofa', 'train', 'tvmonitor')
SAMPLE_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'sample', 'voc')
DETECTIONS_IN_VOC = os.path.join('results', 'comp4_det_{set}_{{}}.txt')
NO_DETECTIONS = 'no detections'


class Failure(Exception):
    """A failure that a person can act on; its text names the file."""


def parse_arguments(argv):
    p = argparse.ArgumentParser(
        prog='detscore', description='Score detections against VOC-layout annotations, '
        'class by class, and print AP per class and the mean AP. '
        'Without data arguments, the bundled sample is scored.')
    p.add_argument('--voc', metavar='ROOT', help='a VOC folder: ROOT/Annotations, '
                   'ROOT/ImageSets/Main/SET.txt, ROOT/results/comp4_det_SET_{}.txt')
    p.add_argument('--set', default='test', help='image set name for --voc (default: test)')
    p.add_argument('--annotations', metavar='FORMAT', help="annotation path, '{}' for the image id")
    p.add_argument('--imageset', metavar='FILE', help='file listing one image id per line')
    p.add_argument('--detections', metavar='FORMAT', help="detection file path, '{}' for the class")
    p.add_argument('--cachedir', metavar='DIR', help='folder for the annotation cache')
    p.add_argument('--classes', metavar='A,B,...',
                   help='classes to score (default: the 20 VOC classes that have a detection file)')
    p.add_argument('--iou', type=float, default=0.5, help='overlap threshold (default: 0.5)')
    p.add_argument('--metric', choices=('area', '11point'), default='area',
                   help='AP by the area under the envelope, or by 11 recall points')
    p.add_argument('--json', metavar='FILE', help='also write the figures as JSON')
    p.add_argument('--plot', metavar='FILE.png', help='draw the precision-recall curves')
    p.add_argument('--quiet', action='store_true', help='no progress on stderr')
    args = p.parse_args(argv)
    fill_in_layout(p, args)
    return args


def fill_in_layout(parser, args):
    root = args.voc
    if root is None and not (args.annotations or args.imageset or args.detections):
        root = SAMPLE_ROOT
        args.sample = True
    else:
        args.sample = False
    if root is not None:
        args.annotations = args.annotations or os.path.join(root, 'Annotations', '{}.xml')
        args.imageset = args.imageset or os.path.join(root, 'ImageSets', 'Main', args.set + '.txt')
        args.detections = args.detections or os.path.join(root, DETECTIONS_IN_VOC.format(set=args.set))
        if args.cachedir is None and not args.sample:
            args.cachedir = os.path.join(root, 'annotations_cache')
    missing = [flag for flag, value in (('--annotations', args.annotations),
                                        ('--imageset', args.imageset),
                                        ('--detections', args.detections)) if not value]
    if missing:
        parser.error('%s needed (or give --voc ROOT)' % ', '.join(missing))
    if '{}' not in args.detections:
        parser.error("--detections needs '{}' where the class name goes")


def class_list(args):
    if args.classes:
        return [c for c in (c.strip() for c in args.classes.split(',')) if c]
    return [c for c in VOC_CLASSES if os.path.isfile(args.detections.format(c))]


@contextlib.contextmanager
def stdout_to(stream):
    """The module prints its cache progress on sys.stdout; keep the table clean."""
    saved = sys.stdout
    sys.stdout = stream
    try:
        yield
    finally:
        sys.stdout = saved


def load_table(cachefile):
    """The cache, read without allowing any global."""
    if PYTHON3:
        import pickle

        class Unpickler(pickle.Unpickler):
            def find_class(self, module, name):
                raise pickle.UnpicklingError('global %s.%s is forbidden' % (module, name))
        with open(cachefile, 'rb') as f:
            return Unpickler(f).load()
    import cPickle
    with open(cachefile, 'r') as f:
        unpickler = cPickle.Unpickler(f)
        unpickler.find_global = None
        return unpickler.load()


def read_image_names(imageset):
    with open(imageset, 'r') as f:
        return [x.strip() for x in f.readlines()]


def annotation_table(module, args, imagenames):
    """The table the calls used; read directly when no call made the cache."""
    cachefile = os.path.join(args.cachedir, 'annots.pkl')
    if os.path.isfile(cachefile):
        return load_table(cachefile)
    return dict((name, module.parse_rec(args.annotations.format(name))) for name in imagenames)


def positives(recs, imagenames, classname):
    """Ground-truth objects of the class that are not difficult."""
    return sum(1 for name in imagenames for obj in recs[name]
               if obj['name'] == classname and not obj['difficult'])


def score_class(module, args, classname, progress):
    if not os.path.isfile(args.detections.format(classname)):
        return None
    with stdout_to(progress):
        return module.detscore(args.detections, args.annotations, args.imageset, classname,
                               args.cachedir, args.iou, args.metric == '11point')


def evaluate(args, progress, log):
    module = scorer()
    classes = class_list(args)
    if not classes:
        raise Failure('no detection files match %s' % args.detections.format('<class>'))
    rows, curves = [], {}
    for classname in classes:
        log('scoring %s' % classname)
        result = score_class(module, args, classname, progress)
        rows.append({'class': classname, 'result': result})
        if result is not None:
            curves[classname] = result
    imagenames = read_image_names(args.imageset)
    recs = annotation_table(module, args, imagenames)
    for row in rows:
        row['npos'] = positives(recs, imagenames, row['class'])
        result = row.pop('result')
        if result is None:
            row.update(ap=0.0, detections=0, true_positives=0, note=NO_DETECTIONS)
            continue
        rec, prec, ap = result
        row['ap'] = float(ap)
        row['detections'] = len(rec)
        row['true_positives'] = int(round(rec[-1] * row['npos'])) if len(rec) and row['npos'] else 0
        row['note'] = ''
    return rows, curves


def mean_ap(rows):
    return sum(r['ap'] for r in rows) / len(rows) if rows else 0.0


def format_table(rows):
    width = max([len('class')] + [len(r['class']) for r in rows])
    head = '%-*s  %8s  %8s  %10s  %8s' % (width, 'class', 'AP', 'objects', 'detections', 'TP')
    lines = [head, '-' * len(head)]
    for r in rows:
        line = '%-*s  %8.4f  %8d  %10d  %8d' % (width, r['class'], r['ap'], r['npos'],
                                                 r['detections'], r['true_positives'])
        lines.append(line + ('  ' + r['note'] if r['note'] else ''))
    lines.append('-' * len(head))
    lines.append('%-*s  %8.4f' % (width, 'mean AP', mean_ap(rows)))
    return '\n'.join(lines)


def write_json(path, args, rows):
    settings = {'annotations': args.annotations, 'imageset': args.imageset,
                'detections': args.detections, 'cachedir': args.cachedir,
                'iou': args.iou, 'metric': args.metric}
    with open(path, 'w') as f:
        json.dump({'settings': settings, 'classes': rows, 'mean_ap': mean_ap(rows)}, f,
                  indent=2, sort_keys=True)
        f.write('\n')


def plot(path, curves):
    try:
        import matplotlib
        matplotlib.use('Agg')
        import matplotlib.pyplot as plt
    except ImportError:
        raise Failure('--plot needs matplotlib: run `make demo`, or '
                      '`python -m pip install "matplotlib<3"` with this interpreter')
    figure, axes = plt.subplots(figsize=(7, 5))
    for classname in sorted(curves):
        rec, prec, ap = curves[classname]
        axes.plot(rec, prec, label='%s (AP %.3f)' % (classname, ap))
    axes.set_xlabel('recall')
    axes.set_ylabel('precision')
    axes.set_xlim(0, 1)
    axes.set_ylim(0, 1.05)
    axes.legend(loc='lower left', fontsize='small')
    figure.tight_layout()
    figure.savefig(path)


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    log = (lambda text: None) if args.quiet else (lambda text: print(text, file=sys.stderr))
    progress = open(os.devnull, 'w') if args.quiet else sys.stderr
    temporary_cache = None
    if args.cachedir is None:
        temporary_cache = args.cachedir = tempfile.mkdtemp(prefix='detscore-cache-')
    try:
        rows, curves = evaluate(args, progress, log)
        print(format_table(rows))
        if args.json:
            write_json(args.json, args, rows)
        if args.plot:
            plot(args.plot, curves)
        return 0
    except Failure as e:
        print('detscore: %s' % e, file=sys.stderr)
        return 1
    except Exception as e:
        print('detscore: %s' % explain(args, e), file=sys.stderr)
        return 1
    finally:
        if temporary_cache:
            shutil.rmtree(temporary_cache, ignore_errors=True)
        if progress is not sys.stderr:
            progress.close()


# ---- after a failure: find the file and the line that caused it ------------

def explain(args, error):
    if isinstance(error, EnvironmentError) and error.filename:
        return 'cannot read %s: %s' % (error.filename, error.strerror)
    for finder in (find_bad_image_list, find_bad_annotation, find_bad_detection_line):
        found = finder(args, error)
        if found:
            return found
    return '%s: %s' % (type(error).__name__, error)


def find_bad_image_list(args, error):
    try:
        read_image_names(args.imageset)
    except EnvironmentError as e:
        return 'cannot read %s: %s' % (args.imageset, e.strerror)
    return None


def find_bad_annotation(args, error):
    parse_rec = scorer().parse_rec
    for name in read_image_names(args.imageset):
        path = args.annotations.format(name)
        try:
            ET.parse(path)
        except ET.ParseError as e:
            line, column = e.position
            return '%s:%d: not well-formed XML (column %d): %s' % (path, line, column, e)
        except EnvironmentError as e:
            return 'cannot read %s: %s' % (path, e.strerror)
        try:
            parse_rec(path)
        except Exception as e:
            return '%s: not a readable annotation: %s: %s' % (path, type(e).__name__, e)
    return None


def find_bad_detection_line(args, error):
    classes = class_list(args)
    imagenames = set(read_image_names(args.imageset))
    for classname in classes:
        path = args.detections.format(classname)
        if not os.path.isfile(path):
            continue
        with open(path, 'r') as f:
            lines = f.readlines()
        width = None
        for number, line in enumerate(lines, 1):
            problem = detection_line_problem(line, width, imagenames)
            if problem:
                return '%s:%d: cannot read detection line %r: %s' % (path, number, line.rstrip('\r\n'), problem)
            if width is None:
                width = len(line.strip().split(' '))
    return None


def detection_line_problem(line, width, imagenames):
    fields = line.strip().split(' ')
    if len(fields) < 6:
        return 'expected 6 fields separated by single spaces, found %d' % len(fields)
    if width is not None and len(fields) != width:
        return 'has %d fields where the lines before have %d' % (len(fields), width)
    for field in fields[1:]:
        try:
            float(field)
        except ValueError:
            return 'not a number: %r' % field
    if fields[0] not in imagenames:
        return 'image %r is not in the image set' % fields[0]
    return None


if __name__ == '__main__':
    sys.exit(main())
