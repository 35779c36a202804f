#!/usr/bin/python3
"""The WLAN daemon in the test box, through the chip peer, the command
journal, the box root's files, the log and the generic test-only probe:
switching and its answers, the pass phrase's sources and the station."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import journal, wait_for  # noqa: E402
from wlan_support import STATE, VIN, WlanCase, gpio  # noqa: E402


class Wlan(WlanCase):
    def test_access_point_up_and_down(self):
        # bare: the probe is the power manager, each answer is checked
        self.start(bare=True)
        self.assertEqual(self.switch(1), [(1, 1)])
        self.assertEqual(self.wlan_st()[-1], ["0", "1", VIN, "00:50:43:21:aa:01", "0"])
        self.assertEqual((gpio(120), gpio(121)), ("1", "1"))
        self.assertIn("power up", self.chip())
        self.assertTrue(any(l.startswith("uap_ioctl passphrase") for l in self.chip()))
        j = journal()
        self.assertLess(j.index("ifdown uap0"), j.index("ifup uap0"))
        with open("/proc/sys/net/ipv4/ip_forward") as f:
            self.assertEqual(f.read().strip(), "1")
        self.assertTrue(self.log("Set wlan at AP mode success"))
        self.no_bad()
        # on while started only answers
        calls = len(self.chip())
        self.assertEqual(self.switch(1)[-1], (1, 1))
        self.assertEqual(len(self.chip()), calls)
        # other device types are not ours: no answer, nothing done
        self.assertEqual(self.probe.post("EVENT_APP_DEV_CTRL", type=2, on=0), 0)
        self.assertEqual(self.probe.post("EVENT_APP_DEV_CTRL", type=4, on=0), 0)
        # off: the BSS stopped, the chip unpowered, answered after the work
        self.assertEqual(self.switch(0)[-1], (1, 0))
        self.assertFalse(os.path.exists(STATE))
        self.assertEqual((gpio(120), gpio(121)), ("0", "0"))
        self.assertIn("send_bss_ctl_ioctl 01000000", self.chip())
        # off while stopped: answer only
        calls = len(self.chip())
        self.assertEqual(self.switch(0), [(1, 1), (1, 1), (1, 0), (1, 0)])
        self.assertEqual(len(self.chip()), calls)
        # the pass phrase (the VIN's last 8) is never logged
        self.assertFalse(any(VIN[-8:] in l and VIN not in l for l in self.k.lines()))

    def test_power_mode_on_and_off(self):
        # as the system does: "appsys" holds the WLAN while power mode is on,
        # the power manager switches it
        self.start()
        self.assertEqual(self.up(), [(1, 1)])
        self.assertTrue(wait_for(lambda: self.wlan_st() != [], 60))
        self.assertEqual(self.wlan_st()[-1][:3], ["0", "1", VIN])
        self.assertTrue(self.k.wait_line("module[powermanager]: WLan Started."))
        for on, answers in ((0, 2), (1, 3), (0, 4)):
            with self.subTest(powermode=on):
                ups = self.chip().count("power up")
                self.powermode(on)
                self.assertEqual(self.wait_answers(answers)[-1], (1, on))
                self.assertEqual(len(self.answers()), answers)
                self.assertEqual((gpio(120), gpio(121)), (str(on), str(on)))
                self.assertEqual(os.path.exists(STATE), on == 1)
                self.assertEqual(self.chip().count("power up"), ups + on)
        self.assertEqual(self.answers(), [(1, 1), (1, 0)] * 2)
        self.assertTrue(self.k.wait_line("module[powermanager]: WLan Stoped."))
        self.no_bad()

    def test_pass_phrases(self):
        cases = [
            ({"wland.psk": "abcdefgh"}, "abcdefgh", None),
            ({"wland.psk": "abcdefg"}, VIN[-8:], "no psk, use vin as psk"),
            ({"wland.psk": "", "vin": "SHORTVN"}, "31597253",
             "fail to get valid vin, use default psk"),
            ({"wland.psk": "p" * 64}, "p" * 64, None),
        ]
        for keys, psk, line in cases:
            with self.case(keys=keys):
                self.start(keys=keys)
                self.assertEqual(self.up(), [(1, 1)])
                self.assertEqual(self.wlan_st()[-1][0], "0", self.k.stderr()[-3000:])
                if line:
                    self.assertTrue(self.log(line))
                # only the VIN, logged in full, may hold it
                self.assertFalse(any(psk in l and VIN not in l for l in self.k.lines()))
                self.no_bad()

    def test_station(self):
        ssid, psk = "depot-net", "s3cret-phrase"
        cases = [
            # mode, station keys, peer knows them, the line expected
            ("0", {"wland.sta_ssid": ssid, "wland.sta_psk": psk}, True, None),
            ("2", {"wland.sta_ssid": ssid, "wland.sta_psk": psk}, True, None),
            ("0", {}, False, "no ssid, check config file"),
            ("0", {"wland.sta_ssid": ssid, "wland.sta_psk": "a;b=c"}, False,
             "no psk, check config file"),
        ]
        for mode, keys, sent, line in cases:
            with self.case(mode=mode, keys=keys):
                self.start("--sta-ssid", ssid, "--sta-psk", psk,
                           keys=dict(keys, **{"wland.mode": mode}))
                self.assertEqual(self.up(), [(1, 1)])
                texts = [l for l in self.chip() if l.startswith("mlan_cmd")]
                self.assertEqual(len(texts), 5 if sent else 0, self.chip())
                ap = any(l.startswith("uap_ioctl") for l in self.chip())
                self.assertEqual(ap, mode == "2")
                j = journal()
                if sent:
                    self.assertLess(j.index("ifdown mlan0"), j.index("ifup mlan0"))
                if line:
                    self.assertTrue(self.log(line))
                self.assertFalse(any(psk in l for l in self.k.lines()))
                self.no_bad()


if __name__ == "__main__":
    unittest.main(verbosity=2)
