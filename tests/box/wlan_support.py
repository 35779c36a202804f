"""Helpers of the box tests of the WLAN daemon: the chip peer started before
kxb_test, the generic test-only probe in loop main and the daemon in loop
wlan, and what the tests read back.

Two ways to run it. As the system does (the default): the real power manager
and "appsys", which holds DEV_WLAN while power mode is on, so the WLAN comes
on by itself at the start; power mode goes off at the end-of-line sleep item
and on again when the vehicle network wakes (the probe "stub" posts it).
Bare (bare=True): no power manager, the probe switches the daemon itself, for
the cases that check each answer to each switch."""
import contextlib
import os
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import (CONF, KXB_TEST, SRC, TEST_DIR, Kxb, journal, reset_conf,  # noqa: E402,F401
                           wait_for)
from probe_support import Probe  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import gpio_lines  # noqa: E402

PEER = SRC + "/tests/peers/wlan_chip_peer.py"
CHIP_JOURNAL = "/tmp/wlan_chip.journal"
STATE = "/sys/kernel/debug/mmc1/mmc1:0001/state"
DEV_WLAN = 1
VIN = "LKXBSAMPLE0000001"
MAC = "00:50:43:21:aa:01"

TASK = """<task>
  <module type="probe" name="probe" loop="main" required="1" active="1"/>
  <module type="probe" name="stub" loop="main" required="1"/>
  <module type="wland" name="proc-wland" loop="wlan" required="1">
    <power_on_gpio>120</power_on_gpio>
    <reset_gpio>121</reset_gpio>
  </module>
</task>
"""
EOL_SLEEP = 6
NETWORK_AWAKE = 2


def drop_key(path, key):
    tree = ET.parse(path)
    node = tree.getroot()
    parts = key.split(".")
    for a in parts[:-1]:
        node = [e for e in node if e.tag.lower() == "array" and e.get("name") == a][0]
    for e in [e for e in node if e.tag.lower() == "key" and e.get("name") == parts[-1]]:
        node.remove(e)
    tree.write(path)


def gpio(n):
    with open("/sys/class/gpio/gpio%d/value" % n) as f:
        return f.read().strip()


class WlanCase(unittest.TestCase):
    def start(self, *peer_args, keys=None, task=TASK, bare=False, drop=()):
        """drop: dotted keys taken out of the sample's main file."""
        if os.path.exists(CHIP_JOURNAL):
            os.unlink(CHIP_JOURNAL)
        self.bare = bare
        if bare:
            os.environ["KXB_TEST_NO_POWERMANAGER"] = "1"
        else:
            os.environ.pop("KXB_TEST_NO_POWERMANAGER", None)
        reset_conf(task=task, sys_keys=keys)
        self.probe = Probe("probe", record=("EVENT_APP_DEV_ST", "EVENT_APP_WLAN_ST"))
        self.probe.write_init()
        self.stub_probe = Probe("stub", record=("EVENT_APP_DEV_CTRL",))
        self.stub_probe.write_init()
        for key in drop:
            drop_key(CONF + "config.xml", key)
        self.peer = subprocess.Popen(["/usr/bin/python3", PEER, "--quit-on-eof"] + list(peer_args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.peer.stdout.readline().strip(), "ready")
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.assertTrue(self.probe.ready(), self.k.stderr()[-2000:])
        if 'name="stub"' in task:
            self.assertTrue(self.stub_probe.ready())

    @contextlib.contextmanager
    def case(self, **params):
        """One case of a table, with a kxb and a chip of its own: whatever
        becomes of the case, both are gone before the next one starts."""
        with self.subTest(**params):
            try:
                yield
            finally:
                self.tearDown()

    def tearDown(self):
        if getattr(self, "k", None):
            self.k.kill()
            self.k = None
        if getattr(self, "peer", None):
            self.peer.stdin.close()
            try:
                self.peer_status = self.peer.wait(30)
            except subprocess.TimeoutExpired:
                self.peer.kill()
                self.peer_status = self.peer.wait()
            self.peer.stdout.close()
            self.peer = None
        # the next case starts with a cold chip
        for n in (120, 121):
            gpio_lines.reset(n)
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

    def answers(self):
        """The daemon's answers, EVENT_APP_DEV_ST {DEV_WLAN, on}, in order,
        as (DEV_WLAN, on)."""
        return [(r["type"], r["on"]) for r in self.probe.records("EVENT_APP_DEV_ST")
                if r["type"] == DEV_WLAN]

    def wait_answers(self, n, timeout=120):
        self.assertTrue(wait_for(lambda: len(self.answers()) >= n, timeout),
                        self.k.stderr()[-3000:])
        return self.answers()

    def switch(self, on, answers=None):
        """Bare: the probe switches the WLAN; the answers once there is one more."""
        n = len(self.answers())
        self.assertEqual(self.probe.post("EVENT_APP_DEV_CTRL", type=DEV_WLAN, on=on), 0)
        return self.wait_answers(n + 1 if answers is None else answers)

    def up(self):
        """The WLAN switched on: by the probe when bare, else by the power
        manager at the start (power mode on, "appsys" holding it)."""
        if self.bare:
            return self.switch(1)
        return self.wait_answers(1)

    def powermode(self, on):
        """Power mode off by the end-of-line sleep item, on by the vehicle
        network waking (posted by "stub"); the power manager then switches
        the WLAN."""
        if on:
            self.stub_probe.post("EVENT_APP_NETWORK_MANAGEMENT", state=NETWORK_AWAKE)
        else:
            self.stub_probe.post("EVENT_PROC_EOL", item=EOL_SLEEP)

    def failures(self, cases):
        """Each case (peer arguments, system keys, line) started afresh: the
        start's switch answered after the failure, its line and "Wlan init
        failed!" logged, EVENT_APP_WLAN_ST {1, mode, VIN, MAC}, the lines low."""
        for args, keys, line in cases:
            with self.case(args=args, keys=keys):
                self.start(*args, keys=keys)
                self.assertEqual(self.up(), [(1, 1)])
                self.assertTrue(self.log(line), self.k.stderr()[-3000:])
                self.assertTrue(self.log("Wlan init failed!"))
                vin = (keys or {}).get("vin", VIN)
                self.assertEqual(self.wlan_st()[-1][:4], ["1", "1", vin, MAC])
                self.assertEqual((gpio(120), gpio(121)), ("0", "0"))
                self.no_bad()

    def assert_unwatched(self):
        """No status round any more: none in more than two periods (a slow
        machine can only let a fault pass here, never fail a sound daemon)."""
        seen = len(self.wlan_st())
        lines = sum(1 for l in self.k.lines() if "uap0 is not start" in l)
        if os.path.exists("/sys/class/net/uap0/flags"):
            with open("/sys/class/net/uap0/flags", "w") as f:
                f.write("0x1002\n")
        time.sleep(11)
        self.assertEqual(len(self.wlan_st()), seen)
        self.assertEqual(sum(1 for l in self.k.lines() if "uap0 is not start" in l), lines)

    def wlan_st(self):
        """EVENT_APP_WLAN_ST as the words [dev_err, mode, ap, mac, rssi] ("-"
        for an empty byte string)."""
        def word(v):
            return v.decode() if isinstance(v, bytes) and v else "-" if isinstance(v, bytes) or \
                v is None else str(v)
        return [[word(r[f]) for f in ("dev_err", "mode", "ap", "mac", "rssi")]
                for r in self.probe.records("EVENT_APP_WLAN_ST")]

    def fill_fifo(self, count):
        """count switches of the WLAN written at once, off and on in turn
        from on, without waiting for their answers."""
        self.probe.write(*("post EVENT_APP_DEV_CTRL type=%d on=%d" % (DEV_WLAN, (i + 1) % 2)
                           for i in range(count)))

    def log(self, needle):
        return any(needle in l for l in self.k.lines())

