"""What the tests of the update download share: the box with the download
proc beside the platform link's recorder, the FTP peer, the platform's order,
the archives a test serves and the checks of what the box wrote. The box is
kxb_test with the download task's pauses shortened (KXB_TEST_FTP_PAUSE_MS):
each attempt would otherwise wait out 5 s, 8 s after a failed client; the
retry and fail timers are the product's."""
import io
import os
import shlex
import struct
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import platform_support  # noqa: E402
from entry_support import journal, wait_for  # noqa: E402
import requests_support  # noqa: E402
from requests_support import peer, probe_lines, requests_box  # noqa: E402
import ftp_server  # noqa: E402
import update_pkg  # noqa: E402

T = platform_support.tsp_peer
FTP_PORT = 2121       # its bytes hold no ";", the field separator of the order
NO_SERVER = 2122
USER, PWD = "kxbuser", "kxb-secret-pw"
UPDATE = "/data/update/"
# the requests' recorder "req" (requests_support) beside the link, and the
# download proc
TASK = requests_support.TASK.replace(
    "<task>\n",
    '<task>\n  <module type="ftp-download" name="proc-ftp-download" loop="vyk" required="1" '
    'active="1"/>\n')
# everywhere the box may write: nothing named kxbevil may appear
WRITABLE = ("/data", "/tmp", "/etc", "/extdata", "/cache", "/root", "/var", "/run")
# each second of the download task's pauses lasts this many milliseconds
PAUSE_MS = 50


def order_body(path, user=USER, pwd=PWD, host="127.0.0.1", port=FTP_PORT):
    return T.ctl_kxb_body(1, [path, "dial", user, pwd, host, struct.pack(">H", port)])


def evil_found():
    found = []
    for top in WRITABLE + ("/",):
        if top == "/":
            found += [n for n in os.listdir("/") if "kxbevil" in n]
            continue
        for d, dirs, files in os.walk(top):
            found += [os.path.join(d, n) for n in dirs + files if "kxbevil" in n]
    return found


def update_entries():
    out = []
    for d, dirs, files in os.walk(UPDATE):
        out += [os.path.relpath(os.path.join(d, n), UPDATE) for n in dirs + files]
    return sorted(out)


def special(name, kind, target=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    return info


def raw_tar(members, fmt=tarfile.GNU_FORMAT):
    """members: (name, bytes) or TarInfo; plain tar bytes."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as tar:
        for m in members:
            if isinstance(m, tarfile.TarInfo):
                tar.addfile(m)
            else:
                info = tarfile.TarInfo(m[0])
                info.size = len(m[1])
                tar.addfile(info, io.BytesIO(m[1]))
    return buf.getvalue()


def gz(data):
    import gzip
    return gzip.compress(data)


def bomb():
    """96 MiB of zeros in about 100 KiB: more than the 64 MiB "/data" holds,
    so the listing must refuse it before tar fills the disk."""
    import zlib
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    info = tarfile.TarInfo("big.bin")
    info.size = 96 << 20
    out = [c.compress(info.tobuf(tarfile.GNU_FORMAT))]
    block = bytes(1 << 20)
    for _ in range(96):
        out.append(c.compress(block))
    out.append(c.compress(bytes(1024)))
    out.append(c.flush())
    return b"".join(out)


def declared_bomb():
    """A member declaring 8 GiB, its first blocks of zeros only."""
    info = tarfile.TarInfo("big.bin")
    info.size = 8 << 30
    return gz(info.tobuf(tarfile.GNU_FORMAT) + bytes(1 << 20))


def kxb_package(data=b"the box's own software"):
    return update_pkg.full([("kxb", "kxb.bin", data, None)])


class FtpDownloadCase(unittest.TestCase):
    """The box with the download proc active against the platform peer self.p
    and the FTP peer self.ftp."""

    def setUp(self):
        os.environ["KXB_TEST_FTP_PAUSE_MS"] = str(PAUSE_MS)
        self.ftp = ftp_server.Server("/tmp/ftproot", user=USER, password=PWD, port=FTP_PORT)
        self.p = peer()
        self.box = requests_box(self, self.p, task=TASK)

    def tearDown(self):
        self.box.stop()
        self.p.close()
        self.ftp.close()

    # ---- helpers
    def order(self, path, **kw):
        a = self.p.ask(T.ID_CTL_KXB, order_body(path, **kw))
        self.assertEqual(a, ("result", 0), a)

    def ends(self):
        """Attempts that reached their end so far (the client failed or could
        not be given its file, or a fetched package was checked); the log
        read once per call, since it is polled."""
        ends = ("ftpget command process error !", "check MD5 value of update file finished",
                "popen ftpget failed", "cannot make /tmp/tmp_file the program's own")
        return sum(1 for l in self.box.k.lines() if any(e in l for e in ends))

    def attempt(self, path, **kw):
        """One order; returns once its attempt has ended."""
        n = self.ends()
        self.order(path, **kw)
        self.assertTrue(wait_for(lambda: self.ends() > n, 90), self.box.log()[-3000:])

    def ftpget_calls(self):
        return [shlex.split(l)[1:] for l in journal() if l.startswith("ftpget ")]

    def upresults(self):
        return probe_lines("upresult")
