#!/usr/bin/python3
"""The remote-control executor's frames at the simulated MCU2 on can1
(tests/peers/mcu2_peer.py): the generic probe "tscprobe" posts the
commands, the MCU2 link sends the executor's frames under their CAN
identifiers, and the peer decodes them. DEV_CAN is switched on by the test,
as the power manager would."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import log_lines, wait_for  # noqa: E402
from mcu2_peer import Mcu2  # noqa: E402
from probe_support import Probe  # noqa: E402
from tsc_support import (AIR_CONDITIONER_CONTROL, DOOR_CONTROL, EN_LIMIT, SET_TORQUE_LIMIT,  # noqa: E402
                         Run, door, tsc1)

TSC1_ID, DOOR_ID, SIGLIGHT_ID = 0x8C00004A, 0x94FC124A, 0x98FFC64A
DEV_CAN = 4
EMMC = ("/sys/devices/soc0/soc.0/2100000.aips-bus/2198000.usdhc/mmc_host/mmc2/mmc2:0001/"
        "poweroff_notification")
PROBE = '  <module type="probe" name="probe" loop="can" required="1" active="1"/>\n'


class AtMcu2(unittest.TestCase):
    def setUp(self):
        self.mcu2 = None
        self.r = None
        self.r = Run(interval=1000, extra=PROBE, before_start=self.before_start)
        probe = Probe("probe")
        self.assertTrue(probe.ready())
        self.assertEqual(probe.post("EVENT_APP_DEV_CTRL", type=DEV_CAN, on=1), 0)
        # MCU2 woken up: the link sends from here on
        self.assertTrue(wait_for(lambda: len(self.mcu2.got(1, lambda d: d == b"\x02\x01")) >= 1,
                                 40), self.log()[-5:])

    def before_start(self):
        with open(EMMC, "w"):
            pass
        self.mcu2 = Mcu2(ack="always")

    def tearDown(self):
        if self.r:
            self.r.close()
        if self.mcu2:
            self.mcu2.close()

    def log(self):
        return log_lines(self.r.k.pid)

    def wait_frames(self, can_id, n, after, timeout=40):
        """The data of the frames of can_id after the first `after` ones."""
        ok = wait_for(lambda: len(self.mcu2.got(can_id)) >= after + n, timeout)
        got = [d.hex() for _, _, d in self.mcu2.got(can_id)[after:]]
        self.assertTrue(ok, "0x%x: %r" % (can_id, got))
        return got

    def test_torque_limit_frames_and_enable_acknowledged(self):
        n = len(self.mcu2.got(TSC1_ID))
        self.r.ctrl(EN_LIMIT)
        self.assertEqual(self.wait_frames(TSC1_ID, 4, n)[:4], [tsc1(False, 64255, 250)] * 4)
        n = len(self.mcu2.got(TSC1_ID))
        self.r.ctrl(SET_TORQUE_LIMIT, torque=60)
        self.assertEqual(self.wait_frames(TSC1_ID, 4, n)[:4], ["c3fffab9ffffffff"] * 4)
        stamps = [t for t, _, _ in self.mcu2.got(TSC1_ID)[n:n + 4]]
        self.assertTrue(all(b - a >= 0.8 for a, b in zip(stamps, stamps[1:])), stamps)
        # every TSC1 frame carries the enable, which MCU2 acknowledges
        self.assertTrue(wait_for(lambda: len(self.mcu2.got(1, lambda d: d == b"\x01\x05")) >= 1))
        self.assertFalse([l for l in self.log() if "resend mcu2 tsc en msg failed!" in l])

    def test_door_and_signal_light_frames(self):
        n = len(self.mcu2.got(DOOR_ID))
        self.r.ctrl(DOOR_CONTROL, door_code=1)
        self.assertEqual(self.wait_frames(DOOR_ID, 4, n)[:4], [door(4)] * 3 + ["ff" * 8])
        n = len(self.mcu2.got(SIGLIGHT_ID))
        self.r.ctrl(AIR_CONDITIONER_CONTROL, 1)
        # three times, then the idle pattern
        self.assertEqual(self.wait_frames(SIGLIGHT_ID, 4, n)[:4],
                         ["00fcf7ffffffffff"] * 3 + ["00fcffffffffffff"])


if __name__ == "__main__":
    unittest.main()
