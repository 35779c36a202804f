#!/usr/bin/python3
"""The GNSS manager's cold restart in the test box: 60 s without a fix (the
receiver sends sentences without one) and the manager writes CFG-RST, which
the receiver answers with a new fix search; located once the fix comes."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gnss_support import DEV_LOCATION, Peer, Probe, start_kxb, wait_true  # noqa: E402

LINE = "module[gpsmanager]: GPS positioning timeout, cold restart."


class ColdRestart(unittest.TestCase):
    def test_sixty_seconds_without_a_fix(self):
        peer = Peer("--mode", "nofix")
        k = start_kxb()
        try:
            probe = Probe()
            self.assertTrue(probe.ready())
            self.assertEqual(probe.antenna_sound(), 0)
            self.assertEqual(probe.switch(DEV_LOCATION, 1), 0)
            self.assertTrue(k.wait_line("gpsmanager: set gps frequncy and baudrate ok.", 30))
            self.assertTrue(k.wait_line(LINE, 180), k.stderr()[-2000:])
            self.assertTrue(wait_true(lambda: peer.count("ubx CFG-RST 4 115200 ok") == 1, 30),
                            peer.journal())
            self.assertIn("cold start", peer.journal())
            self.assertEqual([s for s in probe.statuses() if s[0] == 2], [])
            peer.control("normal")
            self.assertTrue(wait_true(lambda: (2, 0) in probe.statuses(), 60))
            self.assertEqual(sum(1 for l in k.lines() if LINE in l), 1)
        finally:
            k.kill()
            peer.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
