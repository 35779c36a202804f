"""Helpers of the remote-control executor's box tests: kxb_test with
"proc-vyk-tsc" and the generic probe "tscprobe" beside it in loop "main",
the executor's inputs it posts and the frames and time-outs it records."""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from entry_support import (CONF, KXB_TEST, TEST_DIR, Kxb, messages,  # noqa: E402,F401
                           reset_conf, sys_key, wait_for)
from probe_support import Probe  # noqa: E402

# Channel 9, which no CAN controller reports: the real modules' channel states
# start no series of their own in the middle of a test's.
TASK = """<task>
  <module type="probe" name="tscprobe" loop="main" required="1"/>
  <module type="vyk-tsc" name="tsc" loop="main" required="1">
    <channel>9</channel>
    <interval>%d</interval>
    <dst>0</dst><priority>3</priority><pgn>0</pgn><pwr_cycle>0</pwr_cycle>
  </module>
%s</task>
"""

# command identifiers (the catalogue's numbers)
SIG_LIGHT_BLINK = 0xB001
DOOR_CONTROL = 0xB002
AIR_CONDITIONER_CONTROL = 0xB006
AIR_CONDITIONER_TEMP_CONTROL = 0xB009
SET_TORQUE_LIMIT = 0xB0A1
DIS_TORQUE_LIMIT = 0xB0A2
SET_SPEED_LIMIT = 0xB0A3
EN_LIMIT = 0xF001
DIS_LIMIT = 0xF002
NETWORK_SLEEP, NETWORK_AWAKE = 1, 2
CAN_STATUS_NORMAL, CAN_STATUS_BUSOFF = 1, 3
REMOTE_UP_CFG_INSPEC = 1


# The executor's inputs as the tests write them, "VERB ARG..." (numbers in C
# notation): the identifier, the fields the arguments fill in order, and
# fields of fixed value.
POSTS = {
    "ctrl": ("EVENT_APP_VYK_REMOTE_CTRL", ("id", "remote_control_parameter", "speed_limit",
                                           "toroue_limit", "door_control"), {}),
    "acinfo": ("EVENT_APP_AC_INFO", ("id",), {}),
    "powermode": ("EVENT_APP_POWERMODE", ("on",), {}),
    "network": ("EVENT_APP_NETWORK_MANAGEMENT", ("state",), {}),
    "canstatus": ("EVENT_APP_CAN_STATUS", ("channel", "status"), {}),
    "antenna": ("EVENT_APP_4G_ANTENNA", ("state",), {}),
    "commctl": ("EVENT_PROC_CAN_COMM_CTL", ("disable_tx_rx",), {}),
    "eol": ("EVENT_PROC_EOL", ("item",), {"start": 1}),
    "update": ("EVENT_APP_VYK_REMOTE_UPDATE", ("up",), {}),
}

# What the probe records, by the tests' kinds: the identifier and the fields
# of a record as the tests compare them.
SEEN = {
    "tsc": ("EVENT_APP_VYK_TORQUE_LIMIT", lambda r: (str(r["limit_en"]), r["data"].hex())),
    "door": ("EVENT_APP_VYK_DOORLOCK_CTL", lambda r: (r["data"].hex(),)),
    "siglight": ("EVENT_APP_VYK_SIGLIGHT_BLINK", lambda r: (r["data"].hex(),)),
    "acctrl": ("EVENT_APP_VYK_AC_CTRL", lambda r: (r["data"].hex(),)),
    "timeout": ("EVENT_APP_TSC_TIMEOUT", lambda r: ("0x%x" % r["id"],)),
}


def tsc1(limited, speed, torque):
    """The TSC1 bytes, as the frame table gives them."""
    return bytes([0xC0 | (3 if limited else 0), speed & 0xFF, speed >> 8, torque,
                  0xFF, 0xFF, 0xFF, 0xFF]).hex()


def door(code):
    return bytes([0xFF, code, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF]).hex()


class Run:
    """One run of kxb_test -r -v with the executor and the probe."""

    def __init__(self, interval=5000, sys_keys=None, extra="", fresh=True, before_start=None):
        if fresh:
            reset_conf(task=TASK % (interval, extra), sys_keys=sys_keys)
        # a run of its own: the last run's "prepare" is not this one's
        for name in ("tscprobe.log", "tscprobe.cmd"):
            if os.path.lexists(TEST_DIR + "/" + name):
                os.unlink(TEST_DIR + "/" + name)
        self.probe = Probe("tscprobe", record=[i for i, _ in SEEN.values()])
        self.probe.write_init()
        if before_start:
            before_start()
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        if not self.probe.ready():
            self.close()
            raise AssertionError("the probe did not start:\n" + self.k.stderr()[-3000:])

    def close(self):
        self.k.kill()

    def cmd(self, line, timeout=30.0):
        """Posts one input (POSTS) and waits until the probe has; the
        monotonic time in ms from before it was sent."""
        verb, *args = line.split()
        name, names, fixed = POSTS[verb]
        fields = dict(fixed, **dict(zip(names, (int(a, 0) for a in args))))
        sent = time.monotonic() * 1000.0
        self.probe.post(name, fields, timeout=timeout)
        return sent

    def ctrl(self, cid, param=0, speed=0, torque=0, door_code=0):
        return self.cmd("ctrl 0x%x %d %d %d %d" % (cid, param, speed, torque, door_code))

    def seen(self, kind, since=0.0):
        """(stamp ms, fields...) of the recorded events of a kind (SEEN)."""
        name, fields = SEEN[kind]
        return [(r.ms,) + fields(r) for r in self.probe.records(name) if r.ms >= since]

    def wait_seen(self, kind, n, since=0.0, timeout=40.0):
        if not wait_for(lambda: len(self.seen(kind, since)) >= n, timeout):
            raise AssertionError("%d %s events expected, got %r" % (n, kind, self.seen(kind, since)))
        return self.seen(kind, since)

    def count(self, text):
        return sum(1 for m in messages(self.k.lines()) if text in m)

    def wait_msg(self, text, times=1, timeout=30.0):
        return wait_for(lambda: self.count(text) >= times, timeout)
