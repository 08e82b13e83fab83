"""Small VOC-layout data sets written into a temporary folder for tests."""
import os


CORNERS = ('xmin', 'ymin', 'xmax', 'ymax')


def xml_element(tag, content, joiner=''):
    """<tag>content</tag>: content a text, None (an empty element, <tag/>),
    or a list of (tag, content) pairs, each an element of its own."""
    if content is None:
        return '<%s/>' % tag
    if isinstance(content, list):
        content = joiner.join(xml_element(t, c, joiner) for t, c in content)
    return '<%s>%s</%s>' % (tag, content, tag)


def xml_object(name='dog', pose='Unspecified', truncated='0', difficult='0', box=('1', '1', '10', '10'), extra=''):
    """One <object> as the classic layout writes it: each leaf's text (None:
    an empty element), the four corners, then `extra` (raw XML)."""
    leaves = ''.join(xml_element(tag, text) for tag, text in
                     (('name', name), ('pose', pose), ('truncated', truncated), ('difficult', difficult)))
    return '<object>%s%s%s</object>' % (leaves, xml_element('bndbox', list(zip(CORNERS, box))), extra)


def xml_document(objects, head='', filename=None, joiner=''):
    """An annotation document of `objects` (raw XML each), after `head`."""
    named = [xml_element('filename', filename)] if filename is not None else []
    return '%s<annotation>%s</annotation>' % (head, joiner.join(named + list(objects)))


def annotation_xml(objects):
    """objects: list of (name, (xmin, ymin, xmax, ymax), difficult)."""
    return xml_document([xml_object(name, difficult='%d' % difficult, box=['%d' % v for v in box])
                         for name, box, difficult in objects], filename='x.jpg')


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
