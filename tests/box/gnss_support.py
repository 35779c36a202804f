"""Helpers of the box tests of the GNSS manager, the time synchronisation,
the LEDs and the motion sensors: kxb_test with the probe "gnssprobe" in loop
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

PEER = SRC + "/tests/peers/gnss_peer.py"
PORT = "/dev/ttymxc3"
GPIO = 88
GPIO_DIR = "/sys/class/gpio/gpio%d/" % GPIO
JOURNAL = "/tmp/gnss_peer.journal"
CONTROL = "/tmp/gnss_peer.ctl"
UTC = 1776567600   # the peer's first fix: 2026-04-19 03:00:00 UTC

TASK = """<task>
  <module type="gnssprobe" name="probe" loop="main" required="1" active="1"/>
</task>
"""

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
        if not wait_for(lambda: os.path.exists(PORT) and os.path.exists(CONTROL), 20):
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


class Probe:
    def __init__(self, name="probe"):
        self.cmd = "%s/%s.cmd" % (TEST_DIR, name)
        self.log_path = "%s/%s.log" % (TEST_DIR, name)

    def ready(self, timeout=30):
        return wait_for(lambda: "prepare" in self.lines(), timeout)

    def send(self, line):
        done = len(self.matching("done "))
        fd = os.open(self.cmd, os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)
        return wait_for(lambda: len(self.matching("done ")) > done, 20)

    def lines(self):
        try:
            with open(self.log_path) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def matching(self, prefix):
        return [l for l in self.lines() if l.startswith(prefix)]

    def fields(self, prefix):
        """The records of one kind, each as its list of fields."""
        return [l.split()[1:] for l in self.matching(prefix + " ")]

    def wait(self, line, timeout=30, times=1):
        return wait_for(lambda: self.lines().count(line) >= times, timeout)


def gpio(name):
    with open(GPIO_DIR + name) as f:
        return f.read().strip()


def start_kxb(task=TASK, sys_keys=None):
    reset_conf(task=task, sys_keys=sys_keys)
    k = Kxb(("-r", "-v"), prog=KXB_TEST)
    return k


def wait_true(pred, timeout=30):
    return wait_for(pred, timeout, 0.1)


def now():
    return time.time()
