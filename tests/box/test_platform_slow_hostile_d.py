#!/usr/bin/python3
"""The largest diagnosis result (1 MiB) to a platform that reads 6 KiB a
second, slower than the pieces go, for 40 s and then reads again: the
pool's charge stays bounded meanwhile, the loop "remote" is never held,
every frame comes whole, the result arrives whole (on that link or sent
again after a reconnect) or is given up, and the next script is taken."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import slow_hostile_support as S  # noqa: E402
from xfer_hostile_support import T, result_file, wait_for  # noqa: E402

SIZE = 1024 * 1024


class PlatformSlowHostileD(S.SlowRows, unittest.TestCase):
    def test_largest_result_to_a_slow_reader(self):
        p, box = self.p, self.box
        box.diagmode(1, SIZE)
        f0 = self.mark()
        sent = self.send_piece(b"Xlargest")
        self.assertEqual(self.answer_of(sent), 0)
        self.assertTrue(p.wait(lambda: len(self.since(f0, T.ID_DIAG_UP)) >= 3, 60),
                        box.log()[-3000:])
        p.read_pace = 6 * 1024
        self.hold(40)
        self.normal()
        rfile = result_file(1)

        def settled():
            if self.result_whole(sent[0], SIZE, f0):
                return "whole"
            if [l for l in box.k.lines() if rfile in l and "given up" in l]:
                return "given up"
            return None
        end = time.monotonic() + 300
        while not settled() and time.monotonic() < end:
            self.pool_check()
            time.sleep(1)
        self.assertTrue(settled(), box.log()[-3000:])
        sys.stderr.write("largest result: %s, connections %d, links ended on a send %d, "
                         "pool +%d\n" % (settled(), p.connections, box.count_log("close fd"),
                                         max(self.pools) - self.pool0))
        self.assertTrue(wait_for(lambda: not os.path.exists(rfile), 60), box.log()[-3000:])
        box.diagmode(1, 20)
        self.marker()
        self.single_taken(b"after the largest")
        self.posted = {}
        self.whole_and_once()
        self.loop_served()


if __name__ == "__main__":
    unittest.main()
