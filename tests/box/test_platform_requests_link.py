#!/usr/bin/python3
"""A link time-out set by the platform (0x8103, parameter 0x0002) is the
one the link uses from its next power-mode-on, not before."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from platform_support import sys_key, tsp_peer, wait_for  # noqa: E402
from requests_support import RequestsCase  # noqa: E402

T = tsp_peer
TIMED_OUT = "vyk link timer outtime!"
RETRIES_OUT = "vyk send maximumt!"


class LinkTimeout(RequestsCase):
    def test_link_timeout_from_the_next_power_mode_on(self):
        p, box = self.p, self.box
        self.assertEqual(p.ask(T.ID_SETTINGS, T.settings_body([(2, 1)])), ("result", 0))
        self.assertEqual(sys_key("vyk.remote.tcpuottime"), "1")

        # still the old time-out: unanswered heartbeats (1 s apart, then 2,
        # 4 and 7 s) run out their retries before any link time-out
        p.withhold.add(0x0002)
        self.assertTrue(box.wait_log(RETRIES_OUT, 60), box.log()[-3000:])
        self.assertEqual(box.count_log(TIMED_OUT), 0)
        p.withhold.clear()
        self.assertTrue(box.wait_active(2, 90), box.log()[-3000:])

        # after a power-mode cycle the second gap of 2 s outlasts the 1 s time-out
        box.powermode(0)
        self.assertTrue(wait_for(lambda: box.link_devices("EVENT_APP_DEV_PUT"), 60), box.log()[-3000:])
        box.powermode(1)
        self.assertTrue(box.wait_active(3, 90), box.log()[-3000:])
        p.withhold.add(0x0002)
        self.assertTrue(box.wait_log(TIMED_OUT, 60), box.log()[-3000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
