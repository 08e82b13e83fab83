"""A plain-Python statement of one class evaluation after the annotation
stage, used as the oracle that the module's results must equal bit for bit
(values, dtypes, result types, exceptions and warnings)."""
import sys

import numpy as np


def voc_ap(rec, prec, use_07_metric=False):
    if use_07_metric:
        ap = 0.0
        for t in np.arange(0.0, 1.1, 0.1):
            if np.sum(rec >= t) == 0:
                p = 0
            else:
                p = np.max(prec[rec >= t])
            ap = ap + p / 11.0
        return ap
    mrec = np.concatenate(([0.0], rec, [1.0]))
    mpre = np.concatenate(([0.0], prec, [0.0]))
    for i in range(mpre.size - 1, 0, -1):
        mpre[i - 1] = np.maximum(mpre[i - 1], mpre[i])
    i = np.where(mrec[1:] != mrec[:-1])[0]
    return np.sum((mrec[i + 1] - mrec[i]) * mpre[i + 1])


def evaluate(detfile, imagenames, recs, classname, ovthresh=0.5, use_07_metric=False):
    class_recs = {}
    npos = 0
    for imagename in imagenames:
        R = [obj for obj in recs[imagename] if obj['name'] == classname]
        bbox = np.array([x['bbox'] for x in R])
        # 3.x casts to the built-in bool: numpy 1.24 to 1.26 have no np.bool.
        difficult = np.array([x['difficult'] for x in R]).astype(bool if sys.version_info[0] >= 3 else np.bool)
        det = [False] * len(R)
        npos = npos + sum(~difficult)
        class_recs[imagename] = {'bbox': bbox, 'difficult': difficult, 'det': det}

    with open(detfile, 'r') as f:
        lines = f.readlines()
    splitlines = [x.strip().split(' ') for x in lines]
    image_ids = [x[0] for x in splitlines]
    confidence = np.array([float(x[1]) for x in splitlines])
    BB = np.array([[float(z) for z in x[2:]] for x in splitlines])
    if len(splitlines) == 0:
        BB = BB.reshape(0, 4)
    sorted_ind = np.argsort(-confidence)
    BB = BB[sorted_ind, :]
    image_ids = [image_ids[x] for x in sorted_ind]

    nd = len(image_ids)
    tp = np.zeros(nd)
    fp = np.zeros(nd)
    for d in range(nd):
        R = class_recs[image_ids[d]]
        bb = BB[d, :].astype(float)
        ovmax = -np.inf
        BBGT = R['bbox'].astype(float)
        if BBGT.size > 0:
            ixmin = np.maximum(BBGT[:, 0], bb[0])
            iymin = np.maximum(BBGT[:, 1], bb[1])
            ixmax = np.minimum(BBGT[:, 2], bb[2])
            iymax = np.minimum(BBGT[:, 3], bb[3])
            iw = np.maximum(ixmax - ixmin + 1.0, 0.0)
            ih = np.maximum(iymax - iymin + 1.0, 0.0)
            inters = iw * ih
            uni = ((bb[2] - bb[0] + 1.0) * (bb[3] - bb[1] + 1.0) +
                   (BBGT[:, 2] - BBGT[:, 0] + 1.0) * (BBGT[:, 3] - BBGT[:, 1] + 1.0) - inters)
            overlaps = inters / uni
            ovmax = np.max(overlaps)
            jmax = np.argmax(overlaps)
        if ovmax > ovthresh:
            if not R['difficult'][jmax]:
                if not R['det'][jmax]:
                    tp[d] = 1.0
                    R['det'][jmax] = 1
                else:
                    fp[d] = 1.0
        else:
            fp[d] = 1.0

    fp = np.cumsum(fp)
    tp = np.cumsum(tp)
    rec = tp / float(npos)
    prec = tp / np.maximum(tp + fp, np.finfo(np.float64).eps)
    ap = voc_ap(rec, prec, use_07_metric)
    return rec, prec, ap


def view_curve(recs, imagenames, detections, classname, ovthresh, area=None, cap=None):
    """rec, prec and AP of one class in one view, in plain Python, as the
    summaries define it: `area` (lo, hi) or None for every area; `cap` the
    detections kept per image or None. `detections`: (image, score, box)
    in file order, ranked stably by falling score."""
    def area_of(b):
        return (b[2] - b[0] + 1.0) * (b[3] - b[1] + 1.0)

    def holds(b):
        return area is None or area[0] <= area_of(b) <= area[1]

    objects, npos = {}, 0
    for imagename in imagenames:
        R = [o for o in recs[imagename] if o['name'] == classname]
        objects[imagename] = [(list(map(float, o['bbox'])), bool(o['difficult'])) for o in R]
        npos += sum(1 for box, difficult in objects[imagename] if not difficult and holds(box))
    ranked = [d for _, d in sorted(enumerate(detections), key=lambda p: (-p[1][1], p[0]))]
    seen, kept = {}, []
    for image, conf, box in ranked:
        seen[image] = seen.get(image, 0) + 1
        if cap is None or seen[image] <= cap:
            kept.append((image, [float(v) for v in box]))
    claimed = set()
    tp, fp = [], []
    for image, bb in kept:
        best, jmax = -np.inf, -1
        for j, (g, _) in enumerate(objects[image]):
            iw = max(min(g[2], bb[2]) - max(g[0], bb[0]) + 1.0, 0.0)
            ih = max(min(g[3], bb[3]) - max(g[1], bb[1]) + 1.0, 0.0)
            inters = iw * ih
            overlap = inters / (area_of(bb) + area_of(g) - inters)
            if overlap > best:
                best, jmax = overlap, j
        t = f = 0.0
        if best > ovthresh:
            g, difficult = objects[image][jmax]
            if not difficult and holds(g):
                if (image, jmax) in claimed:
                    f = 1.0
                else:
                    t = 1.0
                    claimed.add((image, jmax))
        elif holds(bb):
            f = 1.0
        tp.append(t)
        fp.append(f)
    tp, fp = np.cumsum(tp), np.cumsum(fp)
    with np.errstate(divide='ignore', invalid='ignore'):
        rec = tp / float(npos)
    prec = tp / np.maximum(tp + fp, np.finfo(np.float64).eps)
    return npos, rec, prec, voc_ap(rec, prec)
