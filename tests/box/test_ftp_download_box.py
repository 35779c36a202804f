#!/usr/bin/python3
"""The update download in the test box, ordered by the simulated platform and
served by the FTP peer (busybox's ftpget behind the journalling stand-in):
configuration errors and the platform's unusable values, FTP failures (each
retried, nothing left in "/data/update/"), the offline wait, an MCU2
package, and a second order during a slow download before the box's own
package ends the process. Wrong packages and hostile archives:
test_ftp_download_packages_box.py."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import journal, wait_for  # noqa: E402
from ftp_download_support import (FTP_PORT, NO_SERVER, PWD, T, UPDATE, USER,  # noqa: E402
                                  FtpDownloadCase, kxb_package, order_body, update_entries)
from requests_support import REQ, probe_lines  # noqa: E402
import update_pkg  # noqa: E402


class FtpDownload(FtpDownloadCase):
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

        # ---- FTP failures: each a failed attempt, retried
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
        status = box.k.wait()
        self.assertEqual(status, 0, box.log()[-2000:])
        got = self.ftpget_calls()[calls:]
        self.assertEqual([c[-1] for c in got], ["/pkg/big.tar.gz", "/pkg/kxb.tar.gz"])
        self.assertFalse([l for l in journal() if l.startswith("killall")])
        self.assertEqual(box.count_log("kxb exit after 2s !"), 1)
        self.assertTrue(os.path.isfile(UPDATE + "kxb.bin"))
        self.assertNotIn(PWD, box.log())


if __name__ == "__main__":
    unittest.main()
