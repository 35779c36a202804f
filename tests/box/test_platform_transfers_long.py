#!/usr/bin/python3
"""The longest transfer the platform can ask for, through the simulated
platform: a diagnosis result of the largest size (1 MiB, 1058 pieces, more
than 105 s at 100 ms a piece) goes whole while the link beats its heart and
answers the platform between the pieces; the loop "remote" is never held: the
longest gap the loop watchdog reports for it stays far under its limit, and
nothing is rebooted."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import platform_support  # noqa: E402
from platform_support import (CRED, active_box, assert_loops_served, peer, tsp_peer,  # noqa: E402
                              wait_for)

T = tsp_peer
SIZE = 1024 * 1024
PIECES = (SIZE + 3 + 991) // 992


pattern = platform_support.pattern


class TransfersLong(platform_support.PlatformChecks, unittest.TestCase):
    def setUp(self):
        self.p = peer()
        self.box = active_box(self, self.p, credential=CRED, task=platform_support.RECORD_TASK)

    def tearDown(self):
        self.box.stop()
        self.p.close()

    def script(self, body):
        m = T.jt808.Msg(id=T.ID_DIAG, body=body)
        with self.p.lock:
            self.p.send(m)
            return self.p.seq

    def test_largest_result_while_the_link_serves(self):
        p, box = self.p, self.box
        box.diagmode(1, SIZE)
        n0 = len(p.of(T.ID_DIAG_UP))
        s = self.script(b"Xlargest")
        a = p.answer(s, T.ID_DIAG, timeout=60)
        self.assertEqual(a, ("result", 0), box.log()[-2000:])
        self.after(T.ID_DIAG_UP, n0, 1)
        # asked while the pieces go: answered before the last one
        beats0 = len(p.of(T.ID_KEEP))
        self.assertIsNotNone(p.ask(T.ID_GET_ATTR, b"", timeout=60))
        served = len(p.of(T.ID_DIAG_UP)) - n0
        self.assertLess(served, PIECES)
        got = self.after(T.ID_DIAG_UP, n0, PIECES, timeout=400)
        msgs = T.reassemble(got)
        self.assertEqual(len(msgs), 1)
        seq, total, body, frames = msgs[0]
        self.assertEqual((total, body), (PIECES, struct.pack(">HB", s, 0) + pattern(SIZE)))
        self.assertGreaterEqual(frames[-1].time - frames[0].time, 0.1 * (PIECES - 1) * 0.99)
        # heartbeats went between the pieces
        beats = [f for f in p.of(T.ID_KEEP)[beats0:] if f.time < frames[-1].time]
        self.assertGreater(len(beats), 0)
        # every piece acknowledged: the result is done, the next script taken
        self.assertTrue(wait_for(
            lambda: not os.path.exists(platform_support.TEST_DIR + "/diag_result_1"), 30),
            box.log()[-2000:])
        box.diagmode(1, 20)
        n1 = len(p.of(T.ID_DIAG_UP))
        s = self.script(b"Xnext")
        self.assertEqual(p.answer(s, T.ID_DIAG, timeout=60), ("result", 0))
        self.assertEqual(self.after(T.ID_DIAG_UP, n1)[0].msg.body,
                         struct.pack(">HB", s, 0) + pattern(20))
        # the loop was never held near the watchdog's limit, nothing rebooted
        assert_loops_served(self, self.box.k.lines(), "remote", iterations=True)


if __name__ == "__main__":
    unittest.main()
