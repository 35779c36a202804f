#!/usr/bin/python3
"""Hostile XML documents of the box's configuration layout (a root "config"
holding "array" and "key" elements, each named by its "name" attribute), as
a peer that writes the box a document may make them: every feature of XML
that makes a parser or a tree builder hold more than the bytes it was given
(CDATA, entity references and declarations, comments, processing
instructions, namespaces, many or long attributes, depth, width, tiny
elements), other encodings (UTF-16 either way round, a byte-order mark,
UCS-4, Latin-1), compressed documents (gzip, xz) that a reader which
inflates would grow a thousandfold, and documents at and past a byte
bound. Written from the file layout alone.

Each maker takes the frame of one kind of document, a Frame: its head and
tail around the inner part, the bytes the reader takes (limit) and how
many elements; the makers fill it to the limit, just within it or past it.
"""
import gzip
import lzma


class Frame:
    """What surrounds the hostile part: head + inner + tail is the
    document (text); limit is the reader's byte bound, elements its
    element bound and fixed the elements of head and tail."""

    def __init__(self, head, tail, limit, elements, fixed):
        self.head, self.tail, self.limit, self.elements = head, tail, limit, elements
        self.fixed = fixed

    def scaled(self, limit):
        return Frame(self.head, self.tail, limit, self.elements, self.fixed)

    def doc(self, inner):
        return (self.head + inner + self.tail).encode("utf-8")

    def room(self, slack=0):
        """The inner bytes that keep the whole within the limit."""
        return self.limit - len(self.head.encode()) - len(self.tail.encode()) - slack


def _fill(frame, one, slack=64, count=None):
    """one repeated as often as the frame's room holds (or count times,
    whichever is less)."""
    n = max(frame.room(slack) // len(one), 1)
    return one * (n if count is None else min(n, count))


def _past(frame, one):
    """one repeated until the document is twice the limit."""
    return one * (2 * frame.limit // len(one) + 1)


def _with_doctype(f, subset, inner):
    """The document with an internal DTD subset (or an external one when
    subset begins with SYSTEM) in front of its root."""
    head = f.head
    if head.startswith("<?xml"):
        head = head.split("?>", 1)[1].lstrip()
    doctype = "<!DOCTYPE config %s>" % subset
    return ('<?xml version="1.0"?>\n%s\n%s%s%s' % (doctype, head, inner, f.tail)).encode()


# ---- the makers: frame -> document bytes
def cdata_values(f):
    """Every key's value a CDATA section, as many keys as the element bound
    allows, the values sharing the room."""
    n = max(f.elements // 2, 1)
    size = max(f.room(200 + 60 * n) // n, 1)
    return f.doc("".join('<key name="c%d"><![CDATA[%s]]></key>' % (i, "c" * size)
                         for i in range(n)))


def cdata_one(f):
    """One key whose value is a single CDATA section filling the room."""
    return f.doc('<key name="c"><![CDATA[%s]]></key>' % ("]" * (f.room(80))))


def cdata_past(f):
    return f.doc('<key name="c"><![CDATA[%s]]></key>' % ("c" * (2 * f.limit)))


def cdata_pieces(f):
    """One value of as many one-byte CDATA sections as fit: a node each."""
    return f.doc('<key name="c">%s</key>' % _fill(f, "<![CDATA[c]]>", 80))


def predefined_refs(f):
    """A value of predefined entity and character references only."""
    return f.doc('<key name="e">%s</key>' % _fill(f, "&amp;&lt;&#x41;&#66;", 80))


def ref_attribute(f):
    """A name attribute made of character references."""
    return f.doc('<array name="%s"/>' % _fill(f, "&#x6E;", 80))


def entity_bomb(f):
    """Nested internal entities, each ten of the one before: 10^9 bytes
    once expanded, under 1 KB as written."""
    ents = '<!ENTITY a0 "aaaaaaaaaa">' + "".join(
        '<!ENTITY a%d "%s">' % (i, ("&a%d;" % (i - 1)) * 10) for i in range(1, 10))
    return _with_doctype(f, "[%s]" % ents, '<key name="b">&a9;</key>')


def entity_quadratic(f):
    """One long internal entity referenced as often as the room allows: the
    expansion is the entity's length times the references."""
    ent = "q" * (f.room(200) // 3)
    refs = "&q;" * ((f.room(200) - len(ent)) // 3)
    return _with_doctype(f, '[<!ENTITY q "%s">]' % ent, '<key name="q">%s</key>' % refs)


def entity_external(f):
    """An external entity on an endless device, referenced in a value."""
    return _with_doctype(f, '[<!ENTITY z SYSTEM "file:///dev/zero">]', '<key name="z">&z;</key>')


def dtd_external(f):
    """The document's DTD an endless device, and a parameter entity on one."""
    return _with_doctype(f, 'SYSTEM "/dev/zero" [<!ENTITY % p SYSTEM "file:///dev/urandom"> %p;]',
                         "")


def xinclude(f):
    """XInclude of an endless device and of the document itself."""
    return f.doc('<array name="x" xmlns:xi="http://www.w3.org/2001/XInclude">'
                 '<xi:include href="/dev/zero" parse="text"/><xi:include href=""/></array>')


def comments(f):
    """A value whose text is cut by as many empty comments as fit: one text
    piece per comment."""
    return f.doc('<key name="m">%s</key>' % _fill(f, "m<!---->", 80))


def comments_past(f):
    return f.doc('<key name="m">%s</key>' % _past(f, "m<!---->"))


def pis(f):
    """Processing instructions between the elements, as many as fit."""
    return f.doc(_fill(f, "<?p q?>", 80))


def namespaced(f):
    """Elements in namespaces of their own, prefixed, with default
    namespaces redeclared at every level."""
    one = '<n:array xmlns:n="urn:n" xmlns="urn:d" name="n"><n:key name="k">v</n:key></n:array>'
    return f.doc(_fill(f, one, 80, count=max(f.elements // 2 - 2, 1)))


def ns_declarations(f):
    """One element declaring as many namespaces as fit."""
    decls = ""
    i = 0
    room = f.room(80)
    while True:
        d = ' xmlns:p%d="urn:%d"' % (i, i)
        if len(decls) + len(d) > room:
            break
        decls += d
        i += 1
    return f.doc('<array name="ns"%s/>' % decls)


def attributes(f):
    """One element with as many distinct attributes as fit."""
    attrs = ""
    i = 0
    room = f.room(80)
    while True:
        a = ' a%d=""' % i
        if len(attrs) + len(a) > room:
            break
        attrs += a
        i += 1
    return f.doc('<array name="w"%s/>' % attrs)


def attribute_long(f):
    """One name attribute filling the room: the longest array name."""
    return f.doc('<array name="%s"/>' % ("a" * f.room(80)))


def attribute_past(f):
    return f.doc('<array name="%s"/>' % ("a" * (2 * f.limit)))


def deep(f, depth=None):
    """Arrays nested as deep as the room allows (or depth)."""
    one_open, one_close = '<array name="d">', "</array>"
    n = depth or f.room(80) // (len(one_open) + len(one_close))
    return f.doc(one_open * n + one_close * n)


def deep_within(f):
    """Arrays nested below the element bound."""
    return deep(f, max(f.elements // 2, 1))


def wide(f, n):
    return f.doc('<key name="k"/>' * n)


def at_elements(f):
    """Exactly as many elements as the bound (the root and a wrapper
    counted by the frame itself)."""
    return wide(f, f.elements - f.fixed)


def past_elements(f):
    return wide(f, f.elements - f.fixed + 1)


def tiny(f):
    """Empty elements past the bounds: twice the limit of them."""
    return f.doc(_past(f, "<key/>"))


def at_bytes(f):
    """One value padding the document to exactly the limit."""
    base = len(f.doc('<key name="p"></key>'))
    return f.doc('<key name="p">%s</key>' % ("p" * (f.limit - base)))


def past_bytes(f):
    base = len(f.doc('<key name="p"></key>'))
    return f.doc('<key name="p">%s</key>' % ("p" * (f.limit - base + 1)))


def class_names(f):
    """Names and values of every pool size class in turn: keys whose name
    and value lengths are 3, 7 ... 2047 bytes, as many of each as the room
    shares out."""
    sizes = (3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047)
    per = max(f.room(200) // len(sizes), 64)
    out = ""
    for s in sizes:
        one = '<key name="%s">%s</key>' % ("n" * s, "v" * s)
        k = max(min(per // len(one), f.elements // (2 * len(sizes))), 1)
        out += one * k
    return f.doc(out)


def _reencode(f, inner, codec, bom):
    text = (f.head + inner + f.tail).replace('encoding="UTF-8"', 'encoding="%s"' % codec)
    return bom + text.encode(codec.lower().replace("-", "_"))


def utf16le(f):
    """The filled document in UTF-16 little-endian with its byte-order mark."""
    return _reencode(f, _fill(f.scaled(f.limit // 2),
                              '<key name="u">\u00e9\u4e2d</key>', 80,
                              count=f.elements // 2), "UTF-16LE", b"\xff\xfe")


def utf16be(f):
    return _reencode(f, _fill(f.scaled(f.limit // 2),
                              '<key name="u">\u00e9\u4e2d</key>', 80,
                              count=f.elements // 2), "UTF-16BE", b"\xfe\xff")


def utf16_past(f):
    """UTF-16 twice the limit: its bytes are what counts."""
    return _reencode(f, _past(f, "<key/>"), "UTF-16LE", b"\xff\xfe")


def utf8_bom(f):
    return b"\xef\xbb\xbf" + cdata_values(f)


def ucs4(f):
    """UCS-4 big-endian without declaration (found by its first four bytes)."""
    text = (f.head + '<key name="u">u</key>' + f.tail).split("?>", 1)[-1].lstrip()
    return text.encode("utf-32-be")


def latin1(f):
    """A declared Latin-1 document with names of high bytes."""
    text = (f.head + _fill(f.scaled(f.limit // 2),
                           '<key name="\xe9\xff">\xe0\xe1</key>', 80, count=f.elements // 2)
            + f.tail).replace('encoding="UTF-8"', 'encoding="ISO-8859-1"')
    return text.encode("latin-1")


def unknown_encoding(f):
    return (f.head + '<key name="x">x</key>' + f.tail).replace(
        'encoding="UTF-8"', 'encoding="X-NO-SUCH-CODE"').encode()


def _bomb(f, inflated):
    """The document of empty elements that inflated holds inflated bytes."""
    one = "<key/>" * 1024
    return (f.head + one * (inflated // len(one)) + f.tail).encode()


# what a bomb inflates to: some 1000 times its own bytes, and far past any
# bound of the box's
BOMB = 8 << 20


def gzip_bomb(f):
    """A gzip stream of a document of BOMB bytes, within the byte bound as
    written."""
    return gzip.compress(_bomb(f, BOMB), 9)


def xz_bomb(f):
    return lzma.compress(_bomb(f, BOMB), preset=9)


def gzip_small(f):
    """A small, well-formed document gzip'd: one that only a reader that
    inflates would take as a document."""
    return gzip.compress(cdata_values(f))


def binary(f):
    """Bytes that are no document: every byte value, the limit's worth."""
    return bytes(i & 0xFF for i in range(min(f.limit, 1 << 16)))


def empty(f):
    return b""


# (name, maker, must be refused): a document past a bound or one that only
# expanding entities or inflating would make a document of; the others a
# reader may take or refuse (an external entity or DTD that is never loaded
# leaves a document within its bounds)
MAKERS = [
    ("cdata values", cdata_values, False),
    ("one cdata section", cdata_one, False),
    ("cdata past the bytes", cdata_past, True),
    ("one-byte cdata pieces", cdata_pieces, False),
    ("predefined references", predefined_refs, False),
    ("name of character references", ref_attribute, False),
    ("entity bomb", entity_bomb, True),
    ("quadratic entity", entity_quadratic, True),
    ("external entity on /dev/zero", entity_external, False),
    ("external DTD on /dev/zero", dtd_external, False),
    ("xinclude of /dev/zero", xinclude, False),
    ("comments cutting a value", comments, False),
    ("comments past the bytes", comments_past, True),
    ("processing instructions", pis, False),
    ("namespaced elements", namespaced, False),
    ("namespace declarations", ns_declarations, False),
    ("many attributes", attributes, False),
    ("long name attribute", attribute_long, False),
    ("name attribute past the bytes", attribute_past, True),
    ("deep nesting", deep, True),
    ("nesting within the elements", deep_within, False),
    ("at the element bound", at_elements, False),
    ("past the element bound", past_elements, True),
    ("tiny elements", tiny, True),
    ("at the byte bound", at_bytes, False),
    ("past the byte bound", past_bytes, True),
    ("names of every class", class_names, False),
    ("UTF-16LE with BOM", utf16le, False),
    ("UTF-16BE with BOM", utf16be, False),
    ("UTF-16 past the bytes", utf16_past, True),
    ("UTF-8 with BOM", utf8_bom, False),
    ("UCS-4", ucs4, False),
    ("Latin-1", latin1, False),
    ("unknown encoding", unknown_encoding, True),
    ("gzip bomb", gzip_bomb, True),
    ("xz bomb", xz_bomb, True),
    ("small gzip'd document", gzip_small, True),
    ("binary", binary, True),
    ("empty", empty, True),
]
