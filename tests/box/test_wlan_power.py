#!/usr/bin/python3
"""The WLAN daemon's power bounds in the test box: a dead chip, one that never
powers down and one that powers up without "uap0", each ending at its bound
with the chip's lines low, EVENT_APP_WLAN_ST {1} and the switch answered."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wlan_support import VIN, WlanCase, gpio  # noqa: E402


class WlanPower(WlanCase):
    def test_power_bounds(self):
        cases = [
            (["--dead"], None, "wlan device not ready"),
            (["--powered", "--stuck-on"], None, "wlan device not ready"),
            (["--dead-uap"], None, "Wait for wlan power up!"),
        ]
        for args, keys, line in cases:
            with self.case(args=args, keys=keys):
                self.start(*args, keys=keys)
                # the power manager's switch at the start, answered after the failure
                self.assertEqual(self.up(), [(1, 1)])
                self.assertTrue(self.log(line), self.k.stderr()[-3000:])
                vin = (keys or {}).get("vin", VIN)
                self.assertEqual(self.wlan_st()[-1][:3], ["1", "1", vin])
                self.assertEqual((gpio(120), gpio(121)), ("0", "0"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
