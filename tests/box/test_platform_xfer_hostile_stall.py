#!/usr/bin/python3
"""A hostile platform that stops reading for 30 s in the middle of a
diagnosis result of 400 KiB (its small window full, the box's send buffer,
at most 64 KiB here, full behind it): the loop "remote" is never held near
the watchdog's limit, nothing is rebooted, the pool's charge stays bounded,
the result arrives whole (on that link or after a reconnect) and the next
script is taken."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xfer_hostile_support as S  # noqa: E402
from xfer_hostile_support import T, wait_for  # noqa: E402



class XferHostileStall(S.Hostile, unittest.TestCase):
    # a small window, so that a platform that reads little fills the box's
    # send buffer; heartbeats far apart where the platform stalls on purpose
    SETUP = {"test_platform_stops_reading_in_the_middle_of_a_result": ({"rcvbuf": 4096},
                                                                       {"keeptime": 30})}

    def before_start(self):
        self.small_send_buffers()

    def test_platform_stops_reading_in_the_middle_of_a_result(self):
        p, box = self.p, self.box
        size = 400 * 1024
        box.diagmode(1, size)
        f0 = self.mark()
        sent = self.send_piece(b"Xstall")
        self.assertEqual(self.answer_of(sent), 0)
        self.assertTrue(p.wait(lambda: len(self.since(f0, T.ID_DIAG_UP)) >= 10, 60),
                        box.log()[-3000:])
        p.stop_reading = True
        t0 = time.monotonic()
        while time.monotonic() - t0 < 30:
            self.pool_check()
            time.sleep(2)
        p.stop_reading = False
        # the result whole, on this link or after a reconnect
        self.assertTrue(p.wait(lambda: self.result_whole(sent[0], size, f0), 240, step=0.5),
                        box.log()[-3000:])
        self.assertTrue(wait_for(lambda: not os.path.exists(S.result_file(1)), 60),
                        box.log()[-3000:])
        self.marker()
        self.single_taken(b"after the stall")
        self.loop_served()


if __name__ == "__main__":
    unittest.main()
