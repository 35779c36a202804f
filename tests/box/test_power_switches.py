#!/usr/bin/python3
"""The switch module "sw" against a "gpio-keys" device made through uinput:
every switch's state at start, changes, other event types, no device, and
the device going away while kxb runs."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from power_support import Box, wait_for  # noqa: E402


class Switches(unittest.TestCase):
    def start(self, **kw):
        b = Box(**kw)
        self.addCleanup(b.close)
        return b

    def test_states_at_start_in_code_order(self):
        cases = (
            # (switch codes of the device, active ones, EVENT_APP_SW posted at start)
            ([0, 1], {0: 1}, ["SW 0 1", "SW 1 0"]),
            ([0, 1, 2, 3, 4, 5], {1: 1, 5: 1},
             ["SW 0 0", "SW 1 1", "SW 2 0", "SW 3 0", "SW 4 0", "SW 5 1"]),
        )
        for codes, active, want in cases:
            with self.subTest(codes=codes, active=active):
                b = self.start(keys=active, codes=codes)
                self.assertTrue(b.wait_recv("STARTUP"))
                # recorded at creation: every one before appsys's start-up event
                got = b.recv()
                self.assertEqual([l for l in got if l.startswith("SW")], want)
                self.assertLess(got.index(want[-1]), got.index("STARTUP"))
                self.assertTrue(any(m.startswith("fd = ") for m in b.msgs()))
                b.close()

    def test_changes_post_and_other_types_do_not(self):
        b = self.start(keys={0: 1})
        self.assertTrue(b.wait_recv("STARTUP"))
        base = len(b.recv(prefix="SW"))
        b.keys.key(116, 1)  # EV_KEY
        b.keys.syn()        # EV_SYN
        b.keys.switch(1, 1)
        b.keys.switch(0, 0)
        self.assertTrue(wait_for(lambda: len(b.recv(prefix="SW")) >= base + 2))
        b.settle()
        self.assertEqual(b.recv(prefix="SW")[base:], ["SW 1 1", "SW 0 0"])

    def test_no_device_logs_and_posts_nothing(self):
        b = self.start(keys=None)
        self.assertTrue(b.wait_recv("STARTUP"))
        b.settle()
        self.assertEqual(b.recv(prefix="SW"), [])
        self.assertEqual(b.count("module[sw]: open sw dev gpio-keys failed["), 1)

    def test_device_removed_ends_the_watch_once(self):
        b = self.start(keys={0: 1})
        self.assertTrue(b.wait_recv("STARTUP"))
        b.keys.remove()
        self.assertTrue(b.wait_msg("module[sw]: read sw dev failed["))
        # a dead descriptor left watched would be read again at every iteration
        for _ in range(3):
            b.settle()
        self.assertEqual(b.count("module[sw]: read sw dev failed["), 1)
        self.assertEqual(b.recv(prefix="SW"), ["SW 0 1"] + ["SW %d 0" % c for c in range(1, 6)])
        self.assertIsNone(b.k.p.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
