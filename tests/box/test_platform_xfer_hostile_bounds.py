#!/usr/bin/python3
"""What a hostile platform can make the link hold stays bounded, each in a
run of the box: 600 driving-record answers 0x0700 it never acknowledges
(their kept copies: at most 512 come again at the clock setting, the pool's
charge bounded, the link serving, none again once acknowledged), and a split
script past 1 MiB in 1026 whole plain pieces (a box without the body
cipher): never run, the pool's charge bounded, the next script taken."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import platform_support  # noqa: E402
import xfer_hostile_support as S  # noqa: E402
from xfer_hostile_support import T, wait_for  # noqa: E402

fields = platform_support.fields
HELD_MAX = S.HELD_MAX
# the kept copies the link holds at most (README)
KEPT_MAX = 512
SCRIPT_MAX = 1024 * 1024


class XferHostileBounds(S.Hostile, unittest.TestCase):
    SETUP = {"test_script_past_its_size_in_plain_pieces": ({}, {"skey": False})}

    def before_start(self):
        self.now = int(time.time())
        platform_support.plant_records(3, self.now - 3600)

    def stable(self, get, quiet=3.0):
        """get() once it has not grown for quiet seconds."""
        seen = [(time.monotonic(), len(get()))]

        def still():
            n = len(get())
            if n != seen[-1][1]:
                seen.append((time.monotonic(), n))
            return time.monotonic() - seen[-1][0] >= quiet
        wait_for(still, 120)
        return get()

    def test_unacknowledged_answers_bounded(self):
        p, box = self.p, self.box
        q = T.record_query_body(fields(self.now - 3700), fields(self.now), 3)
        f0, heads = self.unacked_answers(600, q)
        self.assertGreaterEqual(len(heads), 600)
        self.assertLess(box.pool() - self.pool0, HELD_MAX)
        self.marker()
        # the clock setting: the kept copies again, no more than the link keeps
        c0 = self.mark()
        box.proctime()
        self.marker()
        again = self.stable(lambda: [f for f in self.since(c0, T.ID_RECORD_UP) if f.msg.resend])
        self.assertTrue(again, box.log()[-3000:])
        self.assertLessEqual(len(again), KEPT_MAX)
        # each of them a copy of an answer as first sent
        first = {f.msg.seq: f.msg.body for f in self.since(f0, T.ID_RECORD_UP)
                 if not f.msg.resend}
        for f in again:
            self.assertEqual(f.msg.body, first.get(f.msg.seq), f.msg.seq)
        # acknowledged now: none comes again
        p.withhold.clear()
        for f in again:
            p.usual(f.msg)
        self.marker()
        c1 = self.mark()
        box.proctime()
        self.marker()
        self.assertEqual([f for f in self.since(c1, T.ID_RECORD_UP) if f.msg.resend], [])
        self.assertLess(box.pool() - self.pool0, HELD_MAX)
        self.loop_served()

    def test_script_past_its_size_in_plain_pieces(self):
        p, box = self.p, self.box
        box.diagmode(1, 20)
        base = self.block(2048)
        total = 1026
        f0 = self.mark()
        body = lambda n: (b"X" if n == 1 else b"") + bytes([0x41 + n % 26]) * (  # noqa: E731
            1023 - (n == 1))
        self.assertGreater(total * 1023 - 1, SCRIPT_MAX)
        for n0 in range(1, total + 1, 50):
            with p.lock:
                wire = b""
                for n in range(n0, min(n0 + 50, total + 1)):
                    m = S.H.script_piece(body(n), n, total)
                    m.seq = (base + n) & 0xFFFF
                    wire += T.jt808.pack(m, m.body)
                p.send_raw(wire)
            last = (base + min(n0 + 49, total)) & 0xFFFF
            self.assertTrue(p.wait(lambda: S.H.answers(self.since(f0), last, T.ID_DIAG), 120),
                            box.log()[-3000:])
            self.assertLess(box.pool() - self.pool0, HELD_MAX)
        results = [S.H.answers(self.since(f0), (base + n) & 0xFFFF, T.ID_DIAG)
                   for n in range(1, total + 1)]
        self.assertTrue(all(results), [n for n, r in enumerate(results, 1) if not r][:10])
        self.marker()
        # never run past its size
        self.assertEqual([len(r) for r in self.runs() if len(r) > SCRIPT_MAX], [])
        self.assertLess(box.pool() - self.pool0, HELD_MAX)
        self.assertTrue(wait_for(lambda: box.k.p.poll() is None, 1))
        self.settled(0, f0)
        self.single_taken(b"after the largest")
        self.loop_served()


if __name__ == "__main__":
    unittest.main()
