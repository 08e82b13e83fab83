"""Small VOC-layout data sets written into a temporary folder for tests."""
import os


def annotation_xml(objects):
    """objects: list of (name, (xmin, ymin, xmax, ymax), difficult)."""
    parts = ['<annotation><filename>x.jpg</filename>']
    for name, box, difficult in objects:
        parts.append(
            '<object><name>%s</name><pose>Unspecified</pose><truncated>0</truncated>'
            '<difficult>%d</difficult><bndbox><xmin>%d</xmin><ymin>%d</ymin>'
            '<xmax>%d</xmax><ymax>%d</ymax></bndbox></object>' % ((name, difficult) + tuple(box)))
    parts.append('</annotation>')
    return ''.join(parts)


def fresh(tmp_path, images, listed=None, dog_lines=()):
    """A data set in tmp_path: `images` maps image ids to their objects, or
    lists ids that hold one dog each; the dog detections are `dog_lines`
    (none: an empty file)."""
    if not isinstance(images, dict):
        images = dict((n, [('dog', (1, 1, 10, 10), 0)]) for n in images)
    voc = VocSet(tmp_path, images, listed)
    voc.detections('dog', list(dog_lines))
    return voc


class VocSet(object):
    """A folder with Annotations/, an image list and detection files."""

    def __init__(self, root, images, listed=None):
        self.root = str(root)
        self.annotations = os.path.join(self.root, 'Annotations')
        if not os.path.isdir(self.annotations):
            os.makedirs(self.annotations)
        for name, objects in images.items():
            self.write(os.path.join(self.annotations, name + '.xml'), annotation_xml(objects))
        self.annopath = os.path.join(self.annotations, '{}.xml')
        self.imageset = os.path.join(self.root, 'set.txt')
        names = listed if listed is not None else sorted(images)
        self.write(self.imageset, ''.join(n + '\n' for n in names))
        self.detpath = os.path.join(self.root, 'det_{}.txt')
        self.cachedir = os.path.join(self.root, 'cache')

    @staticmethod
    def write(path, text):
        """Writes text (UTF-8 on 3.x) or bytes as they are."""
        if not isinstance(text, bytes):
            text = text.encode('utf-8')
        with open(path, 'wb') as f:
            f.write(text)

    def detections(self, classname, lines):
        """lines: list of text lines, or (image, score, x1, y1, x2, y2) tuples."""
        text = ''.join((l if isinstance(l, str) else ' '.join(str(v) for v in l)) + '\n'
                       for l in lines)
        self.write(self.detpath.format(classname), text)

    def score(self, classname, **kw):
        from conftest import ds
        return ds.detscore(self.detpath, self.annopath, self.imageset, classname,
                           self.cachedir, **kw)

    @property
    def cachefile(self):
        return os.path.join(self.cachedir, 'annots.pkl')
