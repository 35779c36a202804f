#!/usr/bin/python3
"""The MCU2 link's sleep leg with the real power modules: power mode, the
switches on the box's "gpio-keys" device (ignition, MCU2's handshake line),
the application state, the power manager and the CAN channel manager, against
the simulated MCU2 on can1 (tests/peers/mcu2_peer.py), which drives the
handshake line of that device."""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import KXB_TEST, Kxb, log_lines, reset_conf, wait_for  # noqa: E402
from gpio_keys import GpioKeys  # noqa: E402
from mcu2_peer import Mcu2  # noqa: E402
from probe_support import Probe  # noqa: E402

# the real power-mode and switch modules only, without the start-up stand-in
os.environ["KXB_TEST_NO_EVPOWER"] = "1"

TASK = """<task>
  <module type="probe" name="probe" loop="can" required="1" active="1"/>
  <module type="probe" name="link" loop="can" required="1" active="1"/>
</task>
"""
POWERMODE, DEV_CTRL, DEV_ST, CAN_STATUS = ("EVENT_APP_POWERMODE", "EVENT_APP_DEV_CTRL",
                                           "EVENT_APP_DEV_ST", "EVENT_APP_CAN_STATUS")
DEV_PUT, MCU2_WAKE, SW = "EVENT_APP_DEV_PUT", "EVENT_APP_MCU2_WAKE", "EVENT_APP_SW"
DEV_MCU2, DEV_CAN = 3, 4
DISABLE = 4
POWER_STATE = "/sys/power/state"
WAKE, SLEEP = b"\x02\x01", b"\x01\x01"


PROBE = Probe("probe", record=(POWERMODE, DEV_CTRL, DEV_ST, CAN_STATUS, SW))
LINK = Probe("link", record=(DEV_ST, DEV_PUT, MCU2_WAKE))


def link_lines():
    """What "link" recorded: "NAME TYPE ON", "NAME TYPE HOLDER", "NAME"."""
    def line(r):
        if r.name == DEV_ST:
            return "%s %d %d" % (r.name, r["type"], r["on"])
        if r.name == DEV_PUT:
            return "%s %d %s" % (r.name, r["type"], (r["name"] or b"-").decode())
        return r.name
    return [line(r) for r in LINK.records()]


def probe(ident):
    """The fields of every record of ident that the probe received."""
    return [r.values() for r in PROBE.records(ident)]


class SleepLeg(unittest.TestCase):
    def start(self, sys_keys=None):
        reset_conf(task=TASK, sys_keys=sys_keys)
        PROBE.write_init()
        LINK.write_init()
        with open(POWER_STATE, "w") as f:
            f.write("freeze mem")
        # ignition on, the handshake line low; MCU2 raises it when woken
        self.keys = GpioKeys({0: 1})
        self.mcu2 = Mcu2(keys=self.keys)
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.assertTrue(self.k.wait_running())

    def stop(self):
        self.k.kill()
        self.mcu2.close()
        self.keys.remove()

    def log(self):
        return log_lines(self.k.pid)

    def wait_log(self, text, n=1, timeout=30):
        return wait_for(lambda: sum(text in l for l in self.log()) >= n, timeout)

    def frames(self, data):
        return self.mcu2.got(1, lambda d: d == data)

    def test_sleep_suspend_and_wake(self):
        # (case, system keys, MCU2's network state before the ignition goes
        #  off, after it, whether MCU2's wake after the resume brings power
        #  mode back on)
        cases = (
            # state 5 with the ignition off ends power mode at the countdown's
            # first tick; MCU2's wake then finds no sleeping network
            ("ignition off, then state 5", None, None, 5, False),
            # the network asleep: power mode ends when the countdown (no
            # minutes here) runs out, and MCU2's wake brings it back
            ("network asleep, then ignition off", {"powermode.wait_minutes": "0"}, 1, None,
             True),
        )
        for name, keys, before, after, wakes in cases:
            with self.subTest(name):
                self.start(keys)
                try:
                    self.run_leg(before, after, wakes)
                finally:
                    self.stop()

    def run_leg(self, before, after, wakes):
        # power mode on at start: the link takes MCU2 and CAN from the power
        # manager, the CAN manager brings channel 2 up, MCU2 is woken
        self.assertTrue(wait_for(lambda: len(self.frames(WAKE)) >= 2, 60), self.log()[-5:])
        self.assertTrue(wait_for(lambda: "1" in self.mcu2.heart_values()))
        self.assertTrue(wait_for(lambda: self.mcu2.hs.level == 1))
        self.assertTrue(wait_for(lambda: [DEV_CAN, 1] in probe(DEV_ST)))
        self.assertIn([DEV_MCU2, 1], probe(DEV_CTRL))
        self.assertIn([DEV_CAN, 1], probe(DEV_CTRL))

        # MCU2 keeps its line as it is from here on
        self.mcu2.quiet = True
        if before is not None:
            self.mcu2.report(4, before)
            self.assertTrue(self.wait_log("Network State [SLEEP]"))
        self.keys.switch(0, 0)
        self.assertTrue(wait_for(lambda: [0, 0] in probe(SW)))
        if after is not None:
            self.mcu2.report(4, after)
        self.assertTrue(wait_for(lambda: [0] in probe(POWERMODE)), self.log()[-5:])
        # sleep twice, the heartbeat low
        self.assertTrue(wait_for(lambda: len(self.frames(SLEEP)) >= 2))
        self.assertTrue(wait_for(lambda: self.mcu2.heart_values()[-1] == "0"))
        last_sleep = self.frames(SLEEP)[-1][0]
        # a quiet second: both devices released, then the power manager
        # switches CAN off (appsys let it go at power mode off)
        self.assertTrue(wait_for(lambda: DEV_ST + " 3 0" in link_lines()))
        self.assertGreaterEqual(time.time() - last_sleep, 0.9)
        self.assertIn(DEV_PUT + " 4 mcuinteract", link_lines())
        self.assertIn(DEV_PUT + " 3 mcuinteract", link_lines())
        self.assertTrue(wait_for(lambda: [DEV_CAN, 0] in probe(DEV_CTRL)))
        self.assertTrue(wait_for(lambda: [DEV_CAN, 0] in probe(DEV_ST)))
        self.assertTrue(wait_for(lambda: (2, DISABLE) in [(r[0], r[2])
                                                          for r in probe(CAN_STATUS)]))
        self.assertEqual(2, len(self.frames(SLEEP)))
        # every device off: the suspend step, and the resume after it
        self.assertTrue(self.wait_log("powermode off, enter suspend"))
        self.assertTrue(wait_for(lambda: open(POWER_STATE).read() == "mem"))
        self.assertTrue(self.wait_log("in resume"))

        # after a resume MCU2_WAKE comes at MCU2's handshake-on
        self.assertNotIn(MCU2_WAKE, link_lines())
        self.keys.switch(1, 0)
        self.keys.switch(1, 1)
        self.assertTrue(wait_for(lambda: MCU2_WAKE in link_lines()))
        if not wakes:
            self.assertTrue(self.wait_log("recv mcu2 wake, current NM [%d]" % after))
            self.assertEqual([0], probe(POWERMODE)[-1])
            return
        # power mode on again: MCU2 woken, CAN back on
        self.assertTrue(wait_for(lambda: probe(POWERMODE)[-1:] == [[1]]))
        self.assertTrue(wait_for(lambda: len(self.frames(WAKE)) >= 4))
        self.assertTrue(wait_for(lambda: probe(DEV_CTRL).count([DEV_CAN, 1]) >= 2))
        self.assertTrue(wait_for(lambda: probe(DEV_ST).count([DEV_CAN, 1]) >= 2))


if __name__ == "__main__":
    unittest.main(verbosity=2)
