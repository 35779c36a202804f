#!/usr/bin/python3
"""The update download in the test box, ordered by the simulated platform and
served by the FTP peer (busybox's ftpget behind the journalling stand-in):
configuration errors and the platform's unusable values, FTP failures,
wrong packages and hostile archives (each refused, nothing written outside
"/data/update/", retried), the offline wait, an MCU2 package, and a second
order during a slow download before the box's own package ends the
process."""
import io
import os
import shlex
import stat
import struct
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import platform_support  # noqa: E402
from entry_support import journal, wait_for  # noqa: E402
import requests_support  # noqa: E402
from requests_support import REQ, peer, probe_lines, requests_box  # noqa: E402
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


class FtpDownload(unittest.TestCase):
    def setUp(self):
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
        """Attempts that reached their end so far (the client failed, or a
        fetched package was checked)."""
        return (self.box.count_log("ftpget command process error !") +
                self.box.count_log("check MD5 value of update file finished") +
                self.box.count_log("popen ftpget failed"))

    def attempt(self, path, **kw):
        """One order; returns once its attempt has ended."""
        n = self.ends()
        self.order(path, **kw)
        self.assertTrue(wait_for(lambda: self.ends() > n, 90), self.box.log()[-3000:])

    def ftpget_calls(self):
        return [shlex.split(l)[1:] for l in journal() if l.startswith("ftpget ")]

    def upresults(self):
        return probe_lines("upresult")

    # ---- the one run
    def test_download(self):
        box, ftp, p = self.box, self.ftp, self.p
        self.assertTrue(os.path.ismount("/data"), "/data is not the test's own disk")

        # ---- configuration errors: 0x8108 with no FTP keys at all
        n0 = len(p.of(T.ID_UP_RET))
        self.assertEqual(p.ask(T.ID_UPDATE, bytes(14)), ("result", 0))
        self.assertTrue(box.wait_log("get config vyk.ftp.name error !", 30))
        self.assertTrue(wait_for(lambda: self.upresults() == ["upresult 1"], 30))
        self.assertTrue(p.wait(lambda: len(p.of(T.ID_UP_RET)) > n0, 30))
        self.assertEqual(p.of(T.ID_UP_RET)[n0].msg.body, b"\x00\x01")

        # ---- values ftpget would misread: refused at once, no connection
        hostile = [dict(user="-c"), dict(host="-v"), dict(user="u\r\nDELE x"),
                   dict(path="/pkg/a\tb.tar.gz")]
        for kw in hostile:
            n = len(self.upresults())
            path = kw.pop("path", "/pkg/kxb.tar.gz")
            a = p.ask(T.ID_CTL_KXB, order_body(path, **kw))
            self.assertIsNotNone(a)
            if a == ("result", 0):
                self.assertTrue(wait_for(lambda: len(self.upresults()) > n, 30), kw)
        self.assertEqual(ftp.commands(), [])
        self.assertEqual(self.ftpget_calls(), [])

        # ---- a refused login; then offline: the line every 10 s; then the
        # download again once online
        ftp.put("/pkg/fail.tar.gz", b"x")
        ftp.refuse_login = True
        self.attempt("/pkg/fail.tar.gz")
        self.assertEqual(self.ftpget_calls()[0],
                         ["-u", USER, "-p", PWD, "127.0.0.1", "-P", str(FTP_PORT),
                          "/tmp/tmp_file", "/pkg/fail.tar.gz"])
        self.assertTrue(ftp.commands("PASS"))
        box.modem(0)
        self.assertTrue(box.wait_log("the MODEM state is offline !", 30))
        # one line at a time, 10 s apart: a second one at once would be a
        # retry without its pause (only a stall of 10 s could hide it)
        self.assertEqual(box.count_log("the MODEM state is offline !"), 1)
        self.assertTrue(wait_for(lambda: box.count_log("the MODEM state is offline !") >= 2, 40))
        self.assertEqual(len(self.ftpget_calls()), 1)
        n = self.ends()
        box.modem(1)
        self.assertTrue(wait_for(lambda: self.ends() > n, 60))
        self.assertEqual(len(self.ftpget_calls()), 2)
        ftp.refuse_login = False
        self.assertTrue(p.wait(lambda: p.accepted_creds, 90))
        self.assertTrue(wait_for(lambda: p.ask(T.ID_GET_ATTR, b"", timeout=5) is not None, 120))

        # ---- FTP failures and wrong packages: each a failed attempt, retried
        big = kxb_package(os.urandom(256 * 1024))
        ftp.put("/pkg/big.tar.gz", big)

        def setflags(**flags):
            def f():
                for k, v in flags.items():
                    setattr(ftp, k, v)
            return f
        failures = [
            ("file missing", "/pkg/none.tar.gz", {}, None),
            ("no server", "/pkg/big.tar.gz", {"port": NO_SERVER}, None),
            ("data dropped", "/pkg/big.tar.gz", {}, setflags(drop_after=64 * 1024)),
            ("control closed", "/pkg/big.tar.gz", {}, setflags(drop_after=None,
                                                               close_before_reply=True)),
            ("truncated acknowledged", "/pkg/big.tar.gz", {},
             setflags(close_before_reply=False, truncate_after=len(big) // 2)),
        ]
        for what, path, kw, before in failures:
            if before:
                before()
            self.attempt(path, **kw)
            self.assertEqual(update_entries(), [], what)
        ftp.truncate_after = None
        packages = [
            ("wrong sign", update_pkg.full([("kxb", "kxb.bin", b"k", "0" * 32)]), None),
            ("no description", update_pkg.full([("kxb", "kxb.bin", b"k", None)], desc=False),
             "update.xml not exist"),
            ("unparsable", update_pkg.archive([("update.xml", b"<config><array")]),
             "config array of update.xml create failed."),
            ("no update", update_pkg.archive([("update.xml", b"<config></config>")]),
             "There is a invalid update.xml."),
            ("no sign", update_pkg.archive([("update.xml", update_pkg.description(
                [("kxb", "kxb.bin", None)])), ("kxb.bin", b"k")]), None),
            ("file ../x", update_pkg.archive([("update.xml", update_pkg.description(
                [("kxb", "../x", update_pkg.md5(b"k"))])), ("x", b"k")]), None),
            # hostile archives: refused by the listing, naming the member
            ("parent", update_pkg.archive([("../kxbevil", b"e")]), "member ../kxbevil"),
            ("absolute", update_pkg.archive([("/kxbevil", b"e")]), "member /kxbevil"),
            ("inner parent", update_pkg.archive([("a/../../kxbevil", b"e")]),
             "member a/../../kxbevil"),
            ("symlink to /etc", update_pkg.archive([], [special("lnk", tarfile.SYMTYPE, "/etc")]),
             "member lnk"),
            ("file through a symlink", gz(raw_tar([special("lnk", tarfile.SYMTYPE, "/etc"),
                                                   ("lnk/kxbevil", b"e")])), "member lnk"),
            ("hard link", gz(raw_tar([("a", b"a"),
                                      special("kxbevil", tarfile.LNKTYPE, "/etc/passwd")])),
             "member kxbevil"),
            ("device", update_pkg.archive([], [update_pkg.device("kxbevil")]), "member kxbevil"),
            ("fifo", update_pkg.archive([], [update_pkg.fifo("kxbevil")]), "member kxbevil"),
            ("gnu long name", gz(raw_tar([("d" * 120 + "/../../../kxbevil", b"e")])),
             "../kxbevil"),
            ("pax long name", gz(raw_tar([("d" * 120 + "/../../../kxbevil", b"e")],
                                         tarfile.PAX_FORMAT)), "../kxbevil"),
            ("gzip bomb", bomb(), "does not fit the free space"),
            ("declared size", declared_bomb(), "does not fit the free space"),
            ("truncated gzip", kxb_package()[:200], "update file refused"),
            ("no archive", b"this is not an archive at all\n" * 30, "no archive"),
            # the directory itself (0777) and a setuid member
            ("dot member", update_pkg.archive([("kxb.bin", b"k")],
                                              [update_pkg.moded(".", 0o777, directory=True)]),
             "name not allowed"),
            ("setuid member", update_pkg.archive([("kxb.bin", b"k")],
                                                 [update_pkg.moded("su", 0o4755)]),
             "setuid, setgid or sticky bit"),
            # a plain tar of one harmless member that is also a zstd stream of
            # another archive, which a tar left to guess would unpack
            ("zstd polyglot", update_pkg.zstd_polyglot(b"harmless",
                                                       update_pkg.hostile_hidden("kxbevil")),
             "update file refused: no archive: not gzip'd"),
            ("polyglot hiding a package", update_pkg.zstd_polyglot(
                b"harmless", update_pkg.archive([("update.xml", update_pkg.description(
                    [("kxb", "kxbevil.bin", update_pkg.md5(b"k"))])), ("kxbevil.bin", b"k")],
                    mode="w")), "update file refused: no archive: not gzip'd"),
            ("gzip'd polyglot", gz(update_pkg.zstd_polyglot(
                b"harmless", update_pkg.hostile_hidden("kxbevil"))), "no ustar header"),
            # a member in place of the flash's marker, named and signed
            ("flash marker member", update_pkg.full([("kxb", "kxb.bin", b"k", None),
                                                     ("flag", ".kxb_flashing", b"/x", None)]),
             "member .kxb_flashing: a name the program keeps for itself"),
        ]
        for what, data, line in packages:
            path = "/pkg/%s.tar.gz" % what.replace(" ", "_").replace("/", "_")
            ftp.put(path, data)
            if what == "no description":
                # an earlier package's description never checks this one
                update_pkg.write(UPDATE + "update.xml", update_pkg.description(
                    [("kxb", "kxb.bin", update_pkg.md5(b"k"))]))
            before = box.count_log(line) if line else 0
            self.attempt(path)
            if line:
                self.assertTrue(wait_for(lambda: box.count_log(line) > before, 10),
                                (what, box.log()[-2000:]))
            self.assertEqual(update_entries(), [], what)
            self.assertEqual(evil_found(), [], what)
            # no other user may drop a package where one is applied
            self.assertEqual(stat.S_IMODE(os.lstat(UPDATE).st_mode), 0o755, what)
        self.assertFalse(os.path.exists("/tmp/tmp_file"))
        # (the link's "selfupdate 1" follows each update result it reports)
        self.assertNotIn(0, box.self_updates())
        self.assertEqual(probe_lines("ecuupdate"), [])

        # ---- an MCU2 part (upper-case sign): flashed, the process stays
        fw = b"mcu2 firmware image"
        ftp.put("/pkg/mcu2.tar.gz", update_pkg.full([("MCU2", "mcu2.bin", fw, None)],
                                                    upper=True,
                                                    extra=[("kxb.zip", b"unchecked")]))
        self.attempt("/pkg/mcu2.tar.gz")
        self.assertTrue(wait_for(lambda: probe_lines("ecuupdate") == ["ecuupdate 0"], 20))
        self.assertTrue(box.wait_log("start update MCU2 !", 10))
        self.assertTrue(wait_for(lambda: 0 in box.self_updates(), 20))
        with open(UPDATE + "mcu2.bin", "rb") as f:
            self.assertEqual(f.read(), fw)
        # what the description does not name is not kept for the suspend step
        self.assertFalse(os.path.exists(UPDATE + "kxb.zip"))
        self.assertEqual(box.count_log("kxb exit after 2s !"), 0)
        # the package stays in hand while its flash runs: an order is refused
        # until the flash has ended (no diagnostic module here: the probe
        # tells of a failed flash in its place)
        refused = box.count_log("tbox already in updating...")
        self.order("/pkg/mcu2.tar.gz")
        self.assertTrue(wait_for(lambda: box.count_log("tbox already in updating...") > refused,
                                 60), box.log()[-2000:])
        with open(UPDATE + "mcu2.bin", "rb") as f:
            self.assertEqual(f.read(), fw)
        self.assertEqual(probe_lines("ecuupdate"), ["ecuupdate 0"])
        REQ.post("EVENT_PROC_ECU_UPDATE_RESULT", id=0, result=1)
        # then the order's next attempt takes its package, flashed again
        self.assertTrue(wait_for(lambda: probe_lines("ecuupdate") == ["ecuupdate 0"] * 2, 60),
                        box.log()[-2000:])
        REQ.post("EVENT_PROC_ECU_UPDATE_RESULT", id=0, result=1)

        # ---- a second order during a slow download, then the box's package
        ftp.put("/pkg/kxb.tar.gz", kxb_package())
        ftp.throttle = 16 * 1024
        calls = len(self.ftpget_calls())
        retr = len(ftp.commands("RETR"))
        self.order("/pkg/big.tar.gz")
        self.assertTrue(wait_for(lambda: len(ftp.commands("RETR")) > retr, 60))
        ftp.throttle = 0
        self.order("/pkg/kxb.tar.gz")
        self.assertTrue(box.wait_log("kxb exit after 2s !", 90), box.log()[-3000:])
        status = box.k.wait(30)
        self.assertEqual(status, 0, box.log()[-2000:])
        got = self.ftpget_calls()[calls:]
        self.assertEqual([c[-1] for c in got], ["/pkg/big.tar.gz", "/pkg/kxb.tar.gz"])
        self.assertFalse([l for l in journal() if l.startswith("killall")])
        self.assertEqual(box.count_log("kxb exit after 2s !"), 1)
        self.assertTrue(os.path.isfile(UPDATE + "kxb.bin"))
        self.assertNotIn(PWD, box.log())


if __name__ == "__main__":
    unittest.main()
