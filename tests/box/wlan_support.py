"""Helpers of the box tests of the WLAN daemon: the chip peer started before
kxb_test, the test-only proc "wlanprobe" in loop main and the daemon in loop
wlan, and what the tests read back."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import KXB_TEST, SRC, Kxb, journal, reset_conf, wait_for  # noqa: E402
from gnss_support import Probe  # noqa: E402

PEER = SRC + "/tests/peers/wlan_chip_peer.py"
CHIP_JOURNAL = "/tmp/wlan_chip.journal"
STATE = "/sys/kernel/debug/mmc1/mmc1:0001/state"
DEV_WLAN = 1
VIN = "LSGKB54H8KA012345"

TASK = """<task>
  <module type="wlanprobe" name="probe" loop="main" required="1" active="1"/>
  <module type="wland" name="proc-wland" loop="wlan" required="1">
    <power_on_gpio>120</power_on_gpio>
    <reset_gpio>121</reset_gpio>
  </module>
</task>
"""


def gpio(n):
    with open("/sys/class/gpio/gpio%d/value" % n) as f:
        return f.read().strip()


class WlanCase(unittest.TestCase):
    def start(self, *peer_args, keys=None, task=TASK):
        if os.path.exists(CHIP_JOURNAL):
            os.unlink(CHIP_JOURNAL)
        reset_conf(task=task, sys_keys=keys)
        self.peer = subprocess.Popen(["/usr/bin/python3", PEER, "--quit-on-eof"] + list(peer_args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.peer.stdout.readline().strip(), "ready")
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.probe = Probe()
        self.assertTrue(self.probe.ready(), self.k.stderr()[-2000:])

    def tearDown(self):
        self.k.kill()
        self.peer.stdin.close()
        self.peer_status = self.peer.wait(30)
        self.peer.stdout.close()
        for f in ("uap0", "mlan0"):
            subprocess.run(["rm", "-rf", "/sys/class/net/" + f])
            subprocess.run(["ip", "link", "del", f], stderr=subprocess.DEVNULL)
        if os.path.exists(STATE):
            os.unlink(STATE)

    def chip(self):
        try:
            with open(CHIP_JOURNAL) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def no_bad(self):
        self.assertEqual([l for l in self.chip() if l.startswith("BAD")], [])

    def switch(self, on, answers=None):
        n = len(self.probe.matching("dev_st "))
        self.assertTrue(self.probe.send("dev_ctrl %d %d" % (DEV_WLAN, on)))
        if answers is None:
            answers = n + 1
        self.assertTrue(wait_for(lambda: len(self.probe.matching("dev_st ")) >= answers, 120),
                        self.k.stderr()[-3000:])
        return self.probe.matching("dev_st ")

    def wlan_st(self):
        return self.probe.fields("wlan_st")

    def log(self, needle):
        return any(needle in l for l in self.k.lines())

