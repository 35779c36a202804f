#!/usr/bin/python3
"""The box's UDS server in the test box: which of its file, the backup and
the factory copy is read at the start, the copies it makes of it, and a
start with none of them usable."""
import os
import unittest

from uds_support import SOCK, UDS_BAK, UDS_CONF, UDS_ORIG, UdsCase, get_key, write

WHICH = 0xF2FF


GOOD = "good"
EMPTY = "empty"
BROKEN = "broken"


class ConfigFiles(UdsCase):
    def files(self, work, bak, orig):
        def make():
            for path, state, mark in ((UDS_CONF, work, "W"), (UDS_BAK, bak, "B"),
                                      (UDS_ORIG, orig, "F")):
                if state == EMPTY:
                    write(path, "")
                elif state == BROKEN:
                    write(path, "<config><array name='did'>")
                else:
                    with open(path) as f:
                        text = f.read()
                    write(path, text.replace(
                        '<array name="did">',
                        '<array name="did"><array name="Which"><key name="code">F2FF</key>'
                        '<key name="datalen">1</key><key name="rw">r</key>'
                        '<key name="val">%s</key></array>' % mark, 1))
        return make

    def test_which_copy_wins(self):
        cases = [
            # working, backup, factory -> the one read, copies made
            ((GOOD, BROKEN, BROKEN), "W", "W"),
            ((GOOD, GOOD, EMPTY), "W", "W"),
            ((BROKEN, GOOD, BROKEN), "B", "B"),
            ((EMPTY, GOOD, GOOD), "B", "B"),
            ((BROKEN, EMPTY, GOOD), "F", "F"),
            ((EMPTY, BROKEN, GOOD), "F", "F"),
        ]
        for (work, bak, orig), read, copies in cases:
            with self.subTest(files=(work, bak, orig)):
                self.start(before=self.files(work, bak, orig))
                self.assertEqual(self.dcm.read_did(WHICH), read.encode())
                self.assertEqual(get_key(UDS_CONF, "did.Which.val"), copies)
                self.assertEqual(get_key(UDS_BAK, "did.Which.val"), copies)
                if read != "W":
                    self.assertIn("uds cfg err, cp bak cfg to uds!", self.log_text())
                if read == "F":
                    self.assertIn("uds bak cfg err, cp orig to uds and bak", self.log_text())
                self.k.stop()
                self.dcm.close()

    def test_none_parses(self):
        for states in ((BROKEN, BROKEN, BROKEN), (EMPTY, EMPTY, EMPTY)):
            with self.subTest(files=states):
                self.start(before=self.files(*states), wait_socket=False)
                self.assertTrue(self.k.wait_line("parse uds cfg err!"))
                self.assertTrue(self.k.wait_line("Prepare module"))
                self.assertFalse(os.path.exists(SOCK))
                self.assertNotIn("uds_if listen fd", self.log_text())
                self.assertIsNone(self.k.p.poll())
                self.k.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
