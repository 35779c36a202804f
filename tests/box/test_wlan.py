#!/usr/bin/python3
"""The WLAN daemon in the test box, through the chip peer, the command
journal, the box root's files, the log and the test-only proc "wlanprobe":
switching and its answers, the pass phrase's sources, the hold and the
supervision."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import journal, wait_for  # noqa: E402
from wlan_support import DEV_WLAN, STATE, VIN, WlanCase, gpio  # noqa: E402


class Wlan(WlanCase):
    def test_access_point_up_and_down(self):
        self.start()
        self.assertEqual(self.switch(1)[-1], "dev_st 1 1")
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
        self.assertEqual(self.switch(1)[-1], "dev_st 1 1")
        self.assertEqual(len(self.chip()), calls)
        # other device types are not ours
        self.assertTrue(self.probe.send("dev_ctrl 2 0"))
        # off: the BSS stopped, the chip unpowered, answered after the work
        self.assertEqual(self.switch(0)[-1], "dev_st 1 0")
        self.assertFalse(os.path.exists(STATE))
        self.assertEqual((gpio(120), gpio(121)), ("0", "0"))
        self.assertIn("send_bss_ctl_ioctl 01000000", self.chip())
        # off while stopped: answer only
        self.assertEqual(self.switch(0)[-1], "dev_st 1 0")
        # the pass phrase (the VIN's last 8) is never logged
        self.assertFalse(any(VIN[-8:] in l and VIN not in l for l in self.k.lines()))

    def test_pass_phrases(self):
        cases = [
            ({"wland.psk": "abcdefgh"}, "abcdefgh", None),
            ({"wland.psk": "abcdefg"}, VIN[-8:], "no psk, use vin as psk"),
            ({"wland.psk": "", "vin": "SHORTVN"}, "31597253",
             "fail to get valid vin, use default psk"),
            ({"wland.psk": "p" * 64}, "p" * 64, None),
        ]
        for keys, psk, line in cases:
            with self.subTest(keys=keys):
                self.start(keys=keys)
                self.assertEqual(self.switch(1)[-1], "dev_st 1 1")
                self.assertEqual(self.wlan_st()[-1][0], "0", self.k.stderr()[-3000:])
                if line:
                    self.assertTrue(self.log(line))
                # only the VIN, logged in full, may hold it
                self.assertFalse(any(psk in l and VIN not in l for l in self.k.lines()))
                self.no_bad()
                self.tearDown()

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
            with self.subTest(mode=mode, keys=keys):
                self.start("--sta-ssid", ssid, "--sta-psk", psk,
                           keys=dict(keys, **{"wland.mode": mode}))
                self.assertEqual(self.switch(1)[-1], "dev_st 1 1")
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
                self.tearDown()

    def test_switch_flood(self):
        self.start()
        for i in range(12):
            fd = os.open(self.probe.cmd, os.O_WRONLY | os.O_NONBLOCK)
            os.write(fd, b"dev_ctrl 1 %d\n" % ((i + 1) % 2))
            os.close(fd)
        # each switch answered once, after its work, in order
        self.assertTrue(wait_for(lambda: len(self.probe.matching("dev_st ")) >= 12, 180),
                        self.k.stderr()[-3000:])
        self.assertEqual(self.probe.matching("dev_st "), ["dev_st 1 1", "dev_st 1 0"] * 6)
        self.assertIsNone(self.k.p.poll())
        self.no_bad()

    def test_hold(self):
        self.start()
        self.assertTrue(self.probe.send("comm_ctl 1"))
        self.assertTrue(self.probe.send("dev_ctrl %d 1" % DEV_WLAN))
        self.assertTrue(self.k.wait_line("stop dial process of wland proc controlled by 28"))
        self.assertEqual(self.probe.matching("dev_st "), [])
        # the tester leaving lifts it; the ignored switch is answered with the state
        self.assertTrue(self.probe.send("tester 0 0"))
        self.assertTrue(self.probe.wait("dev_st 1 0"))
        self.assertNotIn("power up", self.chip())
        self.assertEqual(self.switch(1)[-1], "dev_st 1 1")

    def test_supervision(self):
        self.start("--default-route")
        self.switch(1)
        # the test's default route through uap0 is gone
        out = subprocess.run(["ip", "route", "show", "default"], capture_output=True, text=True)
        self.assertNotIn("uap0", out.stdout)
        n = len(self.wlan_st())
        self.assertTrue(wait_for(lambda: len(self.wlan_st()) > n, 30))
        # uap0 gone: reported, the chip cycled, the access point back
        subprocess.run(["rm", "-rf", "/sys/class/net/uap0"])
        self.assertTrue(self.k.wait_line("uap0 is not start", 30))
        self.assertTrue(wait_for(lambda: self.wlan_st()[-1][0] == "1", 30))
        self.assertTrue(wait_for(lambda: self.wlan_st()[-1][0] == "0", 60),
                        self.k.stderr()[-3000:])
        # uap0 down: the same
        n = sum(1 for l in self.k.lines() if "uap0 is not start" in l)
        with open("/sys/class/net/uap0/flags", "w") as f:
            f.write("0x1002\n")
        self.assertTrue(wait_for(lambda: sum(1 for l in self.k.lines()
                                             if "uap0 is not start" in l) > n, 30))
        self.assertTrue(wait_for(lambda: self.wlan_st()[-1][0] == "0", 60))
        # the end-of-line item stops it
        self.assertTrue(self.probe.send("eol 4 1"))
        self.assertTrue(self.k.wait_line("wlan entering eol start"))
        self.no_bad()


if __name__ == "__main__":
    unittest.main(verbosity=2)
