"""detscore: score every class of a VOC-layout data set in one run.

Built on the scoring API (one pass for every class and threshold), it
prints the AP table with its settings, and optionally writes JSON and a
plot. Without data arguments it scores the sample bundled with the package.
Every figure it cannot stand behind is named: a class without a detection
file, a class without objects, boxes that do not look like pixel corners,
a file that cannot be read.
"""
from __future__ import print_function

import os
import sys

# The command owns its process and multiplies no matrices: numpy's BLAS need
# not start a spinning thread per processor. Effective where numpy is not
# imported yet (on 3.x the package itself imports it first).
os.environ.setdefault('OPENBLAS_NUM_THREADS', '1')

import argparse  # noqa: E402
import collections
import copy
import errno
import importlib
import json
import math
import numbers
import signal
import warnings

PYTHON3 = sys.version_info[0] >= 3
PACKAGE = 'detscore' if PYTHON3 else 'datasets'
VERSION = '0.3.0'
SAMPLE_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'sample', 'voc')
DETECTIONS_IN_VOC = os.path.join('results', 'comp4_det_{set}_{{}}.txt')
PLOT_INSTALL = "pip install 'detscore[plot]'"
DETECTION_FORMAT = ('Detection files: one line per detection, "image_id confidence xmin ymin xmax ymax", '
                    'separated by single spaces, corners in pixels.')


# Exit statuses: 0 every figure stands; FAILED nothing was scored, or some
# class's detection file could not be read; 2 a usage error; DOUBTFUL the
# table is complete but a warning says a figure may not be what was meant
# (a class without a detection file or with an empty one, scored as AP 0; a
# class without objects, left out of the mean; boxes that do not look like
# pixel corners).
FAILED, DOUBTFUL = 1, 3


class Failure(Exception):
    """A failure that a person can act on; its text names the file or folder."""


def user_cache_root():
    base = os.environ.get('XDG_CACHE_HOME') or os.path.join(os.path.expanduser('~'), '.cache')
    return os.path.join(base, 'detscore')


def add_layout_arguments(p):
    """The annotations and image list of a VOC layout, for the commands that
    read no detections' scores (export-coco, check)."""
    p.add_argument('--voc', metavar='ROOT', help='a VOC folder, as for detscore')
    p.add_argument('--set', default='test', help='image set name for --voc (default: test)')
    p.add_argument('--annotations', metavar='FORMAT', help="annotation path, '{}' for the image id")
    p.add_argument('--imageset', metavar='FILE', help='file listing one image id per line')


def fill_in_annotations(p, args):
    if args.voc is not None:
        args.annotations = args.annotations or os.path.join(args.voc, 'Annotations', '{}.xml')
        args.imageset = args.imageset or os.path.join(args.voc, 'ImageSets', 'Main', args.set + '.txt')
    if not args.annotations or not args.imageset:
        p.error('--annotations and --imageset needed (or give --voc ROOT)')


def parse_export_arguments(argv):
    """detscore export-coco: a VOC layout written as COCO files."""
    p = argparse.ArgumentParser(
        prog='detscore export-coco',
        description='Write a VOC layout as a COCO ground truth file (and its detections as a COCO results '
                    "file), as detscore's COCO protocol scores the layout: the COCO tools then give the same "
                    'figures. Boxes become (xmin, ymin, xmax - xmin + 1, ymax - ymin + 1); image ids are 1, 2, ... '
                    'in list order, category ids 1, 2, ... in class order.')
    add_layout_arguments(p)
    p.add_argument('--detections', metavar='FORMAT', help="detection file path, '{}' for the class")
    p.add_argument('--classes', metavar='A,B,...', help='classes to write (default: those with objects)')
    p.add_argument('--truth', metavar='FILE', required=True, help='the COCO ground truth file to write')
    p.add_argument('--results', metavar='FILE', help='the COCO results file to write (needs detections)')
    p.add_argument('--difficult', choices=('crowd', 'count', 'drop'), default='crowd',
                   help='difficult objects as crowd regions (iscrowd 1, the default), as objects, or left out')
    p.add_argument('--tolerant', action='store_true', help='read labelling-tool files')
    p.add_argument('--threads', type=int, metavar='N', help='native threads (default: all processors)')
    p.add_argument('--quiet', action='store_true', help='no progress on stderr')
    args = p.parse_args(argv)
    args.export = True
    args.verbose = False
    given_detections = args.detections is not None or args.voc is not None
    if args.results is not None and not given_detections:
        p.error('--results needs --detections (or --voc)')
    if args.voc is not None:
        args.detections = args.detections or os.path.join(args.voc, DETECTIONS_IN_VOC.format(set=args.set))
    fill_in_annotations(p, args)
    if args.results is None:
        args.detections = None
    if args.classes is not None:
        args.classes = [c.strip() for c in args.classes.split(',') if c.strip()]
    return args


def run_export(args):
    scoring = load_scoring()
    for flag, path in (('--truth', args.truth), ('--results', args.results)):
        if path is not None:
            check_writable_file(flag, path)
    progress = Progress(sys.stderr, args.verbose) if not args.quiet else None
    try:
        written = scoring.export_coco(args.annotations, args.imageset, args.truth, args.detections, args.results,
                                      classes=args.classes, difficult=args.difficult, tolerant=args.tolerant,
                                      threads=args.threads, progress=progress)
    except scoring.ScoringError as error:
        raise Failure(in_flags(str(error)))
    except EnvironmentError as error:
        raise Failure('cannot %s %s: %s' % ('read' if error.filename not in (args.truth, args.results) else
                                            'write', error.filename, error.strerror))
    finally:
        if progress is not None:
            progress.end()
    if not args.quiet:
        for path in written:
            print('detscore: wrote %s' % path, file=sys.stderr)
    return 0


def parse_check_arguments(argv):
    """detscore check: the data set's own check, without detections."""
    p = argparse.ArgumentParser(
        prog='detscore check',
        description='Check a VOC layout\'s annotations without detections: errors (a file that cannot be read, '
                    'a size missing or 0, a box that ends before it starts, a name not among --classes) and '
                    'warnings (a box outside the image, an object annotated twice, an image without objects, '
                    'a box under 4 pixels wide or high). Exit status 1 when there is an error.')
    add_layout_arguments(p)
    p.add_argument('--classes', metavar='A,B,...', help='the names an object may have')
    p.add_argument('--format', choices=('table', 'json'), default='table', help='how the findings go to stdout')
    p.add_argument('--threads', type=int, metavar='N', help='native threads (default: all processors)')
    args = p.parse_args(argv)
    args.check = True
    fill_in_annotations(p, args)
    if args.threads is not None and args.threads < 1:
        p.error('--threads must be at least 1')
    if args.classes is not None:
        args.classes = [c.strip() for c in args.classes.split(',') if c.strip()]
    return args


def run_check(args):
    scoring = load_scoring()
    try:
        found = scoring.check(args.annotations, read_image_list(args.imageset), classes=args.classes,
                              threads=args.threads)
    except scoring.ScoringError as error:
        raise Failure(in_flags(str(error)))
    print(json.dumps(found.to_dict(), indent=1) if args.format == 'json' else found.text())
    return 0 if found.ok else FAILED


def parse_arguments(argv):
    if argv and argv[0] == 'export-coco':
        return parse_export_arguments(argv[1:])
    if argv and argv[0] == 'check':
        return parse_check_arguments(argv[1:])
    compare = bool(argv) and argv[0] == 'compare'
    page = bool(argv) and argv[0] == 'report'
    if compare or page:
        argv = argv[1:]
    p = argparse.ArgumentParser(
        prog='detscore compare' if compare else ('detscore report' if page else 'detscore'),
        description=('Compare two detectors on the same images and settings: per class and for the mean, '
                     "each detector's AP, the difference (--detections minus --against), its bootstrap "
                     'interval and p-value at each IoU threshold.' if compare else
                     'Score detections against VOC-layout annotations: AP per class and the mean AP, '
                     'at one or more IoU thresholds. Without data arguments, the bundled sample is scored.'),
        epilog=DETECTION_FORMAT + ' The annotation cache (annots.pkl, shared with the classic '
               'function) goes to a folder per data set under %s unless --cachedir or --no-cache '
               'is given.' % user_cache_root())
    p.add_argument('--voc', metavar='ROOT', help='a VOC folder: ROOT/Annotations, '
                   'ROOT/ImageSets/Main/SET.txt, ROOT/results/comp4_det_SET_{}.txt')
    p.add_argument('--set', default='test', help='image set name for --voc (default: test)')
    p.add_argument('--annotations', metavar='FORMAT', help="annotation path, '{}' for the image id")
    p.add_argument('--imageset', metavar='FILE', help='file listing one image id per line')
    p.add_argument('--detections', metavar='FORMAT', help="detection file path, '{}' for the class")
    p.add_argument('--classes', metavar='A,B,...',
                   help='classes to score, as written in the annotations (default: the classes '
                        'with objects in the listed images)')
    p.add_argument('--coco', metavar='FILE', help='a COCO ground truth file (JSON): scored under the COCO '
                   'protocol, with --results')
    p.add_argument('--results', metavar='FILE', help='with --coco: the detections, a COCO results file (JSON)')
    p.add_argument('--protocol', choices=('voc', 'coco'),
                   help="how detections are matched and AP is taken: 'voc' (the default on a VOC layout) or "
                        "'coco' (the default with --coco): the COCO protocol, to the bit its reference tool's figures")
    p.add_argument('--difficult', choices=('crowd', 'ignore', 'count'),
                   help="with --protocol coco on a VOC layout: a difficult object is a crowd region (the default), "
                        "ignored, or counted")
    p.add_argument('--iou', help="IoU threshold(s), 0 <= IoU < 1: '0.5', '0.5,0.75' "
                   "or a range '0.5:0.95' (step 0.05) (default: 0.5; under the COCO protocol its 0.5:0.95)")
    p.add_argument('--metric', choices=('area', '11point', '101point'), default='area',
                   help='AP by the area under the precision envelope, by 11 or by 101 recall points '
                        '(default: area)')
    p.add_argument('--areas', metavar='A,B,...',
                   help="object-size ranges: all, small, medium, large, or NAME=LO:HI (box areas in pixels); "
                        "the table shows the first (default: all)")
    p.add_argument('--max-detections', metavar='N,...',
                   help="keep only the first N ranked detections per image and class ('none': all); "
                        "the table shows the first (default: none)")
    p.add_argument('--summary', action='store_true',
                   help='print the twelve-number summary (AP, AP50, AP75, AP by size, AR at 1, 10, 100 '
                        'detections per image, AR by size) instead of the table: IoU 0.5:0.95, every '
                        'area range, caps 100, 1 and 10')
    p.add_argument('--diagnose', action='store_true',
                   help='type each false positive (duplicate, classification, localisation, both, background) '
                        'and print what each type costs (dAP) and the objects missed')
    p.add_argument('--confusion', action='store_true',
                   help='print the confusion matrix across classes at the first IoU threshold (each class kept '
                        'from its best-F1 confidence)')
    p.add_argument('--operating-points', action='store_true',
                   help='print each class\'s best-F1 confidence at the first IoU threshold, with its precision '
                        'and recall, and the one confidence for every class')
    p.add_argument('--calibration', nargs='?', type=int, const=15, metavar='BINS',
                   help='print whether the confidences read as probabilities at the first IoU threshold: ECE and '
                        'MCE per class and pooled, and the pooled bins (default: 15 bins)')
    p.add_argument('--suspects', action='store_true',
                   help='print the annotations likely wrong at the first IoU threshold: objects that may be '
                        'missing, labels that may be wrong, loose boxes and duplicates, most confident first')
    p.add_argument('--images', metavar='CSV',
                   help='write the images to look at as CSV: per image and class at the first IoU threshold its '
                        'true and false positives, missed objects and cost (AP without it minus AP with it), '
                        'largest cost first')
    p.add_argument('--slice', action='append', metavar='ELEMENT=VALUE,...',
                   help="also score a part of the data set whole: objects whose element has that text "
                        "('truncated=1', 'pose=Left,occluded=0'; the others neither count nor are false "
                        "positives when claimed) or images with a tag ('tag=night', with --tags); repeatable")
    p.add_argument('--tags', metavar='CSV', help="the images' tags for --slice tag=...: lines of image id, tag")
    p.add_argument('--background', type=float, default=0.1, metavar='IOU',
                   help='with --diagnose: an overlap at most this is no overlap (default: 0.1)')
    p.add_argument('--intervals', nargs='?', type=int, const=1000, metavar='SAMPLES',
                   help='95%% bootstrap intervals over images of each AP and the mean (default: 1000 samples)')
    p.add_argument('--seed', type=int, default=0, help='the bootstrap seed (default: 0)')
    if compare:
        p.add_argument('--against', metavar='FORMAT', required=True,
                       help="the other detector's detection files, '{}' for the class (with --coco: its "
                            "results file): the differences are --detections (--results) minus these")
    p.add_argument('--reread', action='store_true',
                   help='read every file again, trusting nothing kept beside the cache on a file\'s identity '
                        '(a file rewritten through a shared memory map can keep its size and times)')
    p.add_argument('--skip-unlisted', action='store_true',
                   help='leave out detections of images outside the image list (a subset is scored)')
    p.add_argument('--ties', choices=('numpy', 'file'), default='numpy',
                   help='the order of equal confidences: numpy\'s default sort, as the classic function '
                        '(exact with it, but machines differ), or the order in the files (the same everywhere)')
    p.add_argument('--tolerant', action='store_true',
                   help='read labelling-tool files: decimal coordinates, missing difficult/pose/truncated')
    p.add_argument('--format', choices=('table', 'csv', 'markdown', 'json'), default='table',
                   help='how the figures go to stdout; json: the document --json writes (default: table)')
    p.add_argument('--json', metavar='FILE', help="also write the figures and settings as JSON ('-': to stdout, "
                   'instead of the table)')
    p.add_argument('--plot', metavar='FILE', help='draw the precision-recall curves (png, pdf, svg, ...)')
    if page:
        p.add_argument('-o', '--output', dest='html', metavar='FILE', required=True,
                       help='the page to write: one self-contained HTML file')
    else:
        p.add_argument('--html', metavar='FILE',
                       help='also write the report as one self-contained HTML page (detscore report -o FILE); '
                            'with compare, the comparison\'s page')
    cache = p.add_mutually_exclusive_group()
    cache.add_argument('--cachedir', metavar='DIR', help='folder for the annotation cache (made with '
                       'its parents if missing)')
    cache.add_argument('--no-cache', action='store_true', help='read every annotation file, write no cache')
    p.add_argument('--threads', type=int, metavar='N', help='native threads (default: all processors)')
    p.add_argument('--quiet', action='store_true', help='no progress on stderr (warnings still)')
    p.add_argument('--verbose', action='store_true',
                   help='progress lines on stderr also where it is not a terminal, and notes on figures '
                        'that change below the precision printed')
    p.add_argument('--version', action='version', version='detscore ' + VERSION)
    args = p.parse_args(argv)
    args.compare = compare
    if args.html and args.format == 'json' or args.html and args.json == '-':
        p.error('--html and JSON on stdout: give --json FILE beside the page')
    args.coco_protocol = args.protocol == 'coco' or (args.protocol is None and args.coco is not None)
    if args.coco is not None or args.results is not None:
        check_coco_arguments(p, args)
        return args
    if args.difficult is not None and not args.coco_protocol:
        p.error('--difficult is for --protocol coco')
    if args.coco_protocol:
        for flag, given in (('--plot', args.plot), ('--metric', args.metric != 'area')):
            if given:
                p.error('%s is not available under the COCO protocol yet' % flag)
    if args.iou is None:
        args.iou = '0.5' if not args.coco_protocol else None
    if not compare:
        args.against = None
    if args.json == '-':
        args.format, args.json = 'json', None
    check_compare_flags(p, args)
    fill_in_layout(p, args)
    if compare and '{}' not in args.against:
        p.error("--against needs '{}' where the class name goes: %s" % args.against)
    check_numbers(p, args)
    return args


def check_compare_flags(parser, args):
    """compare prints the differences: the flags of one detector's figures are not for it."""
    if not args.compare:
        return
    for flag, given in (('--plot', args.plot), ('--diagnose', args.diagnose), ('--summary', args.summary),
                        ('--confusion', args.confusion), ('--suspects', args.suspects), ('--images', args.images),
                        ('--operating-points', args.operating_points), ('--calibration', args.calibration is not None),
                        ('--format %s' % args.format, args.format in ('csv', 'markdown'))):
        if given:
            parser.error('%s is not for compare, which prints the differences of the two detectors '
                         '(--format table or json)' % flag)


def check_numbers(parser, args):
    """The bootstrap's and the diagnosis's numbers."""
    if args.intervals is not None and args.intervals < 1:
        parser.error('--intervals: at least 1 sample')
    if args.seed < 0:
        parser.error('--seed: at least 0')
    if args.calibration is not None and args.calibration < 1:
        parser.error('--calibration: at least 1 bin')
    if not 0.0 <= args.background < 1.0:
        parser.error('--background: an overlap, 0 <= IOU < 1')


def check_coco_arguments(parser, args):
    """--coco and --results: COCO files, scored under the COCO protocol."""
    if args.coco is None or args.results is None:
        parser.error('--coco and --results go together')
    if args.protocol == 'voc':
        parser.error('--protocol voc is not available on COCO files: they are scored under the COCO protocol')
    for flag, given in (('--voc', args.voc), ('--annotations', args.annotations), ('--imageset', args.imageset),
                        ('--detections', args.detections), ('--difficult', args.difficult),
                        ('--tolerant', args.tolerant), ('--cachedir', args.cachedir),
                        ('--plot', args.plot),
                        ('--metric', args.metric != 'area'), ('--classes', args.classes)):
        if given:
            parser.error('%s is not for --coco' % flag)
    if args.threads is not None and args.threads < 1:
        parser.error('--threads must be at least 1')
    check_numbers(parser, args)
    check_compare_flags(parser, args)
    args.coco_protocol = True
    args.sample = False


def fill_in_layout(parser, args):
    root = args.voc
    args.sample = root is None and not (args.annotations or args.imageset or args.detections)
    if args.sample:
        root = SAMPLE_ROOT
    if root is not None:
        args.annotations = args.annotations or os.path.join(root, 'Annotations', '{}.xml')
        args.imageset = args.imageset or os.path.join(root, 'ImageSets', 'Main', args.set + '.txt')
        args.detections = args.detections or os.path.join(root, DETECTIONS_IN_VOC.format(set=args.set))
    missing = [flag for flag, value in (('--annotations', args.annotations),
                                        ('--imageset', args.imageset),
                                        ('--detections', args.detections)) if not value]
    if missing:
        parser.error('%s needed (or give --voc ROOT)' % ', '.join(missing))
    for flag, value, what in (('--detections', args.detections, 'the class name'),
                              ('--annotations', args.annotations, 'the image id')):
        if '{}' not in value:
            parser.error("%s needs '{}' where %s goes: %s" % (flag, what, value))
    if args.threads is not None and args.threads < 1:
        parser.error('--threads must be at least 1')
    if args.classes is not None:
        given = [c.strip() for c in args.classes.split(',') if c.strip() != '']
        args.classes = [c for k, c in enumerate(given) if c not in given[:k]]  # each once
        if not args.classes:
            parser.error('--classes names no class')


def load_scoring():
    try:
        return importlib.import_module(PACKAGE + '.scoring')
    except ImportError as error:
        raise Failure('the native module is not built (%s): run `make build` in the project folder, '
                      'or install with `python -m pip install .`' % error)


class _Presentation(object):
    """The scoring API's presentation module, imported at its first use
    (its import needs the native half, which load_scoring checks)."""

    def __getattr__(self, name):
        return getattr(load_scoring().presentation, name)


shown = _Presentation()


def view_settings(scoring, args):
    """score()'s areas and max_detections from --areas and --max-detections."""
    areas = caps = None
    if args.areas:
        items = [a.strip() for a in args.areas.split(',') if a.strip()]
        if any('=' in a for a in items):
            areas = collections.OrderedDict()
            for item in items:
                name, _, bounds = item.partition('=')
                if not bounds:
                    areas[name] = dict(scoring.AREA_RANGES).get(name, ())
                    continue
                try:
                    areas[name] = tuple(float(b) for b in bounds.split(':'))
                except ValueError:
                    raise Usage('--areas: %r is not NAME=LO:HI' % item)
        else:
            areas = items
    if args.max_detections:
        caps = []
        for item in args.max_detections.split(','):
            item = item.strip()
            if item.lower() == 'none':
                caps.append(None)
                continue
            try:
                caps.append(int(item))
            except ValueError:
                raise Usage('--max-detections: %r is not a count or none' % item)
    if getattr(args, 'coco_protocol', False):
        return dict(areas=areas, max_detections=caps, diagnose=args.diagnose, background=args.background)
    if args.summary and (areas is not None or caps is not None or args.iou != '0.5'):
        raise Usage('--summary scores IoU 0.5:0.95, every area range and caps 100, 1 and 10: '
                    'leave out --iou, --areas and --max-detections')
    try:
        scoring.area_ranges(areas)
        scoring.detection_caps(caps)
    except scoring.ScoringError as error:
        flag = '--areas' if str(error).startswith('areas') else '--max-detections'
        raise Usage('%s: %s' % (flag, str(error).split(': ', 1)[-1]))
    return dict(areas=areas, max_detections=caps, summary=args.summary, diagnose=args.diagnose,
                background=args.background)


def check_thresholds(scoring, iou):
    try:
        return scoring.iou_thresholds(iou)
    except scoring.ScoringError as error:
        raise Usage('--iou: %s' % str(error).split(': ', 1)[-1])


class Usage(Exception):
    """A bad argument: exit status 2."""


# ---- output paths, checked before anything is scored -----------------------

def check_writable_file(flag, path):
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise Failure('cannot write %s %s: it is a folder' % (flag, path))
    if not os.path.isdir(folder):
        raise Failure('cannot write %s %s: the folder %s does not exist' % (flag, path, folder))
    if not os.access(folder, os.W_OK):
        raise Failure('cannot write %s %s: the folder %s is not writable' % (flag, path, folder))


def prepare_cache_folder(folder, given):
    """The cache folder, made with its parents. A folder the user gave must
    work; the default one falls back to no cache (None) with a warning."""
    try:
        if os.path.exists(folder) and not os.path.isdir(folder):
            raise Failure('cannot write the cache folder %s: it is a file' % folder)
        if not os.path.isdir(folder):
            os.makedirs(folder)
        # A read-only folder with a cache in it is read; should that cache
        # need writing, the write's own error names the folder.
        if not os.access(folder, os.W_OK) and not os.path.isfile(os.path.join(folder, 'annots.pkl')):
            raise Failure('cannot write the cache folder %s: it is not writable' % folder)
        return folder
    except (OSError, Failure) as error:
        message = str(error) if isinstance(error, Failure) else \
            'cannot write the cache folder %s: %s' % (folder, error.strerror)
        if given:
            raise Failure(message)
        warn('%s; scoring without a cache' % message)
        return None


def default_cache_folder(args):
    """A folder per data set under the user's cache folder, so that a
    read-only data set works and two data sets never share annots.pkl."""
    # Keyed by the resolved paths: a folder reached through a re-pointed
    # symlink is another data set.
    key = '\0'.join(os.path.realpath(p) for p in (args.annotations, args.imageset))
    sha1_hex = importlib.import_module(PACKAGE + '.scoring.cache').sha1_hex
    digest = sha1_hex(key.encode('utf-8') if PYTHON3 else key)[:16]
    return os.path.join(user_cache_root(), digest)


def plotting(path):
    """matplotlib with a headless backend, checked before scoring."""
    try:
        import matplotlib
        matplotlib.use('Agg')
        import matplotlib.pyplot as plt
    except ImportError:
        raise Failure('--plot needs matplotlib: %s' % PLOT_INSTALL)
    extension = os.path.splitext(path)[1].lstrip('.').lower()
    supported = plt.figure().canvas.get_supported_filetypes()
    plt.close('all')
    if extension not in supported:
        raise Failure('--plot %s: %s is not an image format matplotlib writes (%s)' % (
            path, extension or 'no extension', ', '.join(sorted(supported))))
    return plt


# ---- the image list ---------------------------------------------------------

def read_image_list(path):
    """The ids of the image list, as the classic function reads them, less
    blank lines at the end. A per-class list (an id and a flag per line) is
    refused: its flags would be read as part of the ids."""
    try:
        with open(path, 'r') as f:
            ids = [x.strip() for x in load_scoring().arguments.without_bom(f.readlines())]
    except EnvironmentError as error:
        raise Failure('cannot read %s: %s' % (path, error.strerror))
    while ids and not ids[-1]:
        ids.pop()
    if '' in ids:
        raise Failure('%s, line %d: a blank line among the image ids (one id per line, none blank)' % (
            path, ids.index('') + 1))
    flagged = [i for i in ids if len(i.split()) == 2 and i.split()[1] in ('-1', '0', '1')]
    if flagged and len(flagged) == len(ids):
        folder = os.path.dirname(path)
        name = os.path.basename(path).rsplit('_', 1)[-1]
        raise Failure('%s is a per-class list (an image id and a flag on each line, such as %r): '
                      'give the list of the set itself, such as %s' % (
                          path, flagged[0], os.path.join(folder, name)))
    return ids


# ---- messages ---------------------------------------------------------------

def in_flags(message):
    """A scoring API message with its arguments named as this command's flags."""
    return message.replace('(tolerant reading takes', '(--tolerant takes').replace(
        "(unlisted='skip' leaves out", '(--skip-unlisted leaves out')


# What this run said about its figures (warnings, unreadable files), in
# order: the page carries them beside the figures.
SAID = []


def warn(text):
    SAID.append(text)
    print('detscore: warning: %s' % text, file=sys.stderr)


def report_warnings(args, report):
    """Each doubt about a figure, one line on stderr; true when there was any
    (the exit status then says that the figures need a look)."""
    doubts = False
    if None in report.warnings:
        warn(report.warnings[None])
        doubts = True
    missing = [c for c in report.absent if report.objects[c] > 0]
    if missing:
        warn('no detection file for %s: scored as AP 0 (%s)' % (
            ', '.join(missing), ', '.join(args.detections.format(c) for c in missing)))
        for c in missing:
            alike = similar_files(args.detections, c, report.classes)
            if alike:
                warn('for %s, these files have a similar name: %s' % (c, ', '.join(alike)))
        doubts = True
    for c in report.classes:
        if c in report.warnings:
            warn('%s: %s' % (c, report.warnings[c]))
            doubts = True
    for c in report.classes:
        if c in report.unreadable:
            SAID.append('%s: %s' % (c, in_flags(report.unreadable[c])))
            print('detscore: %s: %s' % (c, in_flags(report.unreadable[c])), file=sys.stderr)
    return doubts


def tie_warning(report, stable, verbose=False):
    """Says once where the order of tied confidences changes a figure at
    the precision printed (a class's AP or a mean AP, to 4 places), by how
    much the mean AP changes at most; true when it does. A change below that
    precision is noted only with --verbose, its size in full."""
    changes = [(abs(stable.mean_ap[t] - report.mean_ap[t]), t) for t in report.thresholds
               if stable.mean_ap[t] != report.mean_ap[t] and not (math.isnan(stable.mean_ap[t]) and
                                                                  math.isnan(report.mean_ap[t]))]
    printed = [t for t in report.thresholds
               if shown.figure_text(stable.mean_ap[t]) != shown.figure_text(report.mean_ap[t]) or
               any(shown.figure_text(stable.ap[c][t]) != shown.figure_text(report.ap[c][t]) for c in report.classes)]
    if not printed:
        if changes and verbose:
            print('detscore: tied confidences (in %s) rank in numpy\'s order; with --ties file the mean AP '
                  'changes by %.1e at most, below the precision printed' % (', '.join(report.tied),
                                                                           max(changes)[0]), file=sys.stderr)
        return False
    size, t = max(changes) if changes else (0.0, printed[0])
    warn('tied confidences (in %s) rank in numpy\'s order, which differs between machines: with '
         '--ties file (the order in the files) the mean AP at IoU %s is %.4f instead of %.4f '
         '(%d threshold%s change, by %.4f at most)' % (
             ', '.join(report.tied), shown.threshold_text(t), stable.mean_ap[t], report.mean_ap[t],
             len(printed), '' if len(printed) == 1 else 's', size))
    return True


def similar_files(template, classname, classes):
    """Files beside the one expected for `classname` that differ from it in
    ways other than the class (another case, or another suffix) and that no
    scored class uses: never another class's file."""
    expected = template.format(classname)
    folder = os.path.dirname(expected) or '.'
    try:
        names = os.listdir(folder)
    except EnvironmentError:
        return []
    used = set(os.path.basename(template.format(c)) for c in classes)
    unused = [n for n in names if n not in used]
    leaf = os.path.basename(expected)
    stem = os.path.splitext(leaf)[0].lower()
    alike = sorted(n for n in unused if n.lower() == leaf.lower() or n.lower().startswith(stem))
    return [os.path.join(folder, n) for n in alike]


# ---- progress ----------------------------------------------------------------

class Progress(object):
    """Where the cache's progress lines go while scoring: on a terminal, one
    bar redrawn in place; elsewhere nothing, or with `lines` (--verbose) the
    lines as they are."""

    WIDTH = 30

    def __init__(self, stream, lines=False):
        self.stream = stream
        self.bar = stream.isatty() if hasattr(stream, 'isatty') else False
        self.lines = lines
        self.drawn = False

    def __call__(self, event):
        """One CacheProgress event of the scoring API."""
        if not self.bar and not self.lines:
            return
        if event.saved_to is not None:
            self.end()
            self.stream.write('Saving cached annotations to %s\n' % event.saved_to)
        elif self.bar:
            filled = self.WIDTH * event.done // max(event.total, 1)
            self.stream.write('\rreading annotations [%s%s] %d/%d' % (
                '#' * filled, ' ' * (self.WIDTH - filled), event.done, event.total))
            self.drawn = True
        else:
            self.stream.write('Reading annotation for %d/%d\n' % (event.done, event.total))

    def end(self):
        if self.drawn:
            self.stream.write('\n')
            self.drawn = False

    def flush(self):
        self.stream.flush()


# ---- the figures ------------------------------------------------------------

def settings_lines(args, report, cachedir):
    views = ''
    if report.areas != ['all'] or report.max_detections != [None]:
        views = ', areas %s, max detections %s (the table: %s, %s)' % (
            ' '.join(report.areas), ' '.join('none' if c is None else str(c) for c in report.max_detections),
            report.area, 'none' if report.cap is None else report.cap)
    return ['metric %s, IoU %s, %d images%s' % (
                report.metric, ', '.join(shown.threshold_text(t) for t in report.thresholds), report.image_count,
                views + (', tolerant reading' if args.tolerant else '') +
                (', ties in file order' if args.ties == 'file' else '')),
            'annotations  %s' % args.annotations,
            'image list   %s' % args.imageset,
            'detections   %s' % args.detections,
            'cache        %s' % (cachedir or 'none')]


def json_number(value):
    return None if value is None or (isinstance(value, float) and math.isnan(value)) else value


def score_other(scoring, args, ids, thresholds, cachedir, views):
    """The --against detector, on the same images and settings."""
    try:
        return scoring.score(args.annotations, ids, args.against, classes=args.classes, iou=thresholds,
                             metric=args.metric, cachedir=cachedir, tolerant=args.tolerant, threads=args.threads,
                             errors='raise', skip_trailing_blank_lines=True, missing_detections='empty', progress=None,
                             ties=args.ties, unlisted='skip' if args.skip_unlisted else 'error',
                             reread=args.reread, **views)
    except scoring.ScoringError as error:
        raise Failure('--against: %s' % error)
    except EnvironmentError as error:
        raise Failure('--against: cannot read %s: %s' % (error.filename, error.strerror))


def diagnosis_table(report):
    """At the first threshold: per class each type's false positives and dAP,
    and the objects missed; then the means."""
    t = report.thresholds[0]
    types = list(report.false_positives[report.classes[0]][t]) if report.classes else []
    heads = ['class'] + ['%s n / dAP' % name for name in types] + ['missed']
    rows = [heads]
    for c in report.classes:
        errors = report.false_positives[c][t]
        rows.append([c] + ['%d / %s' % (errors[n].count, _signed(errors[n].dap)) for n in types] +
                    [str(report.missed[c][t][report.area])])
    means = report.mean_false_positives[t]
    rows.append(['mean'] + ['%.1f / %s' % (means[n].count, _signed(means[n].dap)) for n in types] + [''])
    widths = [max(len(r[k]) for r in rows) for k in range(len(heads))]
    lines = ['false positives by type at IoU %s (background: overlap at most %s)' % (
        shown.threshold_text(t, report.protocol), report.background)]
    lines += ['  '.join(cell.rjust(w) if k else cell.ljust(w) for k, (cell, w) in enumerate(zip(r, widths))).rstrip()
              for r in rows]
    return '\n'.join(lines)


def _signed(value):
    return '-' if value is None or math.isnan(value) else '%+.4f' % value


def write_json(path, args, report, rows, cachedir, intervals=None, comparison=None, analyses=None):
    means, count = shown.means(report)
    data = {
        'settings': {'annotations': args.annotations, 'imageset': args.imageset,
                     'detections': args.detections, 'cachedir': cachedir, 'iou': report.thresholds,
                     'metric': report.metric, 'tolerant': args.tolerant, 'ties': args.ties, 'images': report.image_count,
                     'areas': report.to_dict()['areas'], 'max_detections': report.max_detections,
                     'version': VERSION},
        'classes': [dict(r, ap=[json_number(v) for v in r['ap']],
                         error=report.unreadable.get(r['class'])) for r in rows],
        'mean_ap': [json_number(v) for v in means],
        'mean_over_classes': count,
        # Classes that failed are left out of the mean: then it is not the data set's.
        'mean_partial': bool(report.unreadable),
        'failed_classes': [c for c in report.classes if c in report.unreadable],
    }
    if args.summary:
        data['summary'] = report.summary_dict()['summary']
    if report.slices:
        data['slices'] = slices_json(args, report)
    if args.diagnose:
        data['settings']['background'] = report.background
        data.update(diagnosis_json(report))
    if intervals is not None:
        data['intervals'] = intervals_json(report, intervals)
    if comparison is not None:
        data['settings']['against'] = args.against
        data['comparison'] = comparison_json(comparison)
    if analyses:
        data['analyses'] = analyses_json(report, analyses)
    if path is None:  # --format json
        json.dump(data, sys.stdout, indent=2, sort_keys=True, allow_nan=False)
        sys.stdout.write('\n')
        return
    json_file(path, data, indent=2, sort_keys=True, allow_nan=False)


def json_file(path, data, **form):
    """--json FILE written whole or not at all: a write that fails midway
    leaves the file as it was."""
    text = json.dumps(data, **form) + '\n'
    try:
        load_scoring().arguments.written_whole(path, lambda f: f.write(text.encode('utf-8')))
    except EnvironmentError as error:
        raise Failure('cannot write --json %s: %s' % (path, error.strerror))


# ---- the plot ---------------------------------------------------------------

def plot(plt, path, args, report, rows):
    """--plot FILE: the overview at FILE, and each of the page's plots that
    the report has beside it, as STEM-PLOT.EXT, in the same format."""
    from . import plots
    means, count = shown.means(report)
    t = report.thresholds[0]
    title = 'mAP %s at IoU %s' % ('-' if means[0] is None else '%.4f' % means[0], shown.threshold_text(t))
    if len(report.thresholds) > 1:
        overall = shown.mean_over_thresholds(means)
        title += ', %s %s' % (shown.threshold_heads(report)[-1].replace('AP', 'mAP'),
                              '-' if overall is None else '%.4f' % overall)
    title = '%s  (%d classes, %s AP, %d images)' % (title, count, report.metric, report.image_count)
    written = [path]
    try:
        plots.write_overview(plt, path, report, rows, shown.threshold_text, title)
        for target, draw in plots.plot_files(path, report, rows, shown.threshold_text,
                                                importlib.import_module(PACKAGE + '.scoring.analyses')):
            plots.write_one(plt, target, draw)
            written.append(target)
    except EnvironmentError as error:
        raise Failure('cannot write --plot %s: %s' % (error.filename or path, error.strerror))
    return written


# ---- the run ------------------------------------------------------------------

def run_coco(args):
    """The COCO protocol: of COCO files, or of a VOC layout. The class
    table at every area and the largest cap, then the twelve numbers."""
    scoring = load_scoring()
    views = view_settings(scoring, args)
    iou = args.iou
    if args.json:
        check_writable_file('--json', args.json)
    if args.html:
        check_writable_file('--html', args.html)
    ids = None
    if args.coco is None:
        ids = read_image_list(args.imageset)
        if not ids:
            raise Failure('%s lists no image' % args.imageset)

    def scored(found, quiet):
        """The report of one detector: a results file of --coco, or detection files."""
        if args.coco is not None:
            return scoring.score(coco=args.coco, results=found, iou=iou, threads=args.threads, slices=args.slice,
                                 tags=args.tags, **views)
        progress = Progress(sys.stderr, args.verbose) if not quiet else None
        try:
            return scoring.score(args.annotations, ids, found, classes=args.classes, iou=iou,
                                 threads=args.threads, skip_trailing_blank_lines=True,
                                 missing_detections='empty', progress=progress,
                                 unlisted='skip' if args.skip_unlisted else 'error', reread=args.reread,
                                 protocol='coco', difficult=args.difficult, tolerant=args.tolerant,
                                 slices=args.slice, tags=args.tags, **views)
        finally:
            if progress is not None:
                progress.end()
    report = coco_scored(scoring, scored, args.results if args.coco is not None else args.detections, args.quiet)
    if args.coco is not None:
        sources = ['ground truth %s' % args.coco, 'results      %s' % args.results]
    else:
        sources = ['annotations  %s' % args.annotations, 'image list   %s' % args.imageset,
                   'detections   %s' % args.detections, 'difficult    %s' % (args.difficult or 'crowd')]
    doubts = report_warnings(args, report)
    settings = ['COCO protocol, IoU %s, %d recall points, %d images, areas %s, max detections %s (the table: %s, %s)' % (
        ', '.join(shown.threshold_text(t, 'coco') for t in report.thresholds), len(report.coco.recall_points),
        report.image_count, ' '.join(report.areas),
        ' '.join('none' if c is None else str(c) for c in report.max_detections), report.area,
        'none' if report.cap is None else report.cap)] + sources
    if args.compare:
        return coco_comparison(scoring, args, report, coco_scored(scoring, scored, args.against, True, '--against: '),
                               settings, doubts)
    intervals = None
    if args.intervals:
        intervals = report.interval(samples=args.intervals, seed=args.seed, threads=args.threads)
    analyses = asked_analyses(args, report)
    if args.format == 'json':
        print(json.dumps(coco_json_document(args, report, intervals, analyses), indent=1))
    else:
        if not args.summary:
            print(report.format(args.format, settings))
            print()
        print(report.format_summary(args.format, [] if not args.summary else settings))
        print_slices(args, report)
        if intervals is not None:
            print()
            print(intervals.table())
        if args.diagnose:
            print()
            print(diagnosis_table(report))
        print_analyses(report, analyses)
    if args.json:
        json_file(args.json, coco_json_document(args, report, intervals, analyses), indent=1)
    if args.html:
        write_page(args, report, page_sources(args), intervals)
    if args.images:
        write_images(args, report)
    return DOUBTFUL if doubts else 0


def asked_analyses(args, report):
    """The analyses the flags ask for, at the first threshold, each made once
    for the text and the JSON: name -> its figures (for a calibration that
    cannot be shown, the ValueError that says why)."""
    t = report.thresholds[0]
    found = collections.OrderedDict()
    if args.confusion:
        found['confusion'] = report.confusion(t)
    if args.operating_points:
        found['operating_points'] = shown.best_points(report, t)
    if args.calibration is not None:
        try:
            found['calibration'] = report.calibration(t, bins=args.calibration)
        except ValueError as error:  # confidences that are no probabilities: no figure to show
            found['calibration'] = error
    if args.suspects:
        found['suspects'] = report.suspects(t)
    return found


def print_analyses(report, found):
    """The analyses of asked_analyses as text."""
    t = report.thresholds[0]
    if 'confusion' in found:
        print()
        print(shown.format_confusion(found['confusion']))
    if 'operating_points' in found:
        print()
        print(shown.format_operating_points(report, t, found['operating_points']))
    if 'calibration' in found:
        print()
        calibration = found['calibration']
        if isinstance(calibration, ValueError):
            print('calibration at IoU %s: not shown: %s' % (shown.threshold_text(t, report.protocol), calibration))
        else:
            print(shown.format_calibration(calibration, t, report.protocol))
    if 'suspects' in found:
        print()
        print(shown.format_suspects(found['suspects'], t, report.protocol))


def print_slices(args, report):
    """Each slice's table (or twelve numbers), with its own warnings."""
    for name, part in report.slices.items():
        print()
        print('slice %s' % shown.one_line(name))
        print(part.format_summary(args.format) if args.summary else part.format(args.format))
        for line in shown.warning_lines(part.warnings, part.classes)[1:]:
            print(line)


def coco_scored(scoring, scored, found, quiet, flag=''):
    """scored(found, quiet), its errors worded for the command (`flag` first)."""
    try:
        return scored(found, quiet)
    except scoring.ScoringError as error:
        raise Failure(flag + in_flags(str(error)))
    except EnvironmentError as error:
        if error.filename is None:
            raise Failure(flag + '%s' % (error.strerror or error))
        raise Failure(flag + 'cannot read %s: %s' % (error.filename, error.strerror))


def coco_comparison(scoring, args, report, baseline, settings, doubts):
    """compare under the COCO protocol: the two detectors on the same bootstrap samples."""
    against = copy.copy(args)
    against.detections = args.against
    doubts = report_warnings(against, baseline) or doubts
    comparison = scoring.compare(report, baseline, samples=args.intervals or 1000, seed=args.seed,
                                 threads=args.threads)
    document = {'protocol': 'coco', 'against': args.against, 'comparison': comparison_json(comparison)}
    if args.format == 'json':
        print(json.dumps(document, indent=1))
    else:
        print('\n'.join(settings + ['against      %s' % args.against, '', comparison.table()]))
    if args.json:
        json_file(args.json, document, indent=1)
    if args.html:
        sources = [('results (A)' if k == 'results' else 'detections (A)' if k == 'detections' else k, v)
                   for k, v in page_sources(args)]
        write_page(args, comparison, sources + [('against (B)', args.against)])
    return DOUBTFUL if doubts else 0


def write_images(args, report):
    """--images: the images to look at, as CSV, whole or not at all."""
    text = shown.images_csv(report.images(report.thresholds[0], threads=args.threads), report.thresholds[0],
                            report.protocol)
    try:
        load_scoring().arguments.written_whole(args.images, lambda f: f.write(text.encode('utf-8')))
    except EnvironmentError as error:
        raise Failure('cannot write --images %s: %s' % (args.images, error.strerror))
    if not args.quiet:
        print('detscore: wrote %s' % args.images, file=sys.stderr)


def image_files(args):
    """The images of a VOC root, ROOT/JPEGImages/ID.jpg, where it has that folder."""
    root = getattr(args, 'voc', None)
    if root and os.path.isdir(os.path.join(root, 'JPEGImages')):
        return os.path.join(root, 'JPEGImages', '{}.jpg')
    return None


def page_sources(args, cachedir=None):
    """What was scored, for the page's settings."""
    if args.coco is not None:
        return [('ground truth', args.coco), ('results', args.results)]
    sources = [('annotations', args.annotations), ('image list', args.imageset), ('detections', args.detections)]
    if args.coco_protocol:
        return sources + [('difficult', args.difficult or 'crowd')]
    return sources + [('cache folder', cachedir or 'none')]


def write_page(args, shown_on_it, sources, intervals=None):
    """The page of a report or a comparison, with every warning this run said."""
    try:
        if args.compare:
            shown_on_it.to_html(args.html, sources=sources, warnings=list(SAID))
        else:
            shown_on_it.to_html(args.html, sources=sources, interval=intervals, warnings=list(SAID),
                                images=image_files(args))
    except EnvironmentError as error:
        raise Failure('cannot write --html %s: %s' % (args.html, error.strerror))
    if not args.quiet:
        print('detscore: wrote %s' % args.html, file=sys.stderr)


def comparison_json(comparison):
    """Per class and for the mean, at every threshold: the difference, its interval and p."""
    return {'samples': comparison.samples, 'seed': comparison.seed,
            'classes': dict((c, [{'difference': json_number(comparison.difference[c][t]),
                                  'interval': [json_number(v) for v in comparison.interval[c][t]],
                                  'p': json_number(comparison.p[c][t])} for t in comparison.thresholds])
                            for c in comparison.classes),
            'mean': [{'difference': json_number(comparison.mean_difference[t]),
                      'interval': [json_number(v) for v in comparison.mean_interval[t]],
                      'p': json_number(comparison.mean_p[t])} for t in comparison.thresholds]}


def slices_json(args, report):
    """Each slice's rows, mean AP, twelve numbers (with --summary) and warnings."""
    return dict((name, {'classes': [dict(r, ap=[json_number(v) for v in r['ap']]) for r in shown.rows(part)],
                        'mean_ap': [json_number(v) for v in shown.means(part)[0]],
                        'summary': part.summary_dict()['summary'] if args.summary else None,
                        'warnings': dict((str(k), v) for k, v in part.warnings.items())})
                for name, part in report.slices.items())


def diagnosis_json(report):
    """The false positives by type and the missed objects, at every threshold."""
    return {'diagnosis': dict((c, [dict((n, {'count': e.count, 'in_first_npos': e.in_first_npos,
                                             'dap': json_number(e.dap)})
                                        for n, e in report.false_positives[c][t].items()) for t in report.thresholds])
                              for c in report.classes),
            'missed': dict((c, [report.missed[c][t] for t in report.thresholds]) for c in report.classes)}


def intervals_json(report, intervals):
    return {'samples': intervals.samples, 'seed': intervals.seed, 'level': intervals.level,
            'classes': dict((c, [[json_number(v) for v in intervals.ap[c][t]] for t in report.thresholds])
                            for c in report.classes),
            'mean_ap': [[json_number(v) for v in intervals.mean_ap[t]] for t in report.thresholds]}


def finite_number(value):
    """A figure for JSON: an int as it is, a float where finite, else null."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        return None
    if isinstance(value, numbers.Integral):
        return int(value)
    value = float(value)
    return None if math.isinf(value) or math.isnan(value) else value


def analyses_json(report, found):
    """The analyses of asked_analyses as JSON; a calibration that cannot be
    shown says why."""
    document = collections.OrderedDict()
    if 'confusion' in found:
        matrix = found['confusion']
        document['confusion'] = {'rows': matrix.rows, 'columns': matrix.columns, 'counts': matrix.counts.tolist(),
                                 # null: every detection of the class kept (it has no best-F1 confidence)
                                 'kept_from': dict((c, finite_number(v)) for c, v in matrix.confidence.items())}
    if 'operating_points' in found:
        best, (confidence, f1) = found['operating_points']
        document['operating_points'] = {
            'classes': dict((c, dict((k, finite_number(v)) for k, v in zip(p._fields, p))) for c, p in best.items()),
            'one_confidence': {'confidence': finite_number(confidence), 'mean_f1': finite_number(f1)}}
    if 'calibration' in found:
        calibration = found['calibration']
        document['calibration'] = {'not_shown': str(calibration)} if isinstance(calibration, ValueError) \
            else calibration_json(calibration)
    if 'suspects' in found:
        document['suspects'] = [{'image': s.image, 'class': s.classname, 'box': list(s.box),
                                 'confidence': s.confidence, 'kind': s.kind, 'reason': s.reason,
                                 'other': list(s.other) if isinstance(s.other, tuple) else s.other}
                                for s in found['suspects']]
    document['iou'] = report.thresholds[0]
    return document


def calibration_json(found):
    def part(figures):
        return {'ece': finite_number(figures['ece']), 'mce': finite_number(figures['mce']),
                'detections': figures['detections'],
                'bins': [dict((k, finite_number(v)) for k, v in zip(b._fields, b)) for b in figures['bins']]}
    return {'bins': found.bins, 'classes': dict((c, part(v)) for c, v in found.classes.items()),
            'pooled': part(found.pooled)}


def coco_json_document(args, report, intervals=None, analyses=None):
    """The figures of a COCO-protocol report as JSON: the table's, the
    twelve numbers (null for the reference's -1) and the settings; and the
    intervals where drawn."""
    document = report.to_dict()
    document['protocol'] = 'coco'
    figures = report.summary()
    document['summary'] = collections.OrderedDict((k, json_number(v)) for k, v in zip(figures._fields, figures))
    document['recall_points'] = len(report.coco.recall_points)
    document['warnings'] = dict((str(k), v) for k, v in report.warnings.items())
    if intervals is not None:
        document['intervals'] = intervals_json(report, intervals)
    if report.background is not None:
        document.update(diagnosis_json(report))
    if report.slices:
        document['slices'] = slices_json(args, report)
    if analyses:
        document['analyses'] = analyses_json(report, analyses)
    return document


def run(args):
    if getattr(args, 'export', False):
        return run_export(args)
    if getattr(args, 'check', False):
        return run_check(args)
    if args.coco_protocol:
        return run_coco(args)
    scoring = load_scoring()
    thresholds = check_thresholds(scoring, args.iou)
    views = view_settings(scoring, args)
    if args.summary:
        thresholds = 0.5  # score()'s default: summary=True selects its own
    if args.json:
        check_writable_file('--json', args.json)
    if args.html:
        check_writable_file('--html', args.html)
    if args.images:
        check_writable_file('--images', args.images)
    plt = None
    if args.plot:
        check_writable_file('--plot', args.plot)
        plt = plotting(args.plot)
    cachedir = None
    if args.cachedir:
        cachedir = prepare_cache_folder(args.cachedir, given=True)
    elif not args.no_cache and not args.tolerant and not args.sample:
        cachedir = prepare_cache_folder(default_cache_folder(args), given=False)
    ids = read_image_list(args.imageset)
    if not ids:
        raise Failure('%s lists no image' % args.imageset)
    progress = Progress(sys.stderr, args.verbose) if not args.quiet else None
    try:
        report = scoring.score(args.annotations, ids, args.detections, classes=args.classes, iou=thresholds,
                               metric=args.metric, cachedir=cachedir, tolerant=args.tolerant,
                               threads=args.threads, errors='collect', skip_trailing_blank_lines=True,
                               missing_detections='empty', progress=progress, ties=args.ties,
                               unlisted='skip' if args.skip_unlisted else 'error', reread=args.reread,
                               slices=args.slice, tags=args.tags, **views)
        if report.tied and args.ties == 'numpy':
            other = scoring.score(args.annotations, ids, args.detections, classes=args.classes,
                                  iou=thresholds, metric=args.metric, cachedir=cachedir, tolerant=args.tolerant,
                                  threads=args.threads, errors='collect', skip_trailing_blank_lines=True,
                                  missing_detections='empty', progress=None, ties='file',
                                  unlisted='skip' if args.skip_unlisted else 'error', **views)
    except scoring.ScoringError as error:
        raise Failure(in_flags(str(error)))
    except EnvironmentError as error:
        if cachedir and error.filename and os.path.dirname(os.path.abspath(error.filename)) == \
                os.path.abspath(cachedir):
            raise Failure('cannot write the cache folder %s: %s' % (cachedir, error.strerror))
        if error.filename is None:  # a write the system refused (a full disk, ulimit -f)
            raise Failure('%s' % (error.strerror or error))
        raise Failure('cannot read %s: %s' % (error.filename, error.strerror))
    finally:
        if progress is not None:
            progress.end()
    doubts = report_warnings(args, report)
    if report.tied and args.ties == 'numpy':
        doubts = tie_warning(report, other, args.verbose) or doubts
    rows = shown.rows(report)
    settings = settings_lines(args, report, cachedir)
    if args.compare:
        baseline = score_other(scoring, args, ids, thresholds, cachedir, views)
        # The other detector's doubts too (a missing or empty file, boxes that
        # are not pixel corners): its figures are half of each difference.
        against = copy.copy(args)
        against.detections = args.against
        doubts = report_warnings(against, baseline) or doubts
        comparison = scoring.compare(report, baseline, samples=args.intervals or 1000, seed=args.seed,
                                     threads=args.threads)
        if args.format == 'json':
            write_json(None, args, report, rows, cachedir, comparison=comparison)
        else:
            print('\n'.join(settings + ['against      %s' % args.against, '', comparison.table()]))
        if args.json:
            write_json(args.json, args, report, rows, cachedir, comparison=comparison)
        if args.html:
            sources = [('detections (A)' if k == 'detections' else k, v) for k, v in page_sources(args, cachedir)]
            write_page(args, comparison, sources + [('against (B)', args.against)])
        return FAILED if report.unreadable else (DOUBTFUL if doubts else 0)
    text = args.format != 'json'
    if text:
        print(report.format_summary(args.format, settings) if args.summary else
              report.format(args.format, settings))
        print_slices(args, report)
    intervals = None
    if args.intervals:
        intervals = report.interval(samples=args.intervals, seed=args.seed, threads=args.threads)
        if text:
            print()
            print(intervals.table())
    if args.diagnose and text:
        print()
        print(diagnosis_table(report))
    analyses = asked_analyses(args, report)
    if text:
        print_analyses(report, analyses)
    if args.json or not text:
        write_json(args.json if text else None, args, report, rows, cachedir, intervals=intervals, analyses=analyses)
    if args.html:
        write_page(args, report, page_sources(args, cachedir), intervals)
    if args.images:
        write_images(args, report)
    if plt is not None:
        written = plot(plt, args.plot, args, report, rows)
        if not args.quiet:
            print('detscore: wrote %s' % ', '.join(written), file=sys.stderr)
    if report.unreadable:
        return FAILED
    return DOUBTFUL if doubts else 0


def main(argv=None):
    del SAID[:]
    try:
        args = parse_arguments(sys.argv[1:] if argv is None else argv)
    except SystemExit as done:
        return done.code
    try:
        with warnings.catch_warnings():
            # The command prints each warning itself, beside the figure it is about.
            warnings.filterwarnings('ignore', category=load_scoring().ScoringWarning)
            return run(args)
    except Usage as error:
        print('detscore: error: %s' % error, file=sys.stderr)
        return 2
    except EnvironmentError as error:
        if error.errno != errno.EPIPE:
            raise
        # The reader of stdout left (`| head`): no traceback, and nothing more
        # written there, not even at the interpreter's exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 128 + signal.SIGPIPE
    except Failure as error:
        print('detscore: %s' % error, file=sys.stderr)
        return 1


if __name__ == '__main__':
    sys.exit(main())
