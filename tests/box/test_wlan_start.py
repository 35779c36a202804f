#!/usr/bin/python3
"""The WLAN daemon's start in the test box: a chip powered already (cycled
first), a slow boot, a power line the box cannot have; the modes and the
encryption setting; interface commands that take seconds."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import wait_for  # noqa: E402
from wlan_support import MAC, TASK, VIN, WlanCase, gpio  # noqa: E402


class WlanStart(WlanCase):
    def test_power(self):
        cases = [
            # peer arguments, task, the line, access point up
            (["--powered"], TASK, "Wait for wlan power down!", True),
            # a boot slower than the first look for uap0, well inside the
            # daemon's six seconds per power-up even on a busy machine
            (["--uap-delay", "1.5"], TASK, "Wait for wlan power up!", True),
            ([], TASK.replace("<power_on_gpio>120", "<power_on_gpio>gpio-x"),
             "can not get power on gpio num [-1].", False),
        ]
        for args, task, line, up in cases:
            with self.case(args=args, line=line):
                self.start(*args, task=task)
                self.assertEqual(self.up(), [(1, 1)])
                self.assertTrue(self.log(line), self.k.stderr()[-3000:])
                self.assertEqual(self.wlan_st()[-1][:3], ["0" if up else "1", "1", VIN],
                                 self.k.stderr()[-3000:])
                if up:
                    self.assertEqual(self.wlan_st()[-1][3], MAC)
                    self.assertEqual((gpio(120), gpio(121)), ("1", "1"))
                else:
                    self.assertTrue(self.log("wlan device not ready"))
                    self.assertNotIn("power up", self.chip())
                if "--powered" in args:
                    # on before the start, cycled: down before up
                    ch = [l for l in self.chip() if l.startswith("power")]
                    self.assertEqual(ch[:3], ["power up", "power down", "power up"])
                self.no_bad()

    def test_modes(self):
        cases = [
            # system keys, keys dropped, peer arguments, line, access point calls
            ({"wland.encry": "0"}, (), ["--encry", "0"], None, "open"),
            ({}, ("wland.mode",), [], "no wland.mode, access point only", "wpa2"),
        ]
        for keys, drop, args, line, ap in cases:
            with self.case(keys=keys, drop=drop):
                self.start(*args, keys=keys, drop=drop)
                self.assertEqual(self.up(), [(1, 1)])
                self.assertEqual(self.wlan_st()[-1][:3], ["0", "1", VIN])
                if line:
                    self.assertTrue(self.log(line))
                calls = [l.split()[1] for l in self.chip() if l.startswith("uap_ioctl")]
                protos = [l for l in self.chip() if l.startswith("uap_ioctl protocol")]
                if ap == "open":
                    # the protocol open only: no key management read, no cipher, no pass phrase
                    self.assertEqual(protos, ["uap_ioctl protocol 20 0100"])
                    self.assertNotIn("cipher", calls)
                    self.assertNotIn("passphrase", calls)
                else:
                    self.assertIn("passphrase", calls)
                self.assertFalse(any(l.startswith("mlan_cmd") for l in self.chip()))
                self.assertTrue(wait_for(lambda: self.log("Set wlan at AP mode success")))
                self.no_bad()

    def test_slow_commands(self):
        # "ifup" taking longer than the loop watchdog's three seconds: the
        # start waits for it with the watchdog fed, its lines in order
        real = shutil.which("ifup")
        self.assertTrue(real)
        slow = "/tmp/slow_bin"
        os.makedirs(slow, exist_ok=True)
        with open(slow + "/ifup", "w") as f:
            f.write("#!/bin/sh\nsleep 5\nexec %s \"$@\"\n" % real)
        os.chmod(slow + "/ifup", 0o755)
        path = os.environ["PATH"]
        os.environ["PATH"] = slow + ":" + path
        try:
            self.start()
        finally:
            os.environ["PATH"] = path
        self.assertEqual(self.up(), [(1, 1)])
        self.assertTrue(wait_for(lambda: self.log("Set wlan at AP mode success")))
        lines = self.k.lines()

        def at(text):
            return next(i for i, l in enumerate(lines) if text in l)
        self.assertLess(at("exe system ifup uap0"), at("ifup uap0 normal termination"))
        self.assertLess(at("ifup uap0 normal termination"), at("ssid length is"))
        self.assertLess(at("exe system route del default uap0"), at("Set wlan at AP mode success"))
        self.assertEqual([l for l in lines if "Loop wlan is dead" in l], [])
        self.assertEqual(self.wlan_st()[-1][:3], ["0", "1", VIN])
        self.no_bad()


if __name__ == "__main__":
    unittest.main(verbosity=2)
