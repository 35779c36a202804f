#!/usr/bin/python3
"""The WLAN daemon against a hostile chip in the test box: every library call
answered at random (results, sizes from 0 to 65535, cut TLVs, huge sub-band
counts) while the switches come in a flood: no crash, each switch answered
once in order, the pool's charge flat."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import wait_for  # noqa: E402
from wlan_support import WlanCase  # noqa: E402

# What the pool may grow by over the later switches: less than a command
# buffer lost at every second one.
POOL_SLACK = 96 * 1024


class WlanHostile(WlanCase):
    def flood(self, count):
        n = len(self.answers())
        self.fill_fifo(count)
        self.assertTrue(wait_for(lambda: len(self.answers()) >= n + count, 280),
                        self.k.stderr()[-3000:])
        self.assertIsNone(self.k.p.poll())

    def pool(self):
        return self.probe.command("pool")

    def test_random_answers(self):
        self.start("--hostile", "1", "--boot-delay", "0", bare=True)
        self.flood(6)
        before = self.pool()
        self.flood(24)
        self.assertEqual(self.answers(), [(1, 1), (1, 0)] * 15)
        self.assertLess(self.pool() - before, POOL_SLACK)
        self.assertTrue(any(l.startswith("hostile") for l in self.chip()))

if __name__ == "__main__":
    unittest.main(verbosity=2)
