#!/usr/bin/python3
"""The remote-control executor "proc-vyk-tsc" in the running program: the
generic probe "tscprobe" posts its inputs and records the frames and
time-outs it sends. Counts are exact, timings lower bounds only; where a
test shows that something did not happen, a later event that would have
come after it is the marker."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from tsc_support import (AIR_CONDITIONER_CONTROL, AIR_CONDITIONER_TEMP_CONTROL, CONF,  # noqa: E402
                         DOOR_CONTROL, EN_LIMIT, NETWORK_AWAKE, SET_TORQUE_LIMIT,
                         SIG_LIGHT_BLINK, Run, door, sys_key, tsc1)

UNLIMITED = tsc1(False, 64255, 250)
ZEROS = "00" * 8


class Executor(unittest.TestCase):
    def setUp(self):
        self.r = None

    def tearDown(self):
        if self.r:
            self.r.close()

    def gaps(self, events):
        return [b[0] - a[0] for a, b in zip(events, events[1:])]

    def test_torque_limit_series_keys_and_restart(self):
        self.r = r = Run()
        t0 = r.ctrl(EN_LIMIT)
        got = r.wait_seen("tsc", 4, t0)
        self.assertEqual([g[1:] for g in got], [("1", UNLIMITED)] * 4)
        self.assertTrue(all(g >= 4000 for g in self.gaps(got)), self.gaps(got))
        # 60 %: the frame of the end-to-end case, four times
        t1 = r.ctrl(SET_TORQUE_LIMIT, torque=60)
        got = r.wait_seen("tsc", 4, t1)
        self.assertEqual([g[1:] for g in got], [("1", "c3fffab9ffffffff")] * 4)
        self.assertEqual(tsc1(True, 64255, 185), "c3fffab9ffffffff")
        for key, value in (("vyk.torque_limit", "185"), ("vyk.torque_limit_en", "true"),
                           ("vyk.torque_limit_send_en", "true"),
                           ("vyk.torque_feedback_alert", "0")):
            self.assertEqual(sys_key(key), value, key)
        # the limit survives a restart: the next wake sends it
        r.close()
        self.r = r = Run(fresh=False)
        t2 = r.cmd("network %d" % NETWORK_AWAKE)
        got = r.wait_seen("tsc", 1, t2)
        self.assertEqual(got[0][1:], ("1", "c3fffab9ffffffff"))

    def test_4g_torque_value_with_the_antenna_open(self):
        self.r = r = Run(interval=1000, sys_keys={"vyk.torque_limit_send_en": "true",
                                                  "vyk.torque_limit_4g_en": "1",
                                                  "vyk.torque_limit_4g_value": "40"})
        t0 = r.cmd("network %d" % NETWORK_AWAKE)
        self.assertEqual(r.wait_seen("tsc", 4, t0)[0][1:], ("1", UNLIMITED))
        r.cmd("antenna 3")
        t1 = r.cmd("network %d" % NETWORK_AWAKE)
        self.assertEqual(r.wait_seen("tsc", 1, t1)[0][1:], ("1", tsc1(False, 64255, 165)))

    def test_door_series_and_communication_control(self):
        self.r = r = Run()
        t0 = r.ctrl(DOOR_CONTROL, door_code=2)
        got = r.wait_seen("door", 4, t0)
        self.assertEqual([g[1] for g in got], [door(5)] * 3 + ["ff" * 8])
        self.assertTrue(all(g >= 800 for g in self.gaps(got)), self.gaps(got))
        # sending disabled: a command is dropped, re-enabling starts both series
        r.cmd("commctl 1")
        self.assertTrue(r.wait_msg("vyk tsc timer stopped"))
        r.ctrl(DOOR_CONTROL, door_code=1)
        t1 = r.cmd("commctl 0")
        self.assertTrue(r.wait_msg("vyk tsc timer start"))
        got = r.wait_seen("door", 4, t1)
        # the dropped lock and the finished unlock are both gone
        self.assertEqual([g[1] for g in got], [door(0)] * 3 + ["ff" * 8])
        tsc = r.wait_seen("tsc", 4, t1)
        self.assertEqual([g[1:] for g in tsc], [("0", ZEROS)] * 4)
        self.assertGreaterEqual(tsc[0][0] - t1, 100 - 1)
        self.assertGreaterEqual(got[0][0] - t1, 120 - 1)

    def test_comfort_frames_feedback_reload_and_end_of_line(self):
        self.r = r = Run()
        t0 = r.ctrl(AIR_CONDITIONER_CONTROL, 1)
        frame = r.wait_seen("siglight", 1, t0)
        self.assertEqual(frame[0][1], "00fcf7ffffffffff")
        to = r.wait_seen("timeout", 1, t0)
        self.assertEqual(to[0][1], "0xb006")
        self.assertGreaterEqual(to[0][0] - t0, 5000 - 100)
        # feedback in time: no time-out for it, while a later command's comes
        t1 = r.ctrl(AIR_CONDITIONER_TEMP_CONTROL, 6)
        r.cmd("acinfo 0x%x" % AIR_CONDITIONER_TEMP_CONTROL)
        r.ctrl(SIG_LIGHT_BLINK)
        self.assertEqual(r.wait_seen("acctrl", 1, t1)[0][1], "a024ffffffffffff")  # 293 K x 32
        self.assertEqual(r.wait_seen("siglight", 1, t1)[0][1], "40fcffffffffffff")
        to = r.wait_seen("timeout", 1, t1)
        self.assertEqual([t[1] for t in to], ["0xb001"])
        # a new time-out from the platform's file at its update
        with open(CONF + "inspector_config.xml", "w") as f:
            f.write('<config><key name="remote_control_timeout">1</key></config>')
        r.cmd("update 1")
        self.assertTrue(r.wait_msg("config file is [/etc/conf/kxb/inspector_config.xml].", 2))
        t2 = r.ctrl(AIR_CONDITIONER_CONTROL, 0)
        to = r.wait_seen("timeout", 1, t2)
        # five ticks, the first on a tick that may already be running
        self.assertGreaterEqual(to[0][0] - t2, 4 * 200 - 100)
        self.assertTrue(r.wait_msg("timeout count is [5]"))
        # hostile fields: no crash, nothing sent for an unknown command
        t3 = r.ctrl(0xFFFF, -1, -2147483648, 2147483647, 255)
        r.ctrl(AIR_CONDITIONER_TEMP_CONTROL, 2147483647)
        self.assertEqual(len(r.wait_seen("acctrl", 1, t3)), 1)
        self.assertEqual([t[1] for t in r.wait_seen("timeout", 1, t3)], ["0xb009"])
        # by the temperature command's time-out, the unknown one has sent
        # nothing of any kind: the one frame is the temperature's
        for kind in ("tsc", "door", "siglight"):
            self.assertEqual(r.seen(kind, t3), [], kind)
        self.assertEqual(len(r.seen("acctrl", t3)), 1)
        # the end-of-line test: no comfort or TSC1 frame, the time-out still runs
        r.cmd("eol 3")
        t4 = r.ctrl(EN_LIMIT)
        r.ctrl(AIR_CONDITIONER_CONTROL, 1)
        r.ctrl(DOOR_CONTROL, door_code=1)
        self.assertEqual(r.wait_seen("timeout", 1, t4)[0][1], "0xb006")
        self.assertEqual([g[1] for g in r.wait_seen("door", 4, t4)], [door(4)] * 3 + ["ff" * 8])
        self.assertEqual(r.seen("siglight", t4), [])
        self.assertEqual(r.seen("tsc", t4), [])
        self.assertIsNone(r.k.p.poll())


if __name__ == "__main__":
    unittest.main()
