#!/usr/bin/python3
"""From the platform to the vehicle: the simulated platform
(tests/peers/tsp_peer.py) enables the torque limit through setting 515 and
then limits the torque to 60 % with a vehicle-control request; the link
hands both to the executor "proc-vyk-tsc", whose frames the MCU2 link sends
on can1 to the simulated MCU2 (tests/peers/mcu2_peer.py). DEV_CAN is
switched on by the test, as the power manager would."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import platform_support  # noqa: E402
import tsp_peer  # noqa: E402
from entry_support import sys_key, wait_for  # noqa: E402
from mcu2_peer import Mcu2  # noqa: E402
from probe_support import Probe  # noqa: E402
from platform_support import CRED, active_box, peer  # noqa: E402
from tsc_support import SET_TORQUE_LIMIT, tsc1  # noqa: E402

TSC1_ID = 0x8C00004A
SET_TS1_EN = 515
DEV_CAN = 4
EMMC = ("/sys/devices/soc0/soc.0/2100000.aips-bus/2198000.usdhc/mmc_host/mmc2/mmc2:0001/"
        "poweroff_notification")

# the link with its stand-in, the executor (on channel 9, which no CAN
# controller reports, so no channel state starts a series of its own) and
# the probe that switches the CAN device on
TASK = platform_support.TASK.replace("</task>\n", """\
  <module type="vyk-tsc" name="tsc" loop="main" required="1">
    <channel>9</channel>
    <interval>1000</interval>
  </module>
  <module type="probe" name="probe" loop="can" required="1" active="1"/>
</task>
""")


class PlatformToMcu2(unittest.TestCase):
    def setUp(self):
        self.mcu2 = None
        self.box = None
        self.p = peer()
        try:
            self.box = active_box(self, self.p, before_start=self.before_start,
                                  credential=CRED, task=TASK)
            probe = Probe("probe")
            self.assertTrue(probe.ready())
            self.assertEqual(probe.post("EVENT_APP_DEV_CTRL", type=DEV_CAN, on=1), 0)
            # MCU2 woken up: the link sends from here on
            self.assertTrue(wait_for(lambda: len(self.mcu2.got(1, lambda d: d == b"\x02\x01")) >= 1,
                                     40), self.box.log()[-3000:])
        except BaseException:
            self.tearDown()
            raise

    def before_start(self):
        with open(EMMC, "w"):
            pass
        self.mcu2 = Mcu2(ack="always")

    def tearDown(self):
        if self.box:
            self.box.stop()
            self.box = None
        if self.mcu2:
            self.mcu2.close()
            self.mcu2 = None
        self.p.close()

    def tsc1_frames(self, after, n, timeout=60):
        ok = wait_for(lambda: len(self.mcu2.got(TSC1_ID)) >= after + n, timeout)
        got = self.mcu2.got(TSC1_ID)[after:]
        self.assertTrue(ok, [d.hex() for _, _, d in got])
        return got

    def test_torque_limit_from_the_platform(self):
        # setting 515 {1}: the limit frames are sent from now on
        n = len(self.mcu2.got(TSC1_ID))
        got = self.p.ask(tsp_peer.ID_SET_SPECIAL, tsp_peer.special_body([(SET_TS1_EN, b"\x01")]))
        self.assertEqual(got, ("result", 0))
        self.assertEqual([d.hex() for _, _, d in self.tsc1_frames(n, 4)[:4]],
                         [tsc1(False, 64255, 250)] * 4)
        n = len(self.mcu2.got(TSC1_ID))
        got = self.p.ask(tsp_peer.ID_CAR_CTRL, tsp_peer.car_ctrl_body(SET_TORQUE_LIMIT, 60))
        self.assertEqual(got, ("result", 0))
        frames = self.tsc1_frames(n, 4)[:4]
        self.assertEqual([d.hex() for _, _, d in frames], ["c3fffab9ffffffff"] * 4)
        stamps = [t for t, _, _ in frames]
        self.assertTrue(all(b - a >= 0.8 for a, b in zip(stamps, stamps[1:])), stamps)
        # the send enable that goes with the frames, acknowledged by MCU2
        self.assertTrue(wait_for(lambda: len(self.mcu2.got(1, lambda d: d == b"\x01\x05")) >= 1))
        self.assertTrue(wait_for(lambda: sys_key("vyk.torque_limit") == "185"),
                        sys_key("vyk.torque_limit"))
        self.assertFalse(self.box.count_log("resend mcu2 tsc en msg failed!"))


if __name__ == "__main__":
    unittest.main()
