"""The command's --plot: the report page's plots one by one with
matplotlib (an optional extra), each in the format its file's extension
names, and the overview figure. Every figure drawn is the report's or its
analyses'; nothing here scores."""
from __future__ import division, print_function

import os

# The colour-blind-safe palette of the page, and its grey for many lines.
PALETTE = ('#0072B2', '#E69F00', '#009E73', '#CC79A7', '#56B4E9', '#D55E00', '#F0E442', '#000000')
GREY = '#BBBBBB'
STYLES = ('-', '--', '-.', ':')


def style_of(k):
    """Class k's line: no two classes share a colour and a style, up to 32."""
    return dict(color=PALETTE[k % len(PALETTE)], linestyle=STYLES[(k // len(PALETTE)) % len(STYLES)])


def scored_rows(rows):
    return [r for r in rows if r['ap'][0] is not None and r['detections'] > 0]


def draw_pr_curves(axes, report, rows, threshold_text):
    t = report.thresholds[0]
    for k, r in enumerate(scored_rows(rows)):
        rec, prec = report.curve(r['class'], t)
        axes.plot(rec, prec, label='%s (AP %.3f)' % (r['class'], r['ap'][0]), linewidth=1.6, **style_of(k))
    axes.set_xlim(0, 1)
    axes.set_ylim(0, 1)
    axes.set_aspect('equal')
    axes.set_xlabel('recall')
    axes.set_ylabel('precision')
    axes.set_title('precision against recall at IoU %s' % threshold_text(t))
    # Beside the axes, against them: no gap however long the names.
    axes.legend(loc='upper left', bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0, fontsize='small', frameon=False)


def draw_ap_against_iou(axes, report, rows):
    for r in scored_rows(rows):
        axes.plot(report.thresholds, r['ap'], color=GREY, linewidth=1.0)
    axes.plot(report.thresholds, [report.mean_ap[t] for t in report.thresholds], color=PALETTE[0], linewidth=2.2,
              marker='o', markersize=3, label='mean')
    axes.set_xlim(report.thresholds[0], report.thresholds[-1])
    axes.set_ylim(0, 1)
    axes.set_xlabel('IoU threshold')
    axes.set_ylabel('AP')
    axes.set_title('AP against IoU: each class in grey')
    axes.legend(fontsize='small')


def draw_error_types(axes, report, rows, threshold_text):
    t = report.thresholds[0]
    names = [r['class'] for r in rows]
    bottom = [0] * len(names)
    for k, kind in enumerate(report.false_positives[names[0]][t] if names else ()):
        counts = [report.false_positives[n][t][kind].count for n in names]
        axes.bar(range(len(names)), counts, bottom=bottom, label=kind, color=PALETTE[k % len(PALETTE)])
        bottom = [b + c for b, c in zip(bottom, counts)]
    axes.set_xticks(range(len(names)))
    axes.set_xticklabels(names, rotation=60, ha='right', fontsize='small')
    axes.set_ylabel('false positives')
    axes.set_title('false positives by type at IoU %s' % threshold_text(t))
    axes.legend(fontsize='small')


def draw_confusion(axes, found):
    shares = found.by_row.copy()
    shares[shares != shares] = 0.0
    image = axes.imshow(shares, cmap='Blues', vmin=0.0, vmax=1.0)
    axes.set_xticks(range(len(found.columns)))
    axes.set_xticklabels(found.columns, rotation=60, ha='right', fontsize='small')
    axes.set_yticks(range(len(found.rows)))
    axes.set_yticklabels(found.rows, fontsize='small')
    axes.set_xlabel("detection's class")
    axes.set_ylabel("object's class")
    axes.set_title('confusion at IoU %g: each row as shares of its sum' % found.iou)
    axes.figure.colorbar(image, ax=axes, fraction=0.046, pad=0.04, label='share of the row')


def draw_confidence(axes, curves):
    for k, (name, values) in enumerate((('F1', curves.f1), ('precision', curves.precision),
                                        ('recall', curves.recall))):
        axes.plot(curves.confidences, values, label=name, color=PALETTE[k], linewidth=1.8)
    axes.set_xlim(0, 1)
    axes.set_ylim(0, 1)
    axes.set_xlabel('confidence kept from')
    axes.set_ylabel('mean over the classes')
    axes.set_title('F1, precision and recall against confidence')
    axes.legend(fontsize='small')


def draw_reliability(axes, found):
    bins = [b for b in found.pooled['bins'] if b.count]
    axes.bar([b.lo for b in bins], [b.correct for b in bins], width=[b.hi - b.lo for b in bins], align='edge',
             color=PALETTE[0], edgecolor='white', label='share correct')
    axes.plot([0, 1], [0, 1], linestyle='--', color=PALETTE[7], linewidth=1.0, label='a perfect calibration')
    axes.set_xlim(0, 1)
    axes.set_ylim(0, 1)
    axes.set_xlabel('confidence')
    axes.set_ylabel('share correct')
    axes.set_title('reliability (ECE %.4f)' % found.pooled['ece'])
    axes.legend(fontsize='small', loc='upper left')


def plot_files(path, report, rows, threshold_text, analyses):
    """Each plot the report has, as (file, draw): the file beside `path`,
    named STEM-PLOT.EXT, and the function that draws it on one axes.
    `analyses`: the scoring package's analyses module."""
    stem, extension = os.path.splitext(path)
    plots = [('pr-curves', lambda a: draw_pr_curves(a, report, rows, threshold_text))]
    if len(report.thresholds) > 1:
        plots.append(('ap-iou', lambda a: draw_ap_against_iou(a, report, rows)))
    if report.false_positives:
        plots.append(('error-types', lambda a: draw_error_types(a, report, rows, threshold_text)))
    computed = [('confusion', lambda: report.confusion(report.thresholds[0]), draw_confusion),
                ('confidence', lambda: analyses.confidence_curves(report), draw_confidence),
                ('reliability', lambda: report.calibration(report.thresholds[0]), draw_reliability)]
    for name, compute, draw in computed:
        try:
            found = compute()
        except ValueError:  # not available for this report (no confidences kept, say)
            continue
        plots.append((name, lambda a, found=found, draw=draw: draw(a, found)))
    return [('%s-%s%s' % (stem, name, extension), draw) for name, draw in plots]


def write_overview(plt, path, report, rows, threshold_text, title):
    """PR curves at the first threshold; with several thresholds, AP against
    IoU; when diagnosed, the false positives by type: side by side."""
    panels = [lambda a: draw_pr_curves(a, report, rows, threshold_text)]
    if len(report.thresholds) > 1:
        panels.append(lambda a: draw_ap_against_iou(a, report, rows))
    if report.false_positives:
        panels.append(lambda a: draw_error_types(a, report, rows, threshold_text))
    figure, axes = plt.subplots(1, len(panels), figsize=(6.5 * len(panels) + 2, 6), squeeze=False)
    for draw, panel in zip(panels, axes[0]):
        draw(panel)
        panel.grid(True, alpha=0.3)
    figure.suptitle(title)
    figure.tight_layout()
    figure.savefig(path, dpi=150, bbox_inches='tight')
    plt.close(figure)


def write_one(plt, path, draw):
    figure, axes = plt.subplots(figsize=(7, 6))
    draw(axes)
    figure.savefig(path, dpi=150, bbox_inches='tight')
    plt.close(figure)
