#!/usr/bin/python3
"""The update download's wrong packages and hostile archives in the test box,
served by the FTP peer: each attempt refused (the box's own line naming what
was wrong), "/data/update/" left empty and no other user's to write, nothing
written anywhere else, no update started. "/data" is a 64 MiB disk of its own,
so that an archive larger than its free space is refused by the listing, as
on the box's flash."""
import os
import stat
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import wait_for  # noqa: E402
from ftp_download_support import (UPDATE, FtpDownloadCase, bomb, declared_bomb,  # noqa: E402
                                  evil_found, gz, kxb_package, raw_tar, special,
                                  update_entries)
from requests_support import probe_lines  # noqa: E402
import update_pkg  # noqa: E402


class FtpDownloadPackages(FtpDownloadCase):
    def test_packages(self):
        box, ftp = self.box, self.ftp
        self.assertTrue(os.path.ismount("/data"), "/data is not the test's own disk")
        # ---- wrong packages and hostile archives: each a failed attempt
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


if __name__ == "__main__":
    unittest.main()
