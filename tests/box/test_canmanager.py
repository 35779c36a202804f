#!/usr/bin/python3
"""The CAN channel manager in the running kxb_test: the power manager's
requests posted by the probe, the "ip" commands in the journal, the states
posted to the CAN users, and the controller's error frames injected on can0
and can1 (channels 1 and 2) by a raw socket standing for the controller."""
import errno
import os
import socket
import struct
import sys
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from probe_support import Probe  # noqa: E402
from entry_support import (CONF, KXB_TEST, LOG, TIMEOUT, WATCHDOG_LIMIT, Kxb,  # noqa: E402
                           assert_loops_served, journal, log_lines, remove, reset_conf, wait_for)

DEV_CTRL = "EVENT_APP_DEV_CTRL"
DEV_ST = "EVENT_APP_DEV_ST"
CAN_STATUS = "EVENT_APP_CAN_STATUS"
POWERMODE = "EVENT_APP_POWERMODE"
DEV_CAN = 4
NORMAL, LISTEN_ONLY, BUSOFF, DISABLE, BUS_ERR = 1, 2, 3, 4, 5
FAIL_IP = "/run/testbox.d/fail/ip"

CAN_ERR_FLAG = 0x20000000
ERR_CRTL, ERR_PROT, ERR_BUSOFF, ERR_BUSERROR, ERR_RESTARTED = 0x04, 0x08, 0x40, 0x80, 0x100
CRTL_RX_PASSIVE, CRTL_TX_PASSIVE, CRTL_RX_WARNING = 0x10, 0x20, 0x04

TASK = """<task>
  <module type="probe" name="probe" loop="can" required="1" active="1"/>
</task>
"""

CH1 = {"bitrate": "250000"}
CH2 = {"bitrate": "500000", "j1939-sa": "0x4A"}


def up_line(dev, bitrate, lo="off"):
    return ("ip link set %s up type can bitrate %d sample-point 0.875000 listen-only %s"
            % (dev, bitrate, lo))


def bring_up_lines(dev, bitrate, lo="off"):
    return ["ip link set %s down" % dev, "ip link set %s txqueuelen 10000" % dev,
            up_line(dev, bitrate, lo)]


def j1939_lines(dev, sa):
    return ["ip link show %s" % dev, "ip link set %s j1939 on" % dev,
            "ip addr add dev %s j1939 0x%02x" % (dev, sa)]


def set_can_conf(count, arrays):
    """can_manager in the three system files: count (None: absent) and the
    channel arrays {"can1": {key: value}}."""
    for f in ("sys_config.xml", "sys_config_bak.xml", "sys_config_orig.xml"):
        tree = ET.parse(CONF + f)
        root = tree.getroot()
        for a in [e for e in root if e.get("name") == "can_manager"]:
            root.remove(a)
        cm = ET.SubElement(root, "array", name="can_manager")
        if count is not None:
            ET.SubElement(cm, "key", name="channel").text = str(count)
        for name, keys in arrays.items():
            a = ET.SubElement(cm, "array", name=name)
            for k, v in keys.items():
                ET.SubElement(a, "key", name=k).text = v
        tree.write(CONF + f)


PROBE = Probe("probe", record=(DEV_CTRL, DEV_ST, CAN_STATUS, POWERMODE))


def recvs(ident):
    """The fields of every record of ident the probe received."""
    return [r.values() for r in PROBE.records(ident)]


def can_answers():
    """The DEV_CAN answers (the MCU2 link posts DEV_MCU2's state too)."""
    return [r for r in recvs(DEV_ST) if r[0] == DEV_CAN]


def statuses(channel=None):
    return [(r[0], r[2]) for r in recvs(CAN_STATUS) if channel is None or r[0] == channel]


def ip_journal():
    return [l for l in journal() if l.startswith("ip ")]


class Controller:
    """Raw socket on an interface that injects what the box's controller
    would report, and ordinary frames."""

    def __init__(self, dev):
        self.s = socket.socket(socket.PF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        self.s.bind((dev,))

    def error(self, cls, data=b""):
        self.frame(CAN_ERR_FLAG | cls, data)

    def frame(self, can_id, data=b""):
        raw = struct.pack("=IB3x8s", can_id, 8, data.ljust(8, b"\0"))
        try:
            self.s.send(raw)
        except OSError as e:
            # the interface went down and up under the socket since the last
            # send: the error is reported once
            if e.errno != errno.ENETDOWN:
                raise
            self.s.send(raw)

    def close(self):
        self.s.close()


def ctrl_requests():
    """Every {DEV_CAN, on} request the probe heard, whoever posted it."""
    return [r[1] for r in recvs(DEV_CTRL) if r[0] == DEV_CAN]


# the real power modules only, without the start-up stand-in
os.environ["KXB_TEST_NO_EVPOWER"] = "1"


class Box(unittest.TestCase):
    """One kxb_test per test, with the configuration each test sets first.
    Power mode is on at start, so the real power manager switches CAN on for
    its holders; once that is answered, the probe stands for the power
    manager: it switches CAN off, and the test starts from there with a
    fresh probe log."""

    count = 2
    arrays = {"can1": CH1, "can2": CH2}
    baseline = True

    def setUp(self):
        self.start(self.count, self.arrays)

    def tearDown(self):
        self.stop()

    def start(self, count, arrays, j1939_on=False):
        reset_conf(task=TASK)
        PROBE.write_init()
        for dev in ("can0", "can1"):
            remove("/run/testbox.d/ip/" + dev)
        set_can_conf(count, arrays)
        remove(FAIL_IP)
        self.j0 = len(journal())
        self.requests = 0
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.ctl = {}
        self.assertTrue(self.k.wait_running())
        self.assertTrue(PROBE.ready())
        # the power manager's own switch-on at start, answered
        self.assertTrue(wait_for(lambda: can_answers() == [[DEV_CAN, 1]]), recvs(DEV_CTRL))
        # the request and its answer reach the probe in separate records: on a
        # busy machine the answer's line can be read before the request's
        self.assertTrue(wait_for(lambda: ctrl_requests() == [1]), recvs(DEV_CTRL))
        if not self.baseline:
            return
        self.requests = 1
        self.assertEqual([DEV_CAN, 0], self.switch(0))
        if j1939_on:
            os.system("ip link set can1 j1939 on")
        # from here on every request is the test's own
        PROBE.clear()
        self.requests = 0
        self.j0 = len(journal())

    def stop(self):
        for dev in ("can0", "can1"):
            remove("/run/testbox.d/ip/" + dev)
        for c in self.ctl.values():
            c.close()
        self.k.kill()
        remove(FAIL_IP)
        # the next run starts from interfaces that are up, as after boot
        for dev in ("can0", "can1"):
            os.system("/usr/libexec/testbox/real/ip link set %s up" % dev)

    def controller(self, dev):
        if dev not in self.ctl:
            self.ctl[dev] = Controller(dev)
        return self.ctl[dev]

    def post(self, ident, **fields):
        self.assertEqual(PROBE.post(ident, fields), 0)

    def switch(self, on):
        """Posts {DEV_CAN, on}; the answer."""
        # every request so far is the test's own: the answers are to them
        self.assertEqual(self.requests, len(ctrl_requests()), recvs(DEV_CTRL))
        n = len(can_answers())
        self.requests += 1
        self.post(DEV_CTRL, type=DEV_CAN, on=on)
        self.assertTrue(wait_for(lambda: len(can_answers()) > n), "no answer")
        return can_answers()[n]

    def new_ip(self):
        return ip_journal()[len([l for l in journal()[:self.j0] if l.startswith("ip ")]):]

    def log(self):
        return log_lines(self.k.pid)

    def wait_log(self, needle, count=1, timeout=TIMEOUT):
        return wait_for(lambda: sum(needle in l for l in self.log()) >= count, timeout)

    def wait_status(self, channel, status, count=1, timeout=TIMEOUT):
        return wait_for(lambda: statuses(channel).count((channel, status)) >= count, timeout)

    def sync(self):
        """A round trip through loop "main": everything posted before it has
        been handled when the answer arrives."""
        self.switch(2)


class Discovery(Box):
    def test_found_last_to_first(self):
        lines = [l for l in self.log() if "found can dev" in l]
        self.assertEqual(2, len(lines), lines)
        self.assertIn("ifindex = 3, channel = 2", lines[0])
        self.assertIn("ifindex = 2, channel = 1", lines[1])


class SwitchOnTable(Box):
    """Configurations against the exact command lines and posted states."""

    CASES = [
        ("count absent", None, {"can1": CH1, "can2": CH2}, [], []),
        ("count 0", 0, {"can1": CH1, "can2": CH2}, [], []),
        ("count 1", 1, {"can1": CH1, "can2": CH2}, bring_up_lines("can0", 250000), [(1, NORMAL)]),
        ("count 2, J1939 on channel 2", 2, {"can1": CH1, "can2": CH2},
         bring_up_lines("can0", 250000) + bring_up_lines("can1", 500000) +
         j1939_lines("can1", 0x4A), [(1, NORMAL), (2, NORMAL)]),
        ("count 5 counts 2, J1939 off", 5, {"can1": {}, "can2": {"j1939-sa": "0"}},
         bring_up_lines("can0", 250000) + bring_up_lines("can1", 250000),
         [(1, NORMAL), (2, NORMAL)]),
        # channel 1 is attempted twice; channel 2 never
        ("channel 1's array missing", 2, {"can2": CH2}, [], []),
        ("channel 2's array missing", 2, {"can1": {"bitrate": "125000"}},
         bring_up_lines("can0", 125000), [(1, NORMAL)]),
        ("J1939 already on: off first", 2, {"can2": CH2, "can1": CH1},
         bring_up_lines("can0", 250000) + bring_up_lines("can1", 500000) +
         j1939_lines("can1", 0x4A)[:1] + ["ip link set can1 j1939 off"] +
         j1939_lines("can1", 0x4A)[1:], [(1, NORMAL), (2, NORMAL)]),
    ]

    def setUp(self):
        pass

    def tearDown(self):
        pass

    def test_table(self):
        for what, count, arrays, cmds, posted in self.CASES:
            with self.subTest(what):
                self.start(count, arrays, j1939_on="j1939 off" in " ".join(cmds))
                try:
                    self.assertEqual([DEV_CAN, 1], self.switch(1))
                    self.assertEqual(cmds, self.new_ip())
                    self.assertEqual(posted, statuses())
                    if count in (None, 0):
                        self.assertTrue(any("can_manager.total_channel is [0]."
                                            "can_manager.start_channel is [3]" in l
                                            for l in self.log()))
                    # switch-off brings down what came up
                    self.assertEqual([DEV_CAN, 0], self.switch(0))
                    want = []
                    for ch, _ in posted:
                        dev = "can%d" % (ch - 1)
                        want.append("ip link set %s down" % dev)
                        if "ip link set %s j1939 on" % dev in cmds:
                            want.append("ip link set %s j1939 off" % dev)
                    self.assertEqual(sorted(want), sorted(self.new_ip()[len(cmds):]))
                    self.assertEqual(sorted((ch, DISABLE) for ch, _ in posted),
                                     sorted(statuses()[len(posted):]))
                finally:
                    self.stop()


class Answers(Box):
    def test_on_off_and_other_values(self):
        self.assertEqual([DEV_CAN, 1], self.switch(1))
        self.assertEqual([DEV_CAN, 1], self.switch(1))   # on while on: still on
        self.assertEqual([DEV_CAN, 1], self.switch(2))   # other values: the state
        n = len(self.new_ip())
        self.assertEqual([DEV_CAN, 0], self.switch(0))
        self.assertEqual([DEV_CAN, 0], self.switch(0))   # off while off
        self.assertEqual([DEV_CAN, 0], self.switch(7))
        self.assertEqual(3, len(self.new_ip()) - n)   # two downs, one J1939 off
        # requests for other devices are not answered by the manager
        self.post(DEV_CTRL, type=3, on=1)
        self.sync()
        self.assertEqual(6 + 1, len(can_answers()))


class ErrorFrames(Box):
    """Error frames on channel 1 (can0, listen-only allowed) and channel 2."""

    arrays = {"can1": {"bitrate": "250000", "listen-only": "true"}, "can2": {}}

    def setUp(self):
        super().setUp()
        self.assertEqual([DEV_CAN, 1], self.switch(1))
        self.assertTrue(self.wait_status(1, NORMAL) and self.wait_status(2, NORMAL))
        # the error sockets are open once the log says the bring-up is done
        # and a state report's round trip has passed
        self.sync()

    def ups(self, dev):
        return sum(l.startswith("ip link set %s up" % dev) for l in self.new_ip())

    def test_table(self):
        # (what, device, class, data, expected new states on its channel, log text)
        cases = [
            ("bus-off", "can1", ERR_BUSOFF, b"", [BUSOFF, NORMAL], "can bus off on channel [2]"),
            ("bus-off with controller bits: bus-off only", "can1",
             ERR_BUSOFF | ERR_CRTL, b"\0\x20", [BUSOFF, NORMAL], "can bus off on channel [2]"),
            ("controller without passive bits", "can1", ERR_CRTL, b"\0\x04", [],
             "can controller error on channel [2] code [0x04]"),
            ("error-passive without listen-only", "can1", ERR_CRTL, b"\0\x10", [],
             "can controller error on channel [2] code [0x10]"),
            ("bus error outside 0x19", "can1", ERR_PROT | ERR_BUSERROR, b"\0\0\0\x02", [],
             "can bus error on channel [2] code [0x02]"),
            ("bus error at 0x19 after the first second", "can1", ERR_PROT | ERR_BUSERROR,
             b"\0\0\0\x19", [BUS_ERR, NORMAL], "can bus error on channel [2] code [0x19]"),
            ("bus error bit test: 0x01 of 0x19", "can1", ERR_PROT | ERR_BUSERROR,
             b"\0\0\0\x01", [BUS_ERR, NORMAL], "can bus error on channel [2] code [0x01]"),
            ("bus error class alone: outside the mask", "can1", ERR_BUSERROR,
             b"\0\0\0\x19", [], None),
            ("controller without passive bits and a bus error", "can1",
             ERR_CRTL | ERR_BUSERROR, b"\0\x04\0\x08", [BUS_ERR, NORMAL],
             "can bus error on channel [2] code [0x08]"),
            ("restarted: outside the mask", "can1", ERR_RESTARTED, b"", [], None),
            ("tx error-passive with listen-only", "can0", ERR_CRTL, b"\0\x20",
             [LISTEN_ONLY], "channel[1] enter listen only mode."),
        ]
        for what, dev, cls, data, states, text in cases:
            with self.subTest(what):
                ch = 1 if dev == "can0" else 2
                before = statuses(ch)
                nlog = sum(text in l for l in self.log()) if text else 0
                self.controller(dev).error(cls, data)
                if text:
                    self.assertTrue(self.wait_log(text, nlog + 1), what)
                if states:
                    self.assertTrue(wait_for(lambda: len(statuses(ch)) >= len(before) + len(
                        states)), statuses(ch))
                self.sync()
                time.sleep(0.3)
                self.sync()
                self.assertEqual([(ch, s) for s in states], statuses(ch)[len(before):])
        # listen-only: the journal has the listen-only bring-up; the first
        # frame heard brings channel 1 back to normal
        self.assertIn(up_line("can0", 250000, "on"), self.new_ip())
        self.controller("can0").frame(0x123, b"\1\2")
        self.assertTrue(self.wait_status(1, NORMAL, 2))
        self.assertEqual(up_line("can0", 250000), [l for l in self.new_ip()
                                                   if l.startswith("ip link set can0 up")][-1])

    def test_bus_off_storm_ends_normal(self):
        c = self.controller("can1")
        end = time.monotonic() + 3
        while time.monotonic() < end:
            try:
                c.error(ERR_BUSOFF)
            except OSError:
                pass
            time.sleep(0.01)
        # the last bring-up comes after the storm's last frame has been read,
        # however slowly a loaded machine gets through them
        self.assertTrue(wait_for(lambda: statuses(2)[-1:] == [(2, NORMAL)]), statuses(2)[-5:])
        st = statuses(2)
        self.assertGreater(st.count((2, BUSOFF)), 1)
        # the interface commands block loop "main" while they run: on a busy
        # machine the watchdog may see it still for a few seconds, but never
        # for the 30 checks after which it would reboot
        assert_loops_served(self, self.log(), within=WATCHDOG_LIMIT)
        # and the channel still reacts
        n = st.count((2, BUSOFF))
        c.error(ERR_BUSOFF)
        self.assertTrue(self.wait_status(2, BUSOFF, n + 1))
        self.assertTrue(self.wait_status(2, NORMAL, statuses(2).count((2, NORMAL)) + 0))

    def test_interface_taken_down_reopens(self):
        os.system("/usr/libexec/testbox/real/ip link set can0 down")
        self.assertTrue(self.wait_log("read can message fail, channel [1] close socket"))
        os.system("/usr/libexec/testbox/real/ip link set can0 up")
        # reopened after 1000 ms: error frames act again (a loaded machine may
        # be slower than that to bring the interface up, which the open
        # meanwhile finds down)
        n = sum("open socket can fail" in l for l in self.log())
        t0 = time.monotonic()
        wait_for(lambda: False, timeout=1.5)
        self.assertGreaterEqual(time.monotonic() - t0, 1.0)
        self.assertEqual(n, sum("open socket can fail" in l for l in self.log()))
        self.controller("can0").error(ERR_BUSOFF)
        self.assertTrue(self.wait_status(1, BUSOFF))
        self.assertTrue(self.wait_status(1, NORMAL, 2))


class FirstSecond(Box):
    """The acknowledge-slot strategy starts one second after the first
    switch-on and then stays on (a switch-off stops only the pending second):
    a bus error before it is only logged. (After it, the error table above.)"""

    def setUp(self):
        t_start = time.monotonic()
        super().setUp()
        # the start-up switch-on came after t_start: when its switch-off is
        # seen within the second, that switch-on's second never ran out
        self.strategy_off = time.monotonic() - t_start < 1.0

    def test_bus_error_in_the_first_second_is_only_logged(self):
        t0 = time.monotonic()
        self.assertEqual([DEV_CAN, 1], self.switch(1))
        self.controller("can1").error(ERR_PROT | ERR_BUSERROR, b"\0\0\0\x19")
        self.assertTrue(self.wait_log("can bus error on channel [2] code [0x19]"))
        self.sync()
        # checked where the bounds prove the error came within the first
        # second of the strategy (a busy machine proves nothing either way)
        if self.strategy_off and time.monotonic() - t0 < 0.9:
            self.assertNotIn((2, BUS_ERR), statuses(2))


class FailedBringUps(Box):
    arrays = {"can1": {"bitrate": "250000", "listen-only": "true"}, "can2": CH2}

    def test_switch_on_retried_until_up(self):
        with open(FAIL_IP, "w") as f:
            f.write("2 #2 can1 up type can\n")
        self.assertEqual([DEV_CAN, 1], self.switch(1))
        self.assertTrue(self.wait_status(2, NORMAL, timeout=30))
        fails = [l for l in self.log() if "start [can1] failed, bitrate[500000]" in l]
        self.assertEqual(2, len(fails))
        self.assertEqual(3, sum(l == up_line("can1", 500000) for l in self.new_ip()))

    def test_restart_and_listen_only_retried(self):
        self.assertEqual([DEV_CAN, 1], self.switch(1))
        self.assertTrue(self.wait_status(1, NORMAL) and self.wait_status(2, NORMAL))
        self.sync()
        with open(FAIL_IP, "w") as f:
            f.write("2 #1 can1 up type can\n2 #1 listen-only on\n")
        self.controller("can1").error(ERR_BUSOFF)
        self.assertTrue(self.wait_status(2, NORMAL, 2, timeout=30))
        self.assertTrue(self.wait_log("start [can1] failed"))
        self.controller("can0").error(ERR_CRTL, b"\0\x10")
        self.assertTrue(self.wait_status(1, LISTEN_ONLY, timeout=30))
        self.assertTrue(self.wait_log("bring up can channel [1] failed."))

    def test_switch_off_cancels_the_retry(self):
        with open(FAIL_IP, "w") as f:
            f.write("2 can1 up type can\n")
        self.switch(1)
        self.assertTrue(self.wait_log("start [can1] failed"))
        self.assertEqual([DEV_CAN, 0], self.switch(0))
        n = sum("start [can1] failed" in l for l in self.log())
        wait_for(lambda: False, timeout=2.5)
        self.assertEqual(n, sum("start [can1] failed" in l for l in self.log()))
        self.assertNotIn((2, NORMAL), statuses(2))


class WithThePowerManager(Box):
    """Power mode on at start: the real power manager asks for CAN for its
    holders (the application state and the MCU2 link) and takes the answer
    as the state reached."""

    baseline = False

    def test_holders_switch_the_channels(self):
        self.assertTrue(self.wait_status(1, NORMAL) and self.wait_status(2, NORMAL))
        self.assertEqual(bring_up_lines("can0", 250000) + bring_up_lines("can1", 500000) +
                         j1939_lines("can1", 0x4A), self.new_ip())
        # power mode off: the application state lets CAN go at once, the MCU2
        # link once MCU2 (no peer here) has been quiet for a second
        self.post(POWERMODE, on=0)
        self.assertTrue(wait_for(lambda: can_answers()[-1:] == [[DEV_CAN, 0]], timeout=30))
        self.assertEqual([1, 0], ctrl_requests())
        self.assertEqual(sorted([(1, DISABLE), (2, DISABLE)]), sorted(statuses()[2:]))
        # the answer off lets the power manager suspend (every device is off)
        self.assertTrue(self.wait_log("powermode off, enter suspend"))


class StandIn(unittest.TestCase):
    def test_ip_fails_a_given_count(self):
        with open(FAIL_IP, "w") as f:
            f.write("3 #2 vcanx\n")
        try:
            r = [os.system("ip link show vcanx >/dev/null 2>&1") >> 8 for _ in range(4)]
        finally:
            remove(FAIL_IP)
        self.assertEqual([3, 3], r[:2])
        self.assertNotEqual(3, r[2])
        self.assertNotEqual(3, r[3])


if __name__ == "__main__":
    unittest.main(verbosity=2)
