#!/usr/bin/python3
"""The countdown in real time (label "slow"): ignition off and MCU2 reporting
the network asleep right after the start, powermode.wait_minutes 1: power
mode goes off 60 s later, and the minute line is logged once, at the start."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from power_support import Box, sys_key, wait_for  # noqa: E402


class Countdown(unittest.TestCase):
    def test_one_minute(self):
        b = Box(keys={0: 0}, sys_keys={"powermode.wait_minutes": "1"})
        self.addCleanup(b.close)
        self.assertTrue(b.wait_recv("STARTUP"))
        t0 = time.monotonic()
        b.cmd("nm 1", "qstub")
        self.assertTrue(b.wait_msg("sleep_cnt shutting down in [1] minutes"))
        # logged just before it is stored
        self.assertTrue(wait_for(lambda: sys_key("powermode.sleep_cnt") == "12"))
        self.assertTrue(b.wait_recv("POWERMODE 0", timeout=180))
        self.assertGreaterEqual(time.monotonic() - t0, 59.5)
        self.assertEqual(b.count("sleep_cnt shutting down in [1] minutes"), 1)
        self.assertEqual(b.count("minutes"), 3)  # wait, shutting down, off after
        self.assertEqual(sys_key("powermode.sleep_cnt"), "-1")


if __name__ == "__main__":
    unittest.main(verbosity=2)
