"""The line that a traceback entry names for each statement that can fail,
by function. The one table of them: checks read their lines from here, so
that a shifted line in the module fails them."""

PARSE_REC = {
    'parse': 12,      # tree = ET.parse(filename)
    'pose': 17,       # obj_struct['pose'] = obj.find('pose').text
    'xmin': 21,       # int(bbox.find('xmin').text)
}

DETSCORE = {
    'mkdir': 101,             # os.mkdir(cachedir)
    'imageset open': 104,     # with open(imagesetfile, 'r') as f:
    'build read': 112,        # recs[imagename] = parse_rec(annopath.format(imagename))
    'build progress': 114,    # print('Reading annotation for {:d}/{:d}'.format(i + 1, len(imagenames)))
    'detection open': 142,    # with open(detfile, 'r') as f:
    'confidence': 147,        # confidence = np.array([float(x[1]) for x in splitlines])
    'boxes': 148,             # BB = np.array([[float(z) for z in x[2:]] for x in splitlines])
    'reorder boxes': 153,     # BB = BB[sorted_ind, :]
    'R': 161,                 # R = class_recs[image_ids[d]]
    'iymax': 170,             # iymax = np.minimum(BBGT[:, 3], bb[3])
    'overlaps': 177,          # overlaps = inters / uni
}
