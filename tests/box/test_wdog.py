#!/usr/bin/python3
"""The watchdog in the test box: kxb toggles GPIO 101 and the simulated chip
feeds softdog (soft_noboot) at each change. Fed, softdog stays quiet; a
blocked loop main and a failed write (the line made an input behind kxb's
back, whose value the kernel refuses; for good even once it is an output
again) each end in an expiry."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gnss_support import SRC, Probe, start_kxb, wait_true  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import gpio_lines  # noqa: E402

CHIP = SRC + "/tests/peers/wdog_chip.py"
VALUE = "/sys/class/gpio/gpio101/value"
DIRECTION = "/sys/class/gpio/gpio101/direction"
JOURNAL = "/tmp/wdog_chip.journal"


def expiries():
    out = subprocess.run(["dmesg"], capture_output=True, text=True).stdout
    return sum(1 for l in out.splitlines() if "softdog" in l and "Triggered" in l)


def fed():
    try:
        with open(JOURNAL) as f:
            return max([int(l.split()[1]) for l in f if l.startswith("fed ")] or [0])
    except OSError:
        return 0


class Watchdog(unittest.TestCase):
    def setUp(self):
        gpio_lines.reset(101)
        if os.path.exists(JOURNAL):
            os.unlink(JOURNAL)
        self.k = start_kxb()
        self.probe = Probe()
        self.assertTrue(self.probe.ready())
        self.chip = subprocess.Popen(["/usr/bin/python3", CHIP, "--timeout", "3",
                                      "--journal", JOURNAL])
        self.assertTrue(wait_true(lambda: fed() >= 10), self.k.stderr()[-2000:])

    def tearDown(self):
        self.chip.terminate()
        self.chip.wait()
        self.k.kill()

    def test_fed_quietly_then_a_blocked_loop_main(self):
        before = expiries()
        self.assertTrue(self.k.wait_line("create wdog: 101"))
        n = fed()
        self.assertTrue(wait_true(lambda: fed() >= n + 20, 60))
        self.assertEqual(expiries(), before)
        # loop main blocked for longer than the chip's time-out
        self.assertEqual(self.probe.command("block 8000", timeout=60), 0)
        self.assertTrue(wait_true(lambda: expiries() > before, 30))
        # fed again once the loop runs
        n = fed()
        self.assertTrue(wait_true(lambda: fed() >= n + 10, 60))

    def test_failed_write_stops_for_good(self):
        before = expiries()
        with open(DIRECTION, "w") as f:
            f.write("in\n")
        self.assertTrue(self.k.wait_line("fail to feed wdog: -1", 30))
        self.assertTrue(self.k.wait_line("write value of gpio101 failed", 30))
        self.assertTrue(wait_true(lambda: expiries() > before, 30))
        with open(DIRECTION, "w") as f:
            f.write("high\n")
        # the probe on loop main answers: the loop runs, the line does not move
        self.assertEqual(self.probe.command("block 1"), 0)
        self.assertEqual(self.probe.command("block 1000"), 0)
        with open(VALUE) as f:
            self.assertEqual(f.read().strip(), "1")
        self.assertEqual(sum(1 for l in self.k.lines() if "fail to feed wdog" in l), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
