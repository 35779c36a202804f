#!/usr/bin/python3
"""The WLAN daemon in the test box: a switch-off by the power manager (power
mode off) ends the 5 s supervision of "uap0". A guest of its own, so that
each file stays short on a loaded machine."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import wait_for  # noqa: E402
from wlan_support import WlanCase  # noqa: E402


class WlanSwitchOff(WlanCase):
    def test_switch_off_ends_supervision(self):
        self.start()
        self.up()
        n = len(self.wlan_st())
        self.assertTrue(wait_for(lambda: len(self.wlan_st()) > n, 30))
        self.powermode(0)
        self.assertEqual(self.wait_answers(2)[-1], (1, 0))
        self.assert_unwatched()


if __name__ == "__main__":
    unittest.main(verbosity=2)
