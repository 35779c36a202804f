"""Helpers of the box tests of the GNSS manager, the time synchronisation,
the LEDs and the motion sensors: kxb_test with the generic probe in loop
main, the simulated receiver on the sample configuration's port."""
import os
import subprocess
import sys
import time

# Power mode stays off (no stand-in power-mode module), so the application
# state never takes the location device itself: the tests switch it.
os.environ["KXB_TEST_NO_EVPOWER"] = "1"

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import (KXB_TEST, SRC, TEST_DIR, Kxb, reset_conf, wait_for)  # noqa: E402,F401
import probe_support  # noqa: E402

PEER = SRC + "/tests/peers/gnss_peer.py"
PORT = "/dev/ttymxc3"
GPIO = 88
GPIO_DIR = "/sys/class/gpio/gpio%d/" % GPIO
JOURNAL = "/tmp/gnss_peer.journal"
CONTROL = "/tmp/gnss_peer.ctl"
UTC = 1776567600   # the peer's first fix: 2026-04-19 03:00:00 UTC

TASK = "<task>\n" + probe_support.module("probe", "main", active=1) + "</task>\n"

DEV_LOCATION = 2


class Peer:
    """The receiver peer, started before kxb so that its port exists."""

    def __init__(self, *args, gpio=GPIO):
        for p in (JOURNAL, CONTROL):
            if os.path.lexists(p):
                os.unlink(p)
        cmd = ["/usr/bin/python3", PEER, "--link", PORT, "--journal", JOURNAL,
               "--control", CONTROL]
        if gpio:
            cmd += ["--gpio", str(gpio)]
        self.p = subprocess.Popen(cmd + list(args))
        # Python's start alone takes seconds on a loaded machine
        if not wait_for(lambda: os.path.exists(PORT) and os.path.exists(CONTROL) or
                        self.p.poll() is not None, 180) or self.p.poll() is not None:
            raise RuntimeError("the receiver peer did not start")

    def control(self, word):
        fd = os.open(CONTROL, os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, (word + "\n").encode())
        finally:
            os.close(fd)

    def journal(self):
        try:
            with open(JOURNAL) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def count(self, line):
        return sum(1 for l in self.journal() if l == line)

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


# what the tests of these components read back
RECORDED = ("EVENT_APP_GPS_DATA", "EVENT_APP_GPS_STATUS", "EVENT_APP_DEV_ST", "EVENT_APP_TIME_SYNC",
            "EVENT_EXPORT_CACHES_PROC", "EVENT_PROC_GYRO")


class Probe(probe_support.Probe):
    """The probe "probe" in loop main, recording RECORDED from the start."""

    def __init__(self, name="probe"):
        super().__init__(name, record=RECORDED)

    def statuses(self):
        """EVENT_APP_GPS_STATUS as (status, rf_st), in order."""
        return [(r["status"], r["rf_st"]) for r in self.records("EVENT_APP_GPS_STATUS")]

    def fixes(self):
        """EVENT_APP_GPS_DATA with a fix (st 1)."""
        return self.records("EVENT_APP_GPS_DATA", lambda r: r["st"] == 1)

    def wait_dev_st(self, type, on, times=1, timeout=30):
        return len(self.wait_records("EVENT_APP_DEV_ST", lambda r: (r["type"], r["on"]) == (type, on),
                                     times, timeout)) >= times

    def switch(self, type, on):
        return self.post("EVENT_APP_DEV_CTRL", type=type, on=on)

    def antenna_sound(self):
        """A sound antenna supply, as MCU2 would report it."""
        return self.post("EVENT_APP_VOLTAGE", power_voltage=24.0, gps_rf_voltage=3.0)


def gpio(name):
    with open(GPIO_DIR + name) as f:
        return f.read().strip()


def start_kxb(task=TASK, sys_keys=None):
    reset_conf(task=task, sys_keys=sys_keys)
    Probe().write_init()
    k = Kxb(("-r", "-v"), prog=KXB_TEST)
    return k


def wait_true(pred, timeout=30):
    return wait_for(pred, timeout, 0.1)


def now():
    return time.time()
