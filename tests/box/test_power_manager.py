#!/usr/bin/python3
"""The power manager in the running kxb_test: device owners answering inside
the post (stand-in in loop "main") or queued (loop "can"), the suspend cycle
with the guest's RTC as a peer reads it, update archives, RTC and state-file
failures, and the final shutdown with its exit status, power-hold line and
"reboot" in the journal."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from power_support import (CONFIRM_4G, GPIO124, POWER_STATE, Box, echo, journal,  # noqa: E402
                           read, wait_for)

import gpio_lines  # noqa: E402
import rtc_peer  # noqa: E402

IGN_OFF = {0: 0}
IGN_ON = {0: 1}
# the stand-in owns radio, WLAN and location; the CAN channel manager answers
# for CAN and the MCU2 link reports MCU2 itself
ECHO_ALL = [echo(t) for t in (0, 1, 2)]
# every device reported on: one holder each (appsys; MCU2: the MCU2 link),
# CAN two (appsys and the MCU2 link)
ALL_ON = "dev_status = 518c63"


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


class Base(unittest.TestCase):
    def start(self, **kw):
        write(POWER_STATE, "freeze mem")
        b = Box(**kw)
        self.addCleanup(b.close)
        self.assertTrue(b.wait_recv("STARTUP"))
        return b


class Devices(Base):
    def test_owners_nested_and_queued(self):
        for owner in ("stub", "qstub"):
            with self.subTest(owner):
                b = self.start(keys=IGN_ON, init={owner: ECHO_ALL})
                self.assertTrue(b.wait_msg(ALL_ON))
                # the MCU2 link's MCU2 and CAN first, then appsys's others
                want = ["DEV_CTRL %d 1" % d for d in (3, 4, 2, 1, 0)]
                self.assertEqual(b.recv(owner, "DEV_CTRL"), want)
                self.assertEqual(b.recv(owner, "DEV_ST"),
                                 ["DEV_ST %d 1" % d for d in (3, 4, 2, 1, 0)])
                # another holder of the WLAN: counted, no command
                b.cmd("get 1 remote", "qstub")
                self.assertTrue(b.wait_msg("name = remote, count = 2"))
                b.cmd("put 1 remote", "qstub")
                self.assertTrue(b.wait_msg("module[powermanager]: wlan count = 2, name = remote"))
                b.settle()
                self.assertEqual(b.recv(owner, "DEV_CTRL"), want)
                b.close()


class Suspend(Base):
    def power_off(self, b):
        b.cmd("lark 5", "qstub")
        self.assertTrue(b.wait_recv("POWERMODE 0"))

    def test_cycle_with_the_wake_alarm(self):
        b = self.start(keys=IGN_OFF, init={"stub": ECHO_ALL},
                       sys_keys={"powermanager.period": "30"})
        self.assertTrue(b.wait_msg(ALL_ON))
        rtc_before = rtc_peer.read()[0]
        self.power_off(b)
        self.assertTrue(b.wait_recv("RESUME"))
        # between two steps: the alarm is period s after the step's RTC time, off
        rtc_now, alarm, enabled = rtc_peer.read()
        self.assertGreaterEqual(alarm, rtc_before + 30)
        self.assertLessEqual(alarm, rtc_now + 30)
        self.assertEqual(enabled, 0)
        self.assertEqual(read(POWER_STATE), "mem")
        self.assertEqual(b.count("module[powermanager]: receive device status, try suspend"), 1)
        # a step every 2 s
        t0 = time.monotonic()
        self.assertTrue(b.wait_recv("RESUME", times=3))
        self.assertGreaterEqual(time.monotonic() - t0, 3.9)
        # ignition on: power mode on ends the cycle and appsys takes the devices
        b.keys.switch(0, 1)
        self.assertTrue(b.wait_recv("POWERMODE 1", times=2))
        self.assertTrue(b.wait_msg(ALL_ON, times=2))
        n = b.recv().count("RESUME")
        time.sleep(2.5)
        b.settle()
        self.assertEqual(b.recv().count("RESUME"), n)

    def test_update_archives(self):
        # (file in /data/update/, ends the process with status 0)
        for name, exits in (("kxb.zip", True), ("update.zip", True),
                            ("update.zip.1", False), ("UPDATE.ZIP", False)):
            with self.subTest(name):
                def archive(name=name):
                    os.makedirs("/data/update", exist_ok=True)
                    for f in os.listdir("/data/update"):
                        os.unlink("/data/update/" + f)
                    write("/data/update/" + name, "PK")
                b = self.start(keys=IGN_OFF, init={"stub": ECHO_ALL}, before_start=archive)
                self.assertTrue(b.wait_msg(ALL_ON))
                self.power_off(b)
                if exits:
                    self.assertEqual(b.k.wait(), 0)
                    self.assertEqual(b.count("module[powermanager]: performing update, exit..."), 1)
                    self.assertEqual(read(POWER_STATE), "freeze mem")
                    self.assertEqual(b.recv("qstub", "RESUME"), [])
                else:
                    self.assertTrue(b.wait_recv("RESUME"))
                    self.assertEqual(b.count("performing update"), 0)
                    self.assertIsNone(b.k.p.poll())
                b.close()

    def test_rtc_held_by_a_peer_and_no_state_file(self):
        b = self.start(keys=IGN_OFF, init={"stub": ECHO_ALL})
        self.assertTrue(b.wait_msg(ALL_ON))
        with rtc_peer.hold():
            self.power_off(b)
            self.assertTrue(b.wait_recv("RESUME", times=2))
        self.assertGreaterEqual(b.count("module[powermanager]: read rtc time fail"), 2)
        self.assertGreaterEqual(b.count("module powermanager: disable rtc alarm interrupt fail"), 2)
        os.unlink(POWER_STATE)
        n = b.recv().count("RESUME")
        self.assertTrue(b.wait_msg("module[powermanager]: failed to open power state file. "
                                   "[No such file or directory]"))
        # without the state file the box does not sleep, and the cycle goes on
        self.assertTrue(b.wait_recv("RESUME", times=n + 2))
        self.assertIsNone(b.k.p.poll())


class Shutdown(Base):
    EVENTS = ("SHUTDOWN", "CONFIRM_4G_SHUTDOWN", "DEV_CTRL 4", "DEV_ST 4", "POWER ")

    # Seen by the stand-in in loop "main", in the order of the posts: the CAN
    # manager, created before it, answers a CAN request inside the post before
    # the stand-in sees the request, and a report that starts the final
    # power-off never comes back to it. Power mode off releases CAN once the
    # MCU2 link has put MCU2 to sleep (no MCU2 here: after a quiet second).
    def shutdown_events(self, b, since):
        return [l for l in b.recv("stub")[since:] if l.startswith(self.EVENTS)]

    def test_final_shutdown(self):
        # (case, system keys, stand-in set-up, status word with every device
        #  up, trigger, CAN reported by a later command, events from the
        #  trigger on, lines in order)
        off = "lark 5"
        common = ["send shutdown to mcuinteract", "shuting down", "before sleep 10s",
                  "module[powermanager]: shutdown failed, reboot."]
        cases = (
            ("delay 0 with the confirmation", {"powermanager.shutdown_delay": "0"},
             ECHO_ALL + [CONFIRM_4G], ALL_ON, [off], False,
             ["DEV_ST 4 0", "DEV_CTRL 4 0", "SHUTDOWN 0", "CONFIRM_4G_SHUTDOWN", "SHUTDOWN 1"],
             # the modem confirms inside the post, before CAN is switched on
             ["module[powermanager]: shuting down..", "send shutdown to 4G",
              "4G has been shutdown,starting shutdown MCU1&MCU2!",
              "module[powermanager]: can enable to send shutdown msg to mcu2"] + common),
            ("delay 0 without it", {"powermanager.shutdown_delay": "0"}, ECHO_ALL, ALL_ON, [off],
             False, ["DEV_ST 4 0", "DEV_CTRL 4 0", "SHUTDOWN 0", "DEV_ST 4 1", "DEV_CTRL 4 1",
                     "SHUTDOWN 1"],
             ["module[powermanager]: shuting down..",
              "4G shutdown timeout,starting shutdown MCU1&MCU2!"] + common),
            ("the lowest range", {"powermanager.voltage": "12"}, ECHO_ALL + [CONFIRM_4G], ALL_ON,
             ["voltage 5.9"] * 6, False, ["POWER 5.9 0", "SHUTDOWN 1"],
             ["power below 9V, SHUT DOWN"] + common),
            # no CAN manager, so nobody answers for CAN: CAN is off when the
            # modem confirms, and the power-off waits for CAN's later report.
            # The stand-in releases what the MCU2 link holds (it would once
            # MCU2 slept, which needs the CAN manager).
            ("CAN reported later", {"powermanager.shutdown_delay": "0"},
             ECHO_ALL + [CONFIRM_4G], "dev_status = 418c63",
             [off, "put 3 mcuinteract", "put 4 mcuinteract", "devst 3 0"], True,
             # CAN's report starts the power-off before the stand-in sees it
             ["DEV_CTRL 4 0", "SHUTDOWN 0", "CONFIRM_4G_SHUTDOWN", "DEV_CTRL 4 1", "SHUTDOWN 1"],
             ["module[powermanager]: shuting down..", "send shutdown to 4G",
              "4G has been shutdown,starting shutdown MCU1&MCU2!",
              "module[powermanager]: can enable to send shutdown msg to mcu2"] + common),
        )
        for name, keys, init, up, trigger, can_later, events, lines in cases:
            with self.subTest(name):
                gpio_lines.reset(124)
                reboots = journal().count("reboot")
                if can_later:
                    os.environ["KXB_TEST_NO_CANMANAGER"] = "1"
                try:
                    b = self.start(keys=IGN_OFF, sys_keys=keys, init={"stub": init})
                finally:
                    os.environ.pop("KXB_TEST_NO_CANMANAGER", None)
                self.assertTrue(b.wait_msg(up))
                self.assertEqual(read(GPIO124 + "value").strip(), "1")
                since = len(b.recv("stub"))
                t0 = time.monotonic()
                for c in trigger:
                    b.cmd(c, "qstub")
                if can_later:
                    self.assertTrue(b.wait_recv("CONFIRM_4G_SHUTDOWN", "qstub"),
                                    "\n".join(b.msgs()[-30:]))
                    self.assertTrue(b.wait_msg("module[powermanager]: can enable to send "
                                               "shutdown msg to mcu2"))
                    self.assertTrue(b.wait_recv("DEV_CTRL 4 1", "qstub"))
                    # the modem is off and CAN not yet on: no power-off until
                    # CAN says so
                    b.settle()
                    self.assertIsNone(b.k.p.poll())
                    self.assertEqual(b.count("send shutdown to mcuinteract"), 0)
                    self.assertEqual(read(GPIO124 + "value").strip(), "1")
                    b.cmd("devst 4 1", "qstub")
                st = b.k.wait()
                self.assertEqual(st, 244)  # exit code 500
                # the power-hold line low, then 10 s, then one "reboot"
                self.assertGreaterEqual(time.monotonic() - t0, 11 if "timeout" not in
                                        "".join(lines) else 21)
                self.assertEqual(self.shutdown_events(b, since), events)
                msgs = b.msgs()
                pos = [next((i for i, m in enumerate(msgs) if m == l), -1) for l in lines]
                self.assertNotIn(-1, pos, lines)
                self.assertEqual(pos, sorted(pos))
                self.assertEqual(read(GPIO124 + "value").strip(), "0")
                self.assertEqual(journal().count("reboot"), reboots + 1)
                if "SHUTDOWN 0" not in events:
                    self.assertEqual(b.count("send shutdown to 4G"), 0)
                b.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
