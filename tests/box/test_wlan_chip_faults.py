#!/usr/bin/python3
"""The WLAN daemon's access-point set-up against a chip that fails the other
steps, each its own way, or does not give the HT capability, the band or the
sub-bands: each step's line, its summary, the chip's lines low,
EVENT_APP_WLAN_ST {1} and the switch answered."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wlan_support import WlanCase  # noqa: E402


class WlanChipFaults(WlanCase):
    def test_steps(self):
        cases = [
            (["--fail", "channel:result"], None, "apcmd_cfg_set channel failed !"),
            (["--fail", "auth:short"], None, "apcmd_cfg_set auth failed !"),
            (["--fail", "protocol:code"], None, "apcmd_cfg_set protocol failed !"),
            (["--fail", "is_cipher_valid:call"], None,
             "ERR:Wrong group and pairwise cipher combination!"),
            (["--fail", "get_bss_config:call"], None, "ERR:Reading current bss configuration"),
            (["--fail", "check_bss_config:call"], None, "ERR: Wrong bss configuration!"),
            (["--fail", "send_bss_ctl_ioctl:call"], None, "apcmd wland start failed !"),
        ]
        self.failures(cases)

    def test_not_given(self):
        cases = [
            (["--fail", "get_sys_cfg_11n:call"], None, "Fail to get 11n parameters from firmware"),
            (["--fail", "get_band:call"], None, "ERR:couldn't get band from channel!"),
            (["--sub-bands", "0"], None, "Parsing Failed"),
            # more sub-bands than the library's table holds
            (["--sub-bands", "200"], None, "Parsing Failed"),
        ]
        self.failures(cases)


if __name__ == "__main__":
    unittest.main(verbosity=2)
