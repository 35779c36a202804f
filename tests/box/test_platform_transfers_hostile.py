#!/usr/bin/python3
"""The platform link's transfers at their limits and against a hostile
platform, one run of the box: the largest split message (250 pieces) with no
dead-loop line, re-send requests naming pieces out of range, twice or more
than held, random re-send bodies; diagnosis scripts whose pieces come with
numbers out of range, twice, never, tiny pieces of mp.total 65,535 and whole
pieces of the largest count, a flood of scripts while one runs, and a burst
of 300 driving-record queries for 100 records each. Clear answers, nothing
lost, no crash, the pool's charge back where it was and under what the
platform can make the link hold. The runs of a box of their own, each, are
in test_platform_transfers_hostile_b.py (a guest of its own beside this
one)."""
import os
import random
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import platform_support  # noqa: E402
from platform_support import CRED, active_box, peer, tsp_peer, wait_for  # noqa: E402

T = tsp_peer
# the diagnosis runner's stand-in answers from its own probe; the record
# store answers driving-record queries
TASK = platform_support.RECORD_TASK
fields = platform_support.fields
# all the platform can make the link hold of the pool at once
HELD_MAX = 6 * 1024 * 1024
pattern, plant_records = platform_support.pattern, platform_support.plant_records


class TransfersHostileRun(platform_support.ScriptChecks):
    """A box with its link active against the platform self.p, the
    diagnosis runner's stand-in and the record store beside it."""
    # a slow platform: a small receive window that fills once it stops
    # reading; heartbeats far apart, so that the link fails on nothing else
    SLOW = {"test_result_kept_until_acknowledged_across_a_sleep": ({"rcvbuf": 4096},
                                                                   {"keeptime": 30})}

    def setUp(self):
        peer_kw, box_kw = self.SLOW.get(self._testMethodName, ({}, {}))
        self.p = peer(**peer_kw)
        self.box = active_box(self, self.p, credential=CRED, task=TASK, **box_kw)

    def tearDown(self):
        self.box.stop()
        self.p.close()

    def pool(self):
        return self.box.pool()

    def result_of(self, s, n0):
        got = self.after(T.ID_DIAG_UP, n0)
        # the platform's acknowledgement in too: the next script is not busy
        self.marker()
        body = got[0].msg.body
        self.assertEqual(struct.unpack(">H", body[:2])[0], s)
        return body[2], body[3:]


class TransfersHostile(TransfersHostileRun, unittest.TestCase):
    def test_limits_and_hostile_platform(self):
        p, box = self.p, self.box

        # ---- the largest split message: 250 pieces of 992 bytes
        data = bytes((i * 7 + i // 251) & 0xFF for i in range(250 * 992 - 1))
        n0 = len(p.of(T.ID_RECORD_UP))
        box.recdata(data)
        got = self.after(T.ID_RECORD_UP, n0, 250, timeout=180)
        msgs = T.reassemble(got)
        self.assertEqual(len(msgs), 1)
        seq, total, body, frames = msgs[0]
        self.assertEqual((total, body), (250, data[:2] + b"\x10" + data[2:]))
        self.assertGreaterEqual(frames[-1].time - frames[0].time, 0.1 * 249 * 0.99)
        self.marker()
        platform_support.assert_loops_served(self, box.k.lines())

        # ---- re-send requests: numbers out of range or twice; more than held
        n0 = len(p.of(T.ID_RECORD_UP))
        self.assertEqual(p.ask(T.ID_MULTI_REQ, T.multi_req_body(seq, [0, 251, 65535, 250, 250,
                                                                     125])), ("result", 0))
        again = self.after(T.ID_RECORD_UP, n0, 3)
        self.marker()
        again = p.of(T.ID_RECORD_UP)[n0:]
        self.assertEqual([(f.msg.num, f.msg.resend, f.wire) for f in again],
                         [(n, 0, frames[n - 1].wire) for n in (250, 250, 125)])
        self.assertTrue(box.wait_log("multi req for piece 251 of serial %d: not held" % seq, 20))
        rnd = random.Random(33)
        bad = [T.multi_req_body(seq, list(range(1, 252)))]
        bad += [bytes(rnd.randrange(256) for _ in range(rnd.randrange(0, 80)))
                for _ in range(60)]
        n0 = len(p.of(T.ID_RECORD_UP))
        seqs = [p.request(T.ID_MULTI_REQ, b) for b in bad]
        self.marker()
        self.assertEqual(len(p.of(T.ID_RECORD_UP)), n0)
        self.assertIsNone(p.answer(seqs[0], T.ID_MULTI_REQ, timeout=0.1))
        used = time.monotonic()

        # ---- scripts, twice: the second round adds nothing to the pool
        self.script_round()
        pool1 = self.pool()
        self.script_round()
        self.assertLess(self.pool() - pool1, 256 * 1024)
        # ---- script pieces at the count bound, once
        box.diagmode(1, 20)
        k = len(self.runs())
        # tiny pieces of mp.total 65,535, a total no script within the bound
        # has: each refused (2), none held, the pool's charge unmoved
        pool0 = self.pool()
        ser = self.message(65535, 10000)
        seqs = [self.script(b"s" * 16, num, 65535, seq=ser(num)) for num in range(1, 10001)]
        results = {self.answered(x) for x in seqs[-1:] + seqs[::1000]}
        self.assertLess(self.pool() - pool0, 512 * 1024)
        self.assertEqual(results, {2})
        # pieces of the largest count, one short, as large as the byte bound
        # lets them be: each held in a whole piece's buffer until a new
        # script drops them
        stale = box.count_log("stale pieces dropped")
        ser = self.message(1190)
        for num in range(1, 1190):
            s = self.script(b"w" * 881, num, 1190, seq=ser(num))
        self.assertEqual(self.answered(s), 0)
        self.assertLess(self.pool() - pool0, HELD_MAX)
        n0 = len(p.of(T.ID_DIAG_UP))
        s = self.script(b"Xlast")
        self.assertEqual(self.answered(s), 0)
        self.assertEqual(self.result_of(s, n0), (0, pattern(20)))
        self.assertTrue(wait_for(lambda: box.count_log("stale pieces dropped") > stale, 20))
        self.assertTrue(wait_for(lambda: len(self.runs()) == k + 1, 20))
        self.assertEqual(self.runs()[k], b"last")

        # a flood while one runs: the first taken, every other one busy
        box.diagmode(0)
        k = len(self.runs())
        seqs = [self.script(b"Xflood %d" % i) for i in range(200)]
        res = [self.answered(x) for x in seqs]
        self.assertEqual((res[0], set(res[1:])), (0, {1}))
        self.assertTrue(wait_for(lambda: len(self.runs()) == k + 1, 20))
        self.assertEqual(self.runs()[k], b"flood 0")

        # ---- a burst of driving-record queries for 100 records each: a few
        # answered at a time, the others refused (1); the pool's charge under
        # what the platform can make the link hold, the link still serving
        now = int(time.time())
        plant_records(100, now - 7200)
        q = T.record_query_body(fields(now - 7300), fields(now), 100)
        f0 = len(p.frames)
        # all in one write, as a flood comes
        seqs = p.send_many([T.jt808.Msg(id=T.ID_RECORD_QUERY, body=q) for _ in range(300)])

        def outcomes():
            refused = set()
            for f in p.frames[f0:]:
                if f.id == T.ID_RESP and len(f.msg.body) == 5:
                    s_, mid, r = T.decode_usual(f.msg.body)
                    if mid == T.ID_RECORD_QUERY and r == 1:
                        refused.add(s_)
            done = T.reassemble([f for f in p.frames[f0:] if f.id == T.ID_RECORD_UP])
            return refused, {T.decode_record_upload(b)[0] for _, _, b, _ in done}
        # each answer 24,102 bytes: 25 pieces, 2.5 s
        self.assertTrue(p.wait(lambda: len(set().union(*outcomes()) & set(seqs)) == 300, 240,
                               step=1), box.log()[-2000:])
        refused, answered = outcomes()
        self.assertEqual(refused & answered, set())
        self.assertGreaterEqual(len(refused), 300 - 40)
        self.assertLess(self.pool() - pool1, HELD_MAX)
        self.assertEqual(p.ask(T.ID_RECORD_SET, bytes(14)), ("result", 0))
        self.assertIsNone(box.k.p.poll())

        # ---- the split message forgotten 15 s after its last use
        pool2 = self.pool()
        # (its timer may run late on a loaded machine)
        left = 15 + 5 - (time.monotonic() - used)
        if left > 0:
            time.sleep(left)
        s = p.request(T.ID_MULTI_REQ, T.multi_req_body(seq, [1]))
        self.marker()
        self.assertIsNone(p.answer(s, T.ID_MULTI_REQ, timeout=0.1))
        self.assertLess(self.pool() - pool2, 256 * 1024)
        self.assertLess(self.pool() - pool1, HELD_MAX)
        self.assertIsNone(box.k.p.poll())

    def script_round(self):
        p, box = self.p, self.box
        k = len(self.runs())
        # a piece that never comes; a new script drops the rest
        box.diagmode(1, 20)
        n0 = len(p.of(T.ID_DIAG_UP))
        self.assertEqual([self.answered(self.script(b"Xab", 1, 3)),
                          self.answered(self.script(b"ef", 3, 3))], [0, 0])
        self.marker()
        self.assertEqual(len(self.runs()), k)
        stale = box.count_log("stale pieces dropped")
        s = self.script(b"Xnew")
        self.assertEqual(self.answered(s), 0)
        self.assertEqual(self.result_of(s, n0), (0, pattern(20)))
        self.assertTrue(wait_for(lambda: box.count_log("stale pieces dropped") > stale, 20))
        self.assertEqual(self.runs()[k:], [b"new"])
        # numbers out of range refused (2), the same piece twice taken once
        n0 = len(p.of(T.ID_DIAG_UP))
        again = box.count_log("remote_diag piece 2 of 3 again, ignored")
        rows = [(b"Xab", 1, 3, 0), (b"zz", 0, 3, 2), (b"zz", 4, 3, 2), (b"cd", 2, 3, 0),
                (b"cd", 2, 3, 0), (b"zz", 1, 0, 2), (b"ef", 3, 3, 0)]
        ser = self.message(3)
        # the refused ones with serials of their own, which their answers name
        seqs = [self.script(b, num, total, seq=ser(num) if 0 < num <= total else None)
                for b, num, total, _ in rows]
        self.assertEqual([self.answered(x) for x in seqs], [r[3] for r in rows])
        self.assertEqual(self.result_of(seqs[-1], n0), (0, pattern(20)))
        self.assertTrue(wait_for(lambda: len(self.runs()) == k + 2, 20))
        self.assertEqual(self.runs()[k + 1], b"abcdef")
        self.assertEqual(box.count_log("remote_diag piece 2 of 3 again, ignored"), again + 1)
        self.assertGreater(box.count_log("out of range, refused"), 0)
        self.assertEqual(len(self.runs()), k + 2)


if __name__ == "__main__":
    unittest.main()
