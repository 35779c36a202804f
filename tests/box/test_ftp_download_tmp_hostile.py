#!/usr/bin/python3
"""The update download's file "/tmp/tmp_file", which ftpget writes the
archive into, against a local attacker in /tmp (tests/peers/local_attacker.py,
another user): before an order it plants at the name a FIFO, a file every
user may write, a link to a victim, a directory with a file in it; or it
races for the name while the program fetches: FIFOs planted whenever the
name is free, and a file of its own kept there which, once ftpget has
written the served archive into it, it fills with a package of its own
(right signs, its own software). The FTP peer serves a package with a
wrong sign, so that no attempt of the program's may be taken.

The promise: every attempt ends (nothing planted holds the pool thread),
ftpget runs on the program's own file or not at all (then the attempt has
failed and is retried like one whose client failed), nothing is written
through a planted name, and the attacker's package is never taken."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import wait_for  # noqa: E402
from ftp_download_support import FtpDownloadCase, kxb_package  # noqa: E402
import update_pkg  # noqa: E402
import local_attacker as la  # noqa: E402

TMP = "/tmp/tmp_file"
VICTIM = "/data/victim"
OTHER = la.OTHER_UID
SERVED = update_pkg.full([("kxb", "kxb.bin", b"the platform's kxb", "0" * 32)])
MINE = kxb_package(b"the attacker's kxb")
NOT_OWN = "cannot make /tmp/tmp_file the program's own"

# (name, what is planted at the name before the order, whether ftpget runs)
PLANTED = [
    ("a FIFO", la.Fifo(uid=OTHER), True),
    ("a file every user may write", la.Text(MINE, uid=OTHER, mode=0o666), True),
    ("a link to a victim", la.Link(VICTIM, uid=OTHER), True),
    ("an empty directory", la.Dir(uid=OTHER, inside=False), True),
    ("a directory with a file in it", la.Dir(uid=OTHER), False),
]


class TmpFileHostile(FtpDownloadCase):
    def ftpget_runs(self):
        return len(self.ftpget_calls())

    def attempt_ends(self):
        """One order of the served package; its attempt ends, is never
        taken, and nothing is written through a planted name. Whether ftpget
        ran for it."""
        box = self.box
        victim = la.Victim(VICTIM)
        runs = self.ftpget_runs()
        self.attempt("/pkg/served.tar.gz")
        self.assertTrue(victim.intact(), "written through a planted name")
        self.assertEqual(box.count_log("check MD5 value of update file success"), 0,
                         box.log()[-3000:])
        self.assertIsNone(box.k.p.poll(), "the program ended: a package was taken")
        return self.ftpget_runs() > runs

    def test_planted_and_raced(self):
        self.ftp.put("/pkg/served.tar.gz", SERVED)
        for name, thing, runs in PLANTED:
            with self.subTest("planted: " + name):
                self.assertTrue(la.plant(TMP, thing))
                refused = self.box.count_log(NOT_OWN)
                self.assertEqual(self.attempt_ends(), runs)
                self.assertEqual(self.box.count_log(NOT_OWN) > refused, not runs)
                if runs:
                    self.assertIsNone(la.kind(TMP), "the archive was left behind")
                la.clear(TMP)
        with self.subTest("a racer planting FIFOs"):
            r = la.Racer(TMP, la.Fifo(uid=OTHER)).start()
            try:
                for _ in range(4):
                    self.attempt_ends()
            finally:
                r.stop()
                la.clear(TMP)
        with self.subTest("a racer putting its package into its own file"):
            w = la.Rewriter(TMP, SERVED, MINE).start()
            try:
                ran = sum(self.attempt_ends() for _ in range(4))
            finally:
                w.stop()
                la.clear(TMP)
            self.assertGreater(ran, 0, "ftpget never ran")
            self.assertEqual(w.rewrites, 0, "the attacker wrote into the file ftpget wrote")
        # the program's own download still goes: a good package is taken
        self.ftp.put("/pkg/good.tar.gz", kxb_package())
        self.order("/pkg/good.tar.gz")
        self.assertTrue(wait_for(lambda: self.box.count_log(
            "check MD5 value of update file success") == 1, 90), self.box.log()[-3000:])


if __name__ == "__main__":
    unittest.main()
