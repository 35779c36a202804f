#!/usr/bin/python3
"""Update packages as the OTA update client hands them to the box: a gzip'd
tar holding an update description ("update.xml" or, for a generated tree,
"tbox_update.xml") that names each part with its file and MD5 sign, and the
parts themselves; and the hostile variants a client or a damaged download
may bring (bad or missing signs, links, devices, FIFOs, ".." and absolute
member names, the directory itself or setuid members, truncated archives,
an archive that is a plain tar and a zstd stream at once); and deltas: a bsdiff patch from a
canonical tar of the base tree to one of the new tree, as the test box's
installer stand-in applies them; and the large ones, built without holding
their unpacked bytes (gzip members may follow each other as one stream): as
many members as an archive may hold, names as long and deep as it allows,
and a part of many zeros. Written from the package layout alone."""
import hashlib
import io
import os
import struct
import subprocess
import tarfile
import tempfile
import zlib

# the canonical tar of a tree: the same bytes for the same files
CANON_TAR = ["tar", "--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner"]


def md5(data):
    return hashlib.md5(data).hexdigest()


def description(parts):
    """parts: (name, file, sign or None) in order."""
    body = ""
    for name, file, sign in parts:
        body += '<array name="%s"><key name="file">%s</key>' % (name, file)
        if sign is not None:
            body += '<key name="sign">%s</key>' % sign
        body += "</array>"
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<config><array name="update">%s'
            "</array></config>\n" % body).encode()


def _add_file(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = 0o644
    tar.addfile(info, io.BytesIO(data))


def archive(members, special=(), mode="w:gz"):
    """members: (name, bytes); special: TarInfo records (links, FIFOs ...)
    added as they are. The gzip'd tar (a plain one with mode "w") as bytes."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode, format=tarfile.GNU_FORMAT) as tar:
        for name, data in members:
            _add_file(tar, name, data)
        for info in special:
            tar.addfile(info)
    return buf.getvalue()


def full(parts, desc_name="update.xml", extra=(), special=(), upper=False, desc=True):
    """parts: (name, file, data, sign override or None). A full package."""
    rows = []
    members = []
    for name, file, data, sign in parts:
        s = sign if sign is not None else md5(data)
        rows.append((name, file, s.upper() if upper and sign is None else s))
        members.append((file, data))
    if desc:
        members.insert(0, (desc_name, description(rows)))
    members.extend(extra)
    return archive(members, special)


def symlink(name, target):
    info = tarfile.TarInfo(name)
    info.type = tarfile.SYMTYPE
    info.linkname = target
    return info


def fifo(name):
    info = tarfile.TarInfo(name)
    info.type = tarfile.FIFOTYPE
    return info


def device(name):
    info = tarfile.TarInfo(name)
    info.type = tarfile.CHRTYPE
    info.devmajor, info.devminor = 1, 3
    return info


def block_device(name, path="/data"):
    """A block device node of the disk that holds path."""
    info = tarfile.TarInfo(name)
    info.type = tarfile.BLKTYPE
    dev = os.stat(path).st_dev
    info.devmajor, info.devminor = os.major(dev), os.minor(dev)
    return info


def zstd_frame(data):
    """A zstd frame of raw blocks: data stored as it is, its size given."""
    out = b"\x28\xb5\x2f\xfd" + bytes([0x20 | 0x80]) + struct.pack("<I", len(data))
    blocks = [data[i:i + 65536] for i in range(0, len(data), 65536)] or [b""]
    for i, b in enumerate(blocks):
        out += struct.pack("<I", (i == len(blocks) - 1) | len(b) << 3)[:3] + b
    return out


def zstd_polyglot(shown, hidden):
    """One file, two archives. Read as a tar it is a v7 header (no magic)
    of one member holding shown; read as zstd it is an empty frame (the
    first nine bytes of that header), a skippable frame over the rest of
    that tar, and a frame holding hidden, a plain tar: what a tar that
    guesses the compression unpacks."""
    empty = b"\x28\xb5\x2f\xfd\x20\x00\x01\x00\x00"
    padded = shown + bytes(-len(shown) % 512)
    h = bytearray(512)
    h[0:9] = empty
    h[9:17] = struct.pack("<II", 0x184D2A50, 512 + len(padded) + 1024 - 17)
    h[100:108] = b"0000644\0"
    h[108:116] = b"0000000\0"
    h[116:124] = b"0000000\0"
    h[124:136] = b"%011o\0" % len(shown)
    h[136:148] = b"%011o\0" % 1700000000
    h[156] = ord("0")
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h) + padded + bytes(1024) + zstd_frame(hidden)


def hostile_hidden(prefix=""):
    """A plain tar of what no listing may pass: a setuid member, the
    directory itself at 0777, a link to /etc and a block device node of the
    disk of /data."""
    return archive([], [moded(prefix + "su", 0o4755), moded("./", 0o777, directory=True),
                        symlink(prefix + "etc", "/etc"), block_device(prefix + "disk")],
                   mode="w")


def moded(name, mode, directory=False):
    """An empty member with mode bits of its own: "." as a directory of
    0777 names the unpack's own directory; 04755 is a setuid file."""
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE if directory else tarfile.REGTYPE
    info.mode = mode
    return info


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o644)


def canonical_tar(tree, path):
    subprocess.run(CANON_TAR + ["-cf", path, "-C", tree, "."], check=True)


def delta(base, files, path):
    """A delta at path from the tree base to the tree of files ({relative
    name: bytes}, modes 0644)."""
    with tempfile.TemporaryDirectory() as tmp:
        new = os.path.join(tmp, "new")
        for name, data in files.items():
            p = os.path.join(new, name)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            write(p, data)
        os.makedirs(new, exist_ok=True)
        canonical_tar(base, os.path.join(tmp, "old.tar"))
        canonical_tar(new, os.path.join(tmp, "new.tar"))
        subprocess.run(["bsdiff", os.path.join(tmp, "old.tar"), os.path.join(tmp, "new.tar"),
                        path], check=True)


# ------------------------------------------------------------ large packages

END = bytes(1024)  # the tar's end blocks


def gz(data, level=6):
    """One gzip member of data."""
    c = zlib.compressobj(level, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()


def header(name, size=0, kind=tarfile.REGTYPE, mode=0o644, linkname=""):
    """A member's header blocks in the GNU format (a long name before it)."""
    info = tarfile.TarInfo(name)
    info.size, info.type, info.mode, info.linkname = size, kind, mode, linkname
    return info.tobuf(format=tarfile.GNU_FORMAT, encoding="utf-8", errors="surrogateescape")


def entry(name, data):
    return header(name, len(data)) + data + bytes(-len(data) % 512)


def many(names, first=()):
    """A package of the members first ((name, bytes), in order), then an
    empty member for every name of names."""
    out = [gz(b"".join(entry(n, d) for n, d in first))]
    chunk = []
    for n in names:
        chunk.append(header(n))
        if len(chunk) == 2000:
            out.append(gz(b"".join(chunk)))
            chunk = []
    out.append(gz(b"".join(chunk) + END))
    return b"".join(out)


def repeated(unit, n, last=b"", per=200):
    """A package of the tar blocks unit n times over, then last."""
    block = gz(unit * per)
    return b"".join([block] * (n // per) + [gz(unit * (n % per) + last + END)])


def zeros(name, size, first=()):
    """A package of the members first, then the member name of size zero
    bytes."""
    mib = gz(bytes(1 << 20), 9)
    out = [gz(b"".join(entry(n, d) for n, d in first) + header(name, size))]
    out += [mib] * (size >> 20)
    out.append(gz(bytes(size & ((1 << 20) - 1)) + bytes(-size % 512) + END))
    return b"".join(out)


def zeros_md5(size):
    h = hashlib.md5()
    mib = bytes(1 << 20)
    for _ in range(size >> 20):
        h.update(mib)
    h.update(bytes(size & ((1 << 20) - 1)))
    return h.hexdigest()
