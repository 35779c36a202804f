#!/usr/bin/python3
"""CAN triggered sending in the test box as tables: decoded signals posted by
the generic probe, the frames and their receive stamps at the CAN peer on can0 and can1
(lower bounds only), power mode, remote commands and reloads of the send
file."""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from entry_support import CONF, KXB_TEST, Kxb, reset_conf, wait_for, write  # noqa: E402
from probe_support import Probe  # noqa: E402
from test_cansend_box import Peer as RawPeer  # noqa: E402

CAN_STATUS = "EVENT_APP_CAN_STATUS"
POWERMODE = "EVENT_APP_POWERMODE"
REMOTE_CMD = "EVENT_PROC_REMOTE_CMD"
PROBE = Probe("probe")
NORMAL = 1

TASK = """<task>
  <module type="can-send" name="send" loop="can" required="1"><funcid>tbl</funcid></module>
  <module type="probe" name="probe" loop="main" required="1"/>
</task>
"""


def frame(ident, chan, interval, data):
    return ('<array name="%s"><key name="channel">%d</key><key name="interval">%d</key>'
            '<key name="data">%s</key></array>' % (ident, chan, interval, data))


def group(name, sig, typ, times, frames, v1=None, v2=None, invert=None):
    cond = '<key name="signal">%s</key><key name="type">%s</key>' % (sig, typ)
    if v1 is not None:
        cond += '<key name="val1">%s</key>' % v1
    if v2 is not None:
        cond += '<key name="val2">%s</key>' % v2
    if invert is not None:
        cond += '<key name="invert">%s</key>' % invert
    return ('<array name="%s"><array name="condition">%s</array><key name="times">%d</key>'
            '<array name="message">%s</array></array>\n' % (name, cond, times, "".join(frames)))


def remote(name, times, frames):
    return ('<array name="%s"><key name="remote-cmd">true</key><key name="times">%d</key>'
            '<array name="message">%s</array></array>\n' % (name, times, "".join(frames)))


def send_file(groups):
    return '<?xml version="1.0"?>\n<config>\n%s</config>\n' % "".join(groups)


def one(ident, sig, typ, v1=None, v2=None, invert=None, times=1, interval=10):
    return group("g" + sig, sig, typ, times, [frame(ident, 1, interval, "01")], v1, v2, invert)


GROUPS = [
    # interval 5 is raised to 10
    group("int5", "s5", "right", 3, [frame("105", 1, 5, "05")], 0),
    # A on can0, B on can1, twice
    group("ab", "sab", "right", 2, [frame("10A", 1, 100, "0A"), frame("10B", 2, 200, "0B")], 0),
    group("between", "sbt", "between", 1, [frame("120", 1, 1500, "20"), frame("121", 1, 10, "21")],
          10, 20),
    # two groups under one signal, the second inverted
    group("two1", "stwo", "left", 1, [frame("131", 1, 10, "31")], 10),
    group("two2", "stwo", "left", 1, [frame("132", 1, 10, "32")], 10, invert="true"),
    group("change", "sch", "change", 1, [frame("140", 1, 10, "40")]),
    group("endless", "sinf", "right", 0, [frame("150", 1, 20, "50")], 0),
    remote("torque", 0, [frame("98FF124A", 2, 50, "01FF")]),
    # one frame of nine bytes ends its group's frames: the frame before stays
    group("nine", "s9", "right", 1, [frame("160", 1, 10, "60"), frame("161", 1, 10, "010203040506070809"),
                                     frame("162", 1, 10, "62")], 0),
] + [one("%X" % (0x170 + i), "c%d" % i, t, v1, v2, inv)
     for i, (t, v1, v2, inv) in enumerate([
         ("left", 10, None, None), ("left", 10, None, "true"),
         ("right", 10, None, None), ("right", 10, None, "true"),
         ("equal", 7, None, None), ("equal", 7, None, "true"),
         ("between", 10, 20, None), ("between", 10, 20, "true")])] + [
    # an unknown type ends the file: the group after it is not read
    group("above", "sab2", "above", 1, [frame("180", 1, 10, "80")], 1),
    group("after", "safter", "right", 1, [frame("181", 1, 10, "81")], 0),
]


class Peer(RawPeer):
    """The CAN peer's frames of this send file only: the MCU2 link has frames
    of its own on the same buses."""

    def frames(self, n, timeout=20):
        out = []
        deadline = time.monotonic() + timeout
        while len(out) < n and time.monotonic() < deadline:
            for f in super().frames(1, timeout=min(1, max(0.1, deadline - time.monotonic()))):
                i = int(f["id"], 16)
                if 0x100 <= i <= 0x1FF or i == 0x18FF124A:
                    out.append(f)
        return out


class SendTable(unittest.TestCase):
    def setUp(self):
        reset_conf(task=TASK)
        write(CONF + "tbl-can-out.xml", send_file(GROUPS))
        self.can0 = Peer()
        self.can1 = Peer()
        self.can1.h = self.can1.ask("raw_open if=can1").split("h=")[1]
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.assertTrue(self.k.wait_running())
        self.assertTrue(PROBE.ready())
        PROBE.post(CAN_STATUS, channel=1, ifindex=2, status=NORMAL)
        PROBE.post(CAN_STATUS, channel=2, ifindex=3, status=NORMAL)
        self.assertTrue(self.k.wait_line("open socket success, can channel [2]"))

    def tearDown(self):
        self.k.kill()
        self.can0.stop()
        self.can1.stop()

    def signal(self, name, *values):
        for v in values:
            now = time.time()
            PROBE.post("EVENT_PROC_CAN_SIGNAL", {"signal_name": name, "value": float(v),
                                                  "tv.tv_sec": int(now),
                                                  "tv.tv_usec": int(now % 1 * 1e6)})

    def ids(self, frames):
        return [int(f["id"], 16) for f in frames]

    def drain(self, peer):
        """Reads every frame received before now (the kernel's stamps)."""
        now = time.time()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            f = RawPeer.frames(peer, 1, timeout=1)
            if not f or float(f[0]["ts"]) > now:
                return

    def nothing(self, peer=None, secs=1.0):
        return (peer or self.can0).frames(1, timeout=secs) == []

    def test_frames_and_their_stamps(self):
        self.assertEqual(self.k.wait_line("proc can send:  send data len [9] config error"), True)
        self.assertTrue(self.k.wait_line("proc can send: unsupported condition.type"))
        self.assertTrue(self.k.wait_line("proc[send]: failed to parse config [above]."))
        # interval 5: every 10 ms at least
        self.signal("s5", 1)
        f = self.can0.frames(3)
        self.assertEqual(self.ids(f), [0x105] * 3)
        ts = [float(x["ts"]) for x in f]
        for a, b in zip(ts, ts[1:]):
            self.assertGreaterEqual(b - a, 0.009)
        self.assertTrue(self.nothing())
        # times 2 with A on can0 and B on can1
        self.signal("sab", 1)
        a = self.can0.frames(2)
        b = self.can1.frames(2)
        self.assertEqual(self.ids(a), [0x10A, 0x10A])
        self.assertEqual(self.ids(b), [0x10B, 0x10B])
        ta, tb = [float(x["ts"]) for x in a], [float(x["ts"]) for x in b]
        self.assertGreaterEqual(tb[0] - ta[0], 0.099)
        self.assertGreaterEqual(ta[1] - tb[0], 0.199)
        self.assertGreaterEqual(tb[1] - ta[1], 0.099)
        # between: 5, 15 starts, 16 does not, a 5 while sending is not
        # evaluated, so a 15 after it starts nothing; 5 then 15 starts again
        self.signal("sbt", 5, 15, 16)
        self.assertEqual(self.ids(self.can0.frames(1)), [0x120])
        self.signal("sbt", 5)
        self.assertEqual(self.ids(self.can0.frames(1)), [0x121])
        self.signal("sbt", 15)
        self.assertTrue(self.nothing())
        self.signal("sbt", 5, 15)
        self.assertEqual(self.ids(self.can0.frames(2)), [0x120, 0x121])
        # two groups under one signal
        self.signal("stwo", 5)
        self.assertEqual(self.ids(self.can0.frames(1)), [0x131])
        self.signal("stwo", 50)
        self.assertEqual(self.ids(self.can0.frames(1)), [0x132])
        # change: the first value, then only a new one
        self.signal("sch", 3)
        self.assertEqual(self.ids(self.can0.frames(1)), [0x140])
        self.signal("sch", 3)
        self.assertTrue(self.nothing())
        self.signal("sch", 4)
        self.assertEqual(self.ids(self.can0.frames(1)), [0x140])
        # the nine-byte frame ended its group's frames after the first
        self.signal("s9", 1)
        self.assertEqual(self.ids(self.can0.frames(1)), [0x160])
        self.assertTrue(self.nothing())
        # the group after the unknown type was not read
        self.signal("safter", 1)
        self.assertTrue(self.nothing())

    def test_each_test_with_and_without_invert(self):
        # (signal, value that holds, value that does not)
        rows = [("c0", 5, 15), ("c1", 15, 5), ("c2", 15, 5), ("c3", 5, 15), ("c4", 7, 7.5),
                ("c5", 7.5, 7), ("c6", 15, 20), ("c7", 20, 15)]
        for i, (sig, yes, no) in enumerate(rows):
            self.signal(sig, no)
            self.assertTrue(self.nothing(secs=0.5), sig)
            self.signal(sig, yes)
            self.assertEqual(self.ids(self.can0.frames(1)), [0x170 + i], sig)

    def test_endless_power_mode_remote_and_reload(self):
        self.signal("sinf", 1)
        f = self.can0.frames(5)
        self.assertEqual(self.ids(f), [0x150] * 5)
        # power mode off stops every group, a later trigger restarts it
        PROBE.post(POWERMODE, on=0)
        self.assertTrue(self.k.wait_line("proc[send]:  close socket"))
        self.drain(self.can0)
        self.assertTrue(self.nothing())
        PROBE.post(POWERMODE, on=1)
        self.assertTrue(wait_for(lambda: sum("open socket success" in l for l in self.k.lines()) >= 4))
        self.assertTrue(self.nothing())
        self.signal("sinf", -1, 1)
        self.assertEqual(self.ids(self.can0.frames(2)), [0x150] * 2)
        # the remote command on can1, with the key written
        PROBE.post(REMOTE_CMD, torque_limit=1)
        f = self.can1.frames(3)
        self.assertEqual([x["id"] for x in f], ["0x18ff124a"] * 3)
        ts = [float(x["ts"]) for x in f]
        self.assertGreaterEqual(ts[2] - ts[0], 0.099)
        PROBE.post(REMOTE_CMD, torque_limit=0)
        self.assertTrue(self.k.wait_line("proc can send: group send stop"))
        self.drain(self.can1)
        self.assertTrue(self.nothing(self.can1))
        # a reload with a good file: the new group only
        write(CONF + "tbl-can-out.xml", send_file([one("1A0", "snew", "right", 0)]))
        PROBE.post("EVENT_PROC_CFG_UP", funcname="other")
        PROBE.post("EVENT_PROC_CFG_UP", funcname="tbl")
        self.assertTrue(self.k.wait_line("proc[send]: get new config success!"))
        self.assertEqual(sum("cfg update event received!" in l for l in self.k.lines()), 1)
        self.drain(self.can0)   # the endless group's last frames
        self.signal("sinf", -1, 1)
        self.assertTrue(self.nothing())
        self.signal("snew", 1)
        self.assertEqual(self.ids(self.can0.frames(1)), [0x1A0])
        # a bad file: nothing is left to send
        write(CONF + "tbl-can-out.xml", "<config>")
        PROBE.post("EVENT_PROC_CFG_UP", funcname="tbl")
        self.assertTrue(self.k.wait_line("proc[send]: parse send config fail, proc do nothing"))
        self.signal("snew", 0, 1)
        self.assertTrue(self.nothing())

    def test_remote_groups_from_the_key_after_a_restart(self):
        PROBE.post(REMOTE_CMD, torque_limit=1)
        self.assertEqual(len(self.can1.frames(2)), 2)
        self.k.stop()
        self.drain(self.can1)
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.assertTrue(self.k.wait_running())
        self.assertTrue(self.k.wait_line("proc[send]: remote cmd start send message"))
        self.assertTrue(PROBE.ready())
        PROBE.post(CAN_STATUS, channel=2, ifindex=3, status=NORMAL)
        self.assertEqual([x["id"] for x in self.can1.frames(2)], ["0x18ff124a"] * 2)


if __name__ == "__main__":
    unittest.main()
