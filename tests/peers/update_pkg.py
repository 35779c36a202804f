#!/usr/bin/python3
"""Update packages as the OTA update client hands them to the box: a gzip'd
tar holding an update description ("update.xml" or, for a generated tree,
"tbox_update.xml") that names each part with its file and MD5 sign, and the
parts themselves; and the hostile variants a client or a damaged download
may bring (bad or missing signs, links, devices, FIFOs, ".." and absolute
member names, the directory itself or setuid members, truncated archives); and deltas: a bsdiff patch from a
canonical tar of the base tree to one of the new tree, as the test box's
installer stand-in applies them. Written from the package layout alone."""
import hashlib
import io
import os
import subprocess
import tarfile
import tempfile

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


def archive(members, special=()):
    """members: (name, bytes); special: TarInfo records (links, FIFOs ...)
    added as they are. The gzip'd tar as bytes."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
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
