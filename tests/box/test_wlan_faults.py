#!/usr/bin/python3
"""The WLAN daemon's access-point failures in the test box: a step of the
set-up failing each way, the BSS already started, a dead chip; each ends
with the chip's lines low, EVENT_APP_WLAN_ST {1} and the switch answered."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wlan_support import VIN, WlanCase, gpio  # noqa: E402


class WlanFaults(WlanCase):
    def test_failures(self):
        cases = [
            (["--fail", "ssid:result"], "apcmd_cfg_set_ssid failed !"),
            (["--fail", "htcap:code"], "apcmd_cfg_set 80211n failed !"),
            (["--fail", "country:short"], "apcmd_cfg_set 80211d failed !"),
            (["--fail", "cipher:call"], "apcmd_cfg_set cipher failed !"),
            (["--bss-started"], "ERR: 11d status can not be changed after BSS start!"),
            (["--dead"], "wlan device not ready"),
            (["--powered", "--stuck-on"], "wlan device not ready"),
            (["--dead-uap"], "Wait for wlan power up!"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                self.start(*args)
                self.assertEqual(self.switch(1)[-1], "dev_st 1 1")
                self.assertTrue(self.log(line), self.k.stderr()[-3000:])
                self.assertEqual(self.wlan_st()[-1][:3], ["1", "1", VIN])
                self.assertEqual((gpio(120), gpio(121)), ("0", "0"))
                self.tearDown()


if __name__ == "__main__":
    unittest.main(verbosity=2)
