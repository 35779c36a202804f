#!/usr/bin/python3
"""The LEDs in the test box: one table of event sequences (posted by the
test-only proc) and each LED's four files of the box's /sys after them, the
end-of-line items, and a missing file logged and retried."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gnss_support import Probe, start_kxb, wait_true  # noqa: E402

LEDS = "/sys/class/leds/kxb_led_%d/"
ATTRS = ("trigger", "brightness", "delay_on", "delay_off")
TEMPLATE = ("none", "0", "0", "0")


def files(n):
    out = []
    for a in ATTRS:
        with open(LEDS % n + a) as f:
            out.append(f.read().strip())
    return " ".join(out)


def reset_files():
    for n in range(3):
        for a, v in zip(ATTRS, TEMPLATE):
            with open(LEDS % n + a, "w") as f:
                f.write(v + "\n")


OFF = "none 0 0 0"


# the posts of the table: (identifier, fields)
def gps_status(status, rf_st):
    return "EVENT_APP_GPS_STATUS", {"status": status, "rf_st": rf_st}


def modem_st(dev_err, sim_ok, rssi, online, online2, mode):
    return "EVENT_PROC_MODEM_ST", {"dev_err": dev_err, "sim_ok": sim_ok, "rssi": rssi,
                                   "online": online, "online2": online2, "mode": mode}


def remote(status, time):
    return "EVENT_APP_REMOTE", {"status": status, "time": time}


def power(value, range):
    return "EVENT_APP_POWER", {"value": value, "range": range}


def powermode(on):
    return "EVENT_APP_POWERMODE", {"on": on}


def eol(item, start):
    return "EVENT_PROC_EOL", {"item": item, "start": start}


# (what, probe posts, LED 0, LED 1, LED 2 after them)
STEPS = [
    # no receiver in this run: created, then the port cannot be opened
    ("start", [], OFF, OFF, "timer 0 500 500"),
    ("gnss locating", [gps_status(1, 0)], OFF, OFF, "timer 0 1000 2000"),
    ("gnss located", [gps_status(2, 0)], OFF, OFF, "none 1 1000 2000"),
    ("open antenna", [gps_status(2, 1)], OFF, OFF, "timer 1 500 500"),
    ("gnss init", [gps_status(0, 0)], OFF, OFF, "timer 1 100 100"),
    ("modem searching", [modem_st(0, 1, 20, 0, 0, 0)], "timer 0 100 100", OFF, "timer 1 100 100"),
    ("modem online", [modem_st(0, 1, 20, 1, 0, 0)], "none 1 100 100", OFF, "timer 1 100 100"),
    ("modem fault", [modem_st(1, 1, 20, 1, 0, 0)], "timer 1 500 500", OFF, "timer 1 100 100"),
    ("platform connecting", [remote(0, 0)], "timer 1 1000 2000", OFF, "timer 1 100 100"),
    ("platform connected", [remote(1, 0)], "none 1 1000 2000", OFF, "timer 1 100 100"),
    ("supply low", [power(9.5, 1)], "timer 1 500 500", "timer 0 500 500", "timer 1 500 500"),
    ("gnss while low", [gps_status(2, 0)], "timer 1 500 500", "timer 0 500 500",
     "timer 1 500 500"),
    ("supply normal", [power(24.0, 2)], "timer 1 500 500", "none 1 500 500", "none 1 500 500"),
    ("power mode off", [powermode(0)], "none 0 500 500", "none 0 500 500", "none 0 500 500"),
    ("end-of-line LED1 on", [powermode(1), eol(0, 1)], "none 1 500 500", "none 0 500 500",
     "none 0 500 500"),
    ("status after it", [gps_status(1, 0), remote(0, 0), power(9.5, 1), powermode(0)],
     "none 1 500 500", "none 0 500 500", "none 0 500 500"),
    ("end-of-line LED3 on, LED1 off", [eol(2, 1), eol(0, 0)], "none 0 500 500",
     "none 0 500 500", "none 1 500 500"),
]


class Leds(unittest.TestCase):
    def setUp(self):
        reset_files()
        self.k = start_kxb()
        self.probe = Probe()
        self.assertTrue(self.probe.ready())
        self.assertEqual(self.probe.command("block 1"), 0)

    def tearDown(self):
        self.k.kill()

    def test_event_sequence(self):
        for what, cmds, led0, led1, led2 in STEPS:
            with self.subTest(what):
                for name, fields in cmds:
                    self.assertEqual(self.probe.post(name, fields), 0)
                # handled on loop main, where the probe runs: done is after
                self.assertEqual((files(0), files(1), files(2)), (led0, led1, led2))

    def test_missing_file_is_logged_and_retried(self):
        os.unlink(LEDS % 0 + "trigger")
        self.assertEqual(self.probe.post(*remote(1, 0)), 0)
        self.assertTrue(self.k.wait_line("led module can't open led's trigger, no = 0"))
        self.assertFalse(os.path.exists(LEDS % 0 + "trigger"))   # never created
        with open(LEDS % 0 + "trigger", "w") as f:
            f.write("none\n")
        self.assertEqual(self.probe.post(*remote(1, 0)), 0)
        self.assertTrue(wait_true(lambda: files(0) == "none 1 0 0"), files(0))


if __name__ == "__main__":
    unittest.main(verbosity=2)
