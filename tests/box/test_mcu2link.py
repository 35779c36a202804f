#!/usr/bin/python3
"""The MCU2 link in the running kxb_test against the simulated MCU2 on can1
(tests/peers/mcu2_peer.py): the wake-up at power mode on, the acknowledged
settings, the control frames and their repeaters, MCU2's reports turned
into events, a hostile MCU2, and the sleep at power mode off. Power mode
comes on at start; the power manager then switches DEV_CAN on for the
link, and the test asks once more (on while on changes nothing)."""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import KXB_TEST, TIMEOUT, Kxb, log_lines, reset_conf, wait_for  # noqa: E402
from mcu2_peer import Mcu2  # noqa: E402
from probe_support import Probe  # noqa: E402

TASK = """<task>
  <module type="probe" name="probe" loop="can" required="1" active="1"/>
  <module type="probe" name="link" loop="can" required="1" active="1"/>
</task>
"""
DEV_CTRL = "EVENT_APP_DEV_CTRL"
VOLTAGE, ANTENNA = "EVENT_APP_VOLTAGE", "EVENT_APP_4G_ANTENNA"
NM, NOT_IG = "EVENT_APP_NETWORK_MANAGEMENT", "EVENT_APP_NETWORK_NOT_IG_AWAKE_LARK"
EXTBUSOFF, COMMCTL = "EVENT_APP_EXTCAN_BUSOFF", "EVENT_PROC_CAN_COMM_CTL"
DEV_GET, DEV_PUT, DEV_ST = "EVENT_APP_DEV_GET", "EVENT_APP_DEV_PUT", "EVENT_APP_DEV_ST"
POWERMODE, AC_CTRL = "EVENT_APP_POWERMODE", "EVENT_APP_VYK_AC_CTRL"
TORQUE, DOORLOCK = "EVENT_APP_VYK_TORQUE_LIMIT", "EVENT_APP_VYK_DOORLOCK_CTL"
CAN_STATUS, SW, RESUME, MCU2_WAKE = ("EVENT_APP_CAN_STATUS", "EVENT_APP_SW", "EVENT_APP_RESUME",
                                     "EVENT_APP_MCU2_WAKE")
SHUTDOWN, REBOOT_KXB, ENABLE_SEND = ("EVENT_APP_SHUTDOWN", "EVENT_APP_REBOOT_KXB",
                                     "EVENT_APP_ENABLE_MCU2_SEND")
EOL = "EVENT_PROC_EOL"
SIGLIGHT_ID, ACCTRL_ID = 0x98FFC64A, 0x98FF4E4A
EMMC = ("/sys/devices/soc0/soc.0/2100000.aips-bus/2198000.usdhc/mmc_host/mmc2/mmc2:0001/"
        "poweroff_notification")


# The events of the channel manager and the link that "link" records, each
# as "NAME FIELD..." with the fields the test compares.
VIEW = {
    VOLTAGE: lambda r: " %.3f %.3f" % (r["power_voltage"], r["gps_rf_voltage"]),
    ANTENNA: lambda r: " %d" % r["state"], NM: lambda r: " %d" % r["state"],
    NOT_IG: lambda r: " %d" % r["state"], EXTBUSOFF: lambda r: " %d" % r["val"],
    COMMCTL: lambda r: " %d" % r["disable_tx_rx"], EOL: lambda r: " %d" % r["item"],
    DEV_GET: lambda r: " %d %s" % (r["type"], (r["name"] or b"-").decode()),
    DEV_PUT: lambda r: " %d %s" % (r["type"], (r["name"] or b"-").decode()),
    DEV_ST: lambda r: " %d %d" % (r["type"], r["on"]),
    MCU2_WAKE: lambda r: "",
}
LINK = Probe("link", record=tuple(VIEW))
PROBE = Probe("probe")


def link_events():
    return [r.name + VIEW[r.name](r) for r in LINK.records()]


def read(path):
    with open(path) as f:
        return f.read()




class Link(unittest.TestCase):
    ack = "always"

    def setUp(self):
        reset_conf(task=TASK)
        LINK.write_init()
        with open(EMMC, "w"):
            pass
        self.mcu2 = Mcu2(ack=self.ack)
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.assertTrue(self.k.wait_running())
        self.assertTrue(LINK.ready() and PROBE.ready())
        PROBE.post(DEV_CTRL, type=4, on=1)
        # the wake-up: twice, then the time twice and the model
        self.assertTrue(wait_for(lambda: len(self.mcu2.got(1, lambda d: d == b"\x02\x01")) >= 2),
                        self.log()[-5:])

    def tearDown(self):
        self.k.kill()
        self.mcu2.close()

    def log(self):
        return log_lines(self.k.pid)

    def wait_log(self, text, n=1, timeout=TIMEOUT):
        return wait_for(lambda: sum(text in l for l in self.log()) >= n, timeout)

    def wait_events(self, n, timeout=TIMEOUT):
        return wait_for(lambda: len(link_events()) >= n, timeout)


class Awake(Link):
    def test_wake_up(self):
        self.assertTrue(wait_for(lambda: len(self.mcu2.got(1, lambda d: d[1:2] == b"\x06")) >= 1))
        self.assertEqual(2, len(self.mcu2.got(2)))
        t = [f for f in self.mcu2.got(2)]
        now = int(time.time())
        for _, _, d in t:
            self.assertEqual(8, len(d))
            self.assertLessEqual(abs(int.from_bytes(d[:4], "little") - now), 30)
            self.assertEqual(b"\0\0\0\0", d[4:])
        self.assertEqual([b"\x02\x06"], [d for _, _, d in self.mcu2.got(1, lambda d: d[1] == 6)])
        self.assertTrue(wait_for(lambda: "1" in self.mcu2.heart_values()))
        ev = link_events()
        self.assertIn(DEV_GET + " 3 mcuinteract", ev)
        self.assertIn(DEV_GET + " 4 mcuinteract", ev)
        self.assertIn(DEV_ST + " 3 1", ev)
        # acknowledged: never given up (an acknowledgement later than a second
        # on a busy machine may cost one resend)
        wait_for(lambda: False, timeout=3.5)
        self.assertLessEqual(len(self.mcu2.got(2)), 3)
        self.assertFalse([l for l in self.log() if "msg failed!" in l])
        # repeaters on NORMAL: idle patterns, three times and once more
        self.assertEqual(4, len(self.mcu2.got(SIGLIGHT_ID)))
        self.assertEqual([bytes.fromhex("00fcffffffffffff")] * 4,
                         [d for _, _, d in self.mcu2.got(SIGLIGHT_ID)])
        self.assertEqual([b"\xff" * 8] * 4, [d for _, _, d in self.mcu2.got(ACCTRL_ID)])

    def test_reports_to_events(self):
        cases = [
            ((1, 0x30, 0xD4, 0x01, 0x2C, 2, 0, 0), [VOLTAGE + " 12.500 3.000", ANTENNA + " 2"]),
            ((1, 0xFF, 0xFF, 0x01, 0x2C, 2, 0, 0), []),
            ((1, 0x30, 0xD4, 0xFF, 0xFF, 2, 0, 0), []),
            ((4, 2, 0, 0, 0, 0, 0, 0), [NM + " 2"]),
            ((4, 2, 0, 0, 0, 0, 0, 0), []),           # repeated: echoed only
            ((4, 5, 0, 0, 0, 0, 0, 0), [NOT_IG + " 5"]),
            ((4, 6, 0, 0, 0, 0, 0, 0), [NM + " 6"]),
            ((4, 255, 0, 0, 0, 0, 0, 0), [NM + " 255"]),
            ((6, 0, 0, 0, 0, 0, 0, 0), [COMMCTL + " 0"]),
            ((2, 1, 0, 0, 0, 0, 0, 0), []),
            ((3, 4, 0, 0, 0, 0, 0, 0), []),
            ((9, 1, 2, 3, 4, 5, 6, 7), []),
        ]
        for data, want in cases:
            with self.subTest(data=data):
                n = len(link_events())
                echoes = len(self.mcu2.got(1, lambda d: d[1:2] == b"\x44"))
                self.mcu2.report(*data)
                # a sync point: an external bus-off report posts at once
                self.mcu2.send(7, bytes([3, 9]))
                self.assertTrue(self.wait_events(n + len(want) + 1))
                self.assertEqual(want + [EXTBUSOFF + " 9"], link_events()[n:])
                if data[0] == 4:
                    self.assertTrue(wait_for(lambda: len(self.mcu2.got(
                        1, lambda d: d[1:2] == b"\x44")) > echoes))
                    self.assertEqual(bytes([data[1], 0x44]),
                                     self.mcu2.got(1, lambda d: d[1:2] == b"\x44")[-1][2])
        self.assertTrue(any("Network State [AWAKE]" in l for l in self.log()))
        self.assertTrue(any("Network State [5]" in l for l in self.log()))
        self.assertTrue(any("error network management = 255" in l for l in self.log()))
        self.assertTrue(any("WAKESRC: CAN WAKE" in l for l in self.log()))
        # the eMMC request
        self.mcu2.report(7, 0, 0, 0, 0, 0, 0, 0)
        self.assertTrue(wait_for(lambda: read(EMMC) == "2"))
        os.unlink(EMMC)
        self.mcu2.report(7, 0, 0, 0, 0, 0, 0, 0)
        self.assertTrue(self.wait_log("open emmc file --->failed!"))

    def test_hostile_mcu2(self):
        n = len(link_events())
        self.mcu2.hostile(flood=0)
        self.mcu2.send(7, bytes([3, 9]))
        self.assertTrue(self.wait_events(n + 1))
        self.assertEqual([EXTBUSOFF + " 9"], link_events()[n:])
        # each report cut short is refused with its type and length: the
        # empty ones, voltage (6 bytes), wake source, network management, the
        # acknowledgement and the external bus-off (2 bytes each)
        want = {"type -1 with 0 bytes, needs 1": 5, "type 3 with 1 bytes, needs 2": 2,
                "type 4 with 1 bytes, needs 2": 1, "type 65 with 1 bytes, needs 2": 2}
        want.update({"type 1 with %d bytes, needs 6" % k: 1 for k in range(1, 6)})

        def ignored():
            lines = [l for l in self.log() if l.endswith(": ignored")]
            return {k: sum(1 for l in lines if ("mcu2 report %s: ignored" % k) in l) for k in want}
        self.assertTrue(wait_for(lambda: all(ignored()[k] >= n for k, n in want.items())),
                        ignored())
        self.assertEqual(want, ignored())
        # a flood, and the link still answers
        self.mcu2.hostile(flood=500)
        self.assertIsNone(self.k.p.poll())
        n = len(link_events())
        self.mcu2.send(7, bytes([3, 7]))
        self.assertTrue(wait_for(lambda: EXTBUSOFF + " 7" in link_events()[n:]))
        self.assertIsNone(self.k.p.poll())

    def test_control_frames(self):
        # the repeaters' start at NORMAL first: three idle frames and one more
        self.assertTrue(wait_for(lambda: len(self.mcu2.got(ACCTRL_ID)) >= 4))
        wait_for(lambda: False, timeout=0.3)
        self.mcu2.clear()
        LINK.post(AC_CTRL, data=bytes.fromhex("0102030405060708"))
        self.assertTrue(wait_for(lambda: len(self.mcu2.got(ACCTRL_ID)) >= 4))
        f = self.mcu2.got(ACCTRL_ID)
        self.assertEqual([bytes(range(1, 9))] * 3 + [b"\xff" * 8], [d for _, _, d in f])
        for a, b in zip(f, f[1:]):
            self.assertGreaterEqual(b[0] - a[0], 0.08)
        LINK.post(TORQUE, limit_en=1, data=bytes.fromhex("0011223344556677"))
        self.assertTrue(wait_for(lambda: self.mcu2.got(MCU2_TORQUE)))
        self.assertEqual(bytes.fromhex("0011223344556677"), self.mcu2.got(MCU2_TORQUE)[0][2])
        self.assertTrue(wait_for(lambda: self.mcu2.got(1, lambda d: d == b"\x01\x05")))
        LINK.post(DOORLOCK, data=bytes.fromhex("a1a2a3a4a5a6a7a8"))
        self.assertTrue(wait_for(lambda: self.mcu2.got(0x94FC124A)))
        wait_for(lambda: False, timeout=0.5)
        self.assertEqual(1, len(self.mcu2.got(0x94FC124A)))

    def test_sleep(self):
        self.assertTrue(wait_for(lambda: "1" in self.mcu2.heart_values()))
        LINK.post(POWERMODE, on=0)
        self.assertTrue(wait_for(lambda: len(self.mcu2.got(1, lambda d: d == b"\x01\x01")) >= 2))
        self.assertEqual("0", self.mcu2.heart_values()[-1] if wait_for(
            lambda: self.mcu2.heart_values()[-1] == "0") else None)
        # MCU2 is quiet: both devices released after a second
        self.assertTrue(wait_for(lambda: DEV_ST + " 3 0" in link_events()))
        ev = link_events()
        self.assertIn(DEV_PUT + " 4 mcuinteract", ev)
        self.assertIn(DEV_PUT + " 3 mcuinteract", ev)
        s = self.mcu2.got(1, lambda d: d == b"\x01\x01")
        self.assertEqual(2, len(s))


MCU2_TORQUE = 0x8C00004A


class Events(Link):
    def handshake(self, val):
        PROBE.post(SW, code=1, val=val)

    def test_channel_states(self):
        self.assertTrue(wait_for(lambda: len(self.mcu2.got(ACCTRL_ID)) >= 4))
        opened = lambda: sum("open socket success" in l for l in self.log())  # noqa: E731
        self.assertEqual(1, opened())
        # NORMAL again: acted on once
        PROBE.post(CAN_STATUS, channel=2, ifindex=3, status=1, j1939_sa=74)
        PROBE.post(CAN_STATUS, channel=1, ifindex=2, status=1, j1939_sa=0)   # another channel: ignored
        n = len(link_events())
        self.mcu2.send(7, bytes([3, 1]))
        self.assertTrue(self.wait_events(n + 1))
        self.assertEqual(1, opened())
        # BUSOFF closes the socket: reports are not heard
        PROBE.post(CAN_STATUS, channel=2, ifindex=3, status=3, j1939_sa=74)
        self.assertTrue(self.wait_log("close socket ##"))
        self.mcu2.send(7, bytes([3, 2]))
        # NORMAL reopens it and restarts the repeaters
        self.mcu2.clear()
        PROBE.post(CAN_STATUS, channel=2, ifindex=3, status=1, j1939_sa=74)
        self.assertTrue(wait_for(lambda: opened() == 2))
        self.assertTrue(wait_for(lambda: len(self.mcu2.got(ACCTRL_ID)) >= 4))
        n = len(link_events())
        self.mcu2.send(7, bytes([3, 3]))
        self.assertTrue(self.wait_events(n + 1))
        self.assertNotIn(EXTBUSOFF + " 2", link_events())
        self.assertEqual(EXTBUSOFF + " 3", link_events()[-1])
        # a command while the socket is closed is lost, and the send logged
        PROBE.post(CAN_STATUS, channel=2, ifindex=3, status=4, j1939_sa=74)
        self.assertTrue(self.wait_log("close socket ##", 2))
        LINK.post(DOORLOCK, data=bytes.fromhex("a1a2a3a4a5a6a7a8"))
        self.assertTrue(self.wait_log("frame 0x94fc124a to mcu2 lost"))
        # LISTEN_ONLY opens the socket but stops the repeaters
        self.mcu2.clear()
        # one write: both reach loop "main" in one go, the stop before the
        # repeater's first 20 ms are up
        LINK.write(LINK.post_line(AC_CTRL, data=bytes.fromhex("0102030405060708")),
                   LINK.post_line(CAN_STATUS, channel=2, ifindex=3, status=2, j1939_sa=0x4a))
        self.assertTrue(wait_for(lambda: opened() == 3))
        wait_for(lambda: False, timeout=0.8)
        self.assertEqual([], self.mcu2.got(ACCTRL_ID))

    def test_shutdown_reboot_enable_send(self):
        self.assertTrue(wait_for(lambda: "1" in self.mcu2.heart_values()))
        PROBE.post(SHUTDOWN, dev=1)
        self.assertTrue(wait_for(lambda: len(self.mcu2.got(1, lambda d: d == b"\x03\x01")) >= 2))
        f = self.mcu2.got(1, lambda d: d == b"\x03\x01")
        self.assertGreaterEqual(f[1][0] - f[0][0], 0.005)
        self.assertTrue(wait_for(lambda: read(EMMC) == "2"))
        self.assertEqual("1", self.mcu2.heart_values()[-1])
        PROBE.post(REBOOT_KXB)
        self.assertTrue(self.wait_log("receive sys problem stop mcu2 heart timer"))
        PROBE.post(ENABLE_SEND)
        self.assertTrue(wait_for(lambda: self.mcu2.got(1, lambda d: d == b"\x04\x01")))
        self.mcu2.report(4, 2)
        self.assertTrue(self.wait_log("Network State [AWAKE]"))
        PROBE.post(ENABLE_SEND)
        PROBE.post(SHUTDOWN, dev=0)   # the modem's: not the link's
        n = len(link_events())
        self.mcu2.send(7, bytes([3, 1]))
        self.assertTrue(self.wait_events(n + 1))
        self.assertEqual(1, len(self.mcu2.got(1, lambda d: d == b"\x04\x01")))
        self.assertEqual(2, len(self.mcu2.got(1, lambda d: d == b"\x03\x01")))

    def test_sleep_watch_held_while_mcu2_toggles(self):
        LINK.post(POWERMODE, on=0)
        self.assertTrue(wait_for(lambda: len(self.mcu2.got(1, lambda d: d == b"\x01\x01")) >= 2))
        self.mcu2.report(4, 1)   # NETWORK_SLEEP
        self.assertTrue(self.wait_log("Network State [SLEEP]"))
        end = time.monotonic() + 3.5
        while time.monotonic() < end:
            self.handshake(1)
            time.sleep(0.2)
        sleeps = self.mcu2.got(1, lambda d: d == b"\x01\x01")
        self.assertGreaterEqual(len(sleeps), 4)
        self.assertNotIn(DEV_ST + " 3 0", link_events())
        # quiet: released
        self.assertTrue(wait_for(lambda: DEV_ST + " 3 0" in link_events()))

    def test_sleep_watch_other_state_and_power_on(self):
        LINK.post(POWERMODE, on=0)
        self.assertTrue(wait_for(lambda: len(self.mcu2.got(1, lambda d: d == b"\x01\x01")) >= 2))
        self.handshake(1)
        self.assertTrue(self.wait_log("Unexpected state, cannot enter sleep mode"))
        wait_for(lambda: False, timeout=1.5)
        self.assertNotIn(DEV_ST + " 3 0", link_events())
        # power mode back on during a watch: MCU2 stays held and awake
        LINK.post(POWERMODE, on=1)
        self.assertTrue(wait_for(lambda: len(self.mcu2.got(1, lambda d: d == b"\x02\x01")) >= 4))
        LINK.post(POWERMODE, on=0)
        self.assertTrue(wait_for(lambda: len(self.mcu2.got(1, lambda d: d == b"\x01\x01")) >= 4))
        LINK.post(POWERMODE, on=1)
        wait_for(lambda: False, timeout=2)
        self.assertNotIn(DEV_ST + " 3 0", link_events())
        self.assertEqual(1, sum("Unexpected state" in l for l in self.log()))

    def test_wake_source_during_end_of_line_test(self):
        self.mcu2.report(3, 6)
        self.assertTrue(self.wait_log("WAKESRC: 4G WAKE"))
        self.assertFalse([e for e in link_events() if e.startswith(EOL + " 5")])
        LINK.post(EOL, item=3)   # TEST_START
        self.assertTrue(wait_for(lambda: EOL + " 3" in link_events()))
        for src, posts in ((1, True), (6, True), (3, False), (4, False), (9, False)):
            n = len(link_events())
            self.mcu2.report(3, src)
            self.mcu2.send(7, bytes([3, src]))
            self.assertTrue(wait_for(lambda: EXTBUSOFF + " %d" % src in link_events()[n:]))
            self.assertEqual(posts, EOL + " 5" in link_events()[n:], src)
        self.assertTrue(self.wait_log("error wake src = 9"))

    def test_resume(self):
        LINK.post(POWERMODE, on=0)
        self.assertTrue(wait_for(lambda: DEV_ST + " 3 0" in link_events(), timeout=30))
        # handshake seen while off: MCU2_WAKE at once on resume
        self.handshake(1)
        LINK.post(RESUME)
        self.assertTrue(wait_for(lambda: MCU2_WAKE in link_events()))
        # otherwise at the first handshake-on after the resume (the power
        # manager, with every device released, suspends and resumes too)
        LINK.post(RESUME)
        n = link_events().count(MCU2_WAKE)
        # CAN is off by now: the sync point is the log line of a command
        # posted after the handshake from the same loop
        sent = sum("enable mcu2 send" in l for l in self.log())
        PROBE.write(PROBE.post_line(SW, code=1, val=0), PROBE.post_line(ENABLE_SEND))
        self.assertTrue(self.wait_log("enable mcu2 send", sent + 1))
        self.assertEqual(n, link_events().count(MCU2_WAKE))
        self.handshake(1)
        self.assertTrue(wait_for(lambda: link_events().count(MCU2_WAKE) == n + 1))



class NeverAcknowledged(Link):
    ack = "never"

    def test_three_sends_then_given_up(self):
        self.assertTrue(self.wait_log("resend mcu2 time sync msg failed!", timeout=30))
        self.assertTrue(self.wait_log("resend mcu2 car model msg failed!", timeout=30))
        t = self.mcu2.got(2)
        self.assertEqual(4, len(t))          # two at wake-up, two resends
        self.assertGreaterEqual(t[2][0] - t[1][0], 0.9)
        self.assertGreaterEqual(t[3][0] - t[2][0], 0.9)
        self.assertEqual(3, len(self.mcu2.got(1, lambda d: d[1] == 6)))


class ModelRefused(Link):
    ack = "model_fail"

    def test_model_kept_pending(self):
        self.assertTrue(self.wait_log("resend mcu2 car model msg failed!", timeout=30))
        self.assertEqual(3, len(self.mcu2.got(1, lambda d: d[1] == 6)))
        self.assertTrue(any("MCU2 write car model num failed!!!" in l for l in self.log()))
        self.assertFalse([l for l in self.log() if "time sync msg failed!" in l])


if __name__ == "__main__":
    unittest.main(verbosity=2)
