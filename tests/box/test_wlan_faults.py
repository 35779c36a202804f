#!/usr/bin/python3
"""The WLAN daemon's access-point failures in the test box: a step of the
set-up failing each way, the BSS already started, a pass phrase or SSID too
long; each ends with the chip's lines low, EVENT_APP_WLAN_ST {1} and the
switch answered."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wlan_support import WlanCase  # noqa: E402


class WlanFaults(WlanCase):
    def test_failures(self):
        long_vin = "V" * 33
        cases = [
            (["--fail", "ssid:result"], None, "apcmd_cfg_set_ssid failed !"),
            (["--fail", "htcap:code"], None, "apcmd_cfg_set 80211n failed !"),
            (["--fail", "country:short"], None, "apcmd_cfg_set 80211d failed !"),
            (["--fail", "cipher:call"], None, "apcmd_cfg_set cipher failed !"),
            (["--fail", "passphrase:tag"], None, "ERR:Corrupted response! cmd_code="),
            (["--bss-started"], None, "ERR: 11d status can not be changed after BSS start!"),
            # a pass phrase of 65 is refused, never cut; a VIN of 33 names no network
            ([], {"wland.psk": "p" * 65}, "ERR:PASSPHRASE too long."),
            (["--ssid", long_vin], {"vin": long_vin}, "ERR:Could not set SSID!"),
        ]
        self.failures(cases)


if __name__ == "__main__":
    unittest.main(verbosity=2)
