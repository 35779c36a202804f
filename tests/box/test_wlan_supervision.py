#!/usr/bin/python3
"""The WLAN daemon in the test box, over time: a flood of switches, the hold
of communication control and the tester, and the 5 s supervision of "uap0"
with its restart."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import wait_for  # noqa: E402
from wlan_support import STATE, WlanCase, gpio  # noqa: E402


class WlanOverTime(WlanCase):
    def test_switch_flood(self):
        self.start(bare=True)
        self.fill_fifo(12)
        # each switch answered once, after its work, in order
        self.assertTrue(wait_for(lambda: len(self.answers()) >= 12, 180),
                        self.k.stderr()[-3000:])
        self.assertEqual(self.answers(), [(1, 1), (1, 0)] * 6)
        self.assertIsNone(self.k.p.poll())
        self.no_bad()

    def test_hold(self):
        # A switch-off of the power manager comes while communication
        # control holds the daemon: ignored, then answered with the present
        # state when the hold lifts, and the power manager's repeat switches
        # the WLAN off.
        for lift, line in ((("EVENT_PROC_CAN_COMM_CTL", {"disable_tx_rx": 0}),
                            "start dial process of wland proc controlled by 28"),
                           (("EVENT_PROC_DIAGNOSE_TESTER", {"flag": 0, "category": 0}),
                            "diagnose set stop_diag false")):
            with self.case(lift=lift[0]):
                self.start()
                self.assertEqual(self.up(), [(1, 1)])
                self.assertEqual(self.probe.post("EVENT_PROC_CAN_COMM_CTL", disable_tx_rx=1), 0)
                self.assertTrue(self.k.wait_line("stop dial process of wland proc controlled by 28"))
                self.powermode(0)
                self.assertTrue(self.stub_probe.wait_record(
                    "EVENT_APP_DEV_CTRL", lambda r: (r["type"], r["on"]) == (1, 0)))
                # (loop wlan takes the lift after the switch, both posted
                # from loop main: a switch not held would be answered 0 first)
                self.assertEqual(self.answers(), [(1, 1)])
                self.assertEqual((gpio(120), gpio(121)), ("1", "1"))
                self.assertEqual(self.probe.post(*lift), 0)
                self.assertTrue(self.k.wait_line(line))
                # answered with the state it is in, then switched by the repeat
                self.assertEqual(self.wait_answers(3), [(1, 1), (1, 1), (1, 0)])
                self.assertEqual((gpio(120), gpio(121)), ("0", "0"))
                self.assertFalse(os.path.exists(STATE))

    def test_supervision(self):
        self.start("--default-route")
        self.up()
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
        # the end-of-line item stops it: uap0 down goes unseen
        self.assertEqual(self.probe.post("EVENT_PROC_EOL", item=4, start=1), 0)
        self.assertTrue(self.k.wait_line("wlan entering eol start"))
        self.assert_unwatched()
        self.no_bad()


if __name__ == "__main__":
    unittest.main(verbosity=2)
