#!/usr/bin/python3
"""The platform link's transfers at their limits and against a hostile
platform, one run of the box: the largest split message (250 pieces) with no
dead-loop line, re-send requests naming pieces out of range, twice or more
than held, random re-send bodies; diagnosis scripts whose pieces come with
numbers out of range, twice, never, tiny pieces of mp.total 65,535 and whole
pieces of the largest count, a flood of scripts while one runs, and a burst
of 300 driving-record queries for 100 records each. Clear answers, nothing
lost, no crash, the pool's charge back where it was and under what the
platform can make the link hold. Then, each in a run of its own: a
diagnosis result of six pieces whose link is lost after the second piece
reaches the platform whole after the reconnect, its file deleted only then,
and so does one whose pieces a slow platform had not taken at a sleep;
split records past their count give up the oldest, and re-send requests renew
a record a few times only; script pieces repeated or out of order are placed
by their number within their message, pieces of another message of the same
count never merge, and an incomplete script ends after 15 s."""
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


class TransfersHostile(platform_support.ScriptChecks, unittest.TestCase):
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
        self.assertEqual(box.count_log("is dead for"), 0)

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
        # whole pieces of the largest count, one short: held until a new
        # script drops them
        stale = box.count_log("stale pieces dropped")
        ser = self.message(1026)
        for num in range(1, 1026):
            s = self.script(b"w" * 1007, num, 1026, seq=ser(num))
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
        left = 16.5 - (time.monotonic() - used)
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

    def test_result_sent_whole_after_a_link_loss(self):
        p, box = self.p, self.box
        # 5000 bytes: six pieces; the platform drops the link once the second
        # piece is in
        box.diagmode(1, 5000)
        seen = []

        def cut(peer_, m, plain):
            seen.append(m.num)
            if m.multi and m.num == 2 and len(seen) == 2:
                peer_.drop()
            else:
                peer_.usual(m)
        p.replies[T.ID_DIAG_UP] = cut
        conns = p.connections
        n0 = len(p.of(T.ID_DIAG_UP))
        s = self.script(b"Xrun")
        self.assertEqual(self.answered(s), 0)
        self.assertTrue(wait_for(lambda: len(self.runs()) == 1, 20))
        result = platform_support.TEST_DIR + "/diag_result_1"
        self.assertTrue(p.wait(lambda: p.connections > conns, 90), box.log()[-3000:])
        # the failed upload keeps the file for the next connection
        self.assertTrue(box.wait_log("failed, kept", 60), box.log()[-3000:])
        self.assertTrue(box.wait_active(2, 90))
        first = p.of(T.ID_DIAG_UP)[n0:]
        self.assertEqual([f.msg.num for f in first[:2]], [1, 2])
        # the whole result again, on the new link, then the file is gone
        def whole():
            frames = [f for f in p.of(T.ID_DIAG_UP)[n0:] if f.msg.multi and not f.msg.resend]
            starts = [i for i, f in enumerate(frames) if f.msg.num == 1]
            if len(starts) < 2:
                return None
            done = T.reassemble(frames[starts[-1]:])
            return done[0] if done else None
        self.assertTrue(p.wait(lambda: whole() is not None, 90), box.log()[-3000:])
        seq, total, body, frames = whole()
        self.assertEqual((total, body), (6, bytes([s >> 8, s & 0xFF, 0]) + pattern(5000)))
        self.assertTrue(wait_for(lambda: not os.path.exists(result), 20))
        del p.replies[T.ID_DIAG_UP]
        self.next_script_taken()

    def test_result_kept_until_acknowledged_across_a_sleep(self):
        p, box = self.p, self.box
        box.diagmode(0)
        s = self.script(b"Xslow")
        self.assertEqual(self.answered(s), 0)
        self.assertTrue(wait_for(lambda: len(self.runs()) == 1, 20))
        # 21 pieces into the box's socket, the platform reading none of them:
        # its window holds a few
        p.stop_reading = True
        result = platform_support.TEST_DIR + "/diag_result_slow"
        with open(result, "wb") as f:
            f.write(pattern(20000))
        n0 = len(p.of(T.ID_DIAG_UP))
        box.runner.probe.send("EVENT_PROC_DIAG_REMOTE", file_resp=result)
        self.assertTrue(box.wait_log("upload remote diagnose respose file", 30),
                        box.log()[-3000:])
        # the sleep closes the socket with what it holds, the platform reads
        # what came before
        box.powermode(0)
        self.assertTrue(box.wait_log("remote stop work and put rild dev!", 20),
                        box.log()[-3000:])
        p.stop_reading = False
        self.assertTrue(p.wait(lambda: p.conn is None, 20))
        before = [f.msg.num for f in p.of(T.ID_DIAG_UP)[n0:]]
        self.assertLess(len(before), 21)
        self.assertTrue(os.path.exists(result), (before, box.log()[-3000:]))
        # the wake: the whole result again on the new link, then the file goes
        conns = p.connections
        box.powermode(1)
        self.assertTrue(p.wait(lambda: p.connections > conns and len(p.accepted_creds) >= 2,
                               90), box.log()[-3000:])

        def whole():
            frames = [f for f in p.of(T.ID_DIAG_UP)[n0 + len(before):] if f.msg.multi]
            done = T.reassemble(frames)
            return done[-1] if done else None
        self.assertTrue(p.wait(lambda: whole() is not None, 60),
                        (before, [f.msg.num for f in p.of(T.ID_DIAG_UP)[n0:]],
                         box.log()[-3000:]))
        seq, total, body, frames = whole()
        self.assertEqual((total, body), (21, bytes([s >> 8, s & 0xFF, 0]) + pattern(20000)))
        self.assertTrue(wait_for(lambda: not os.path.exists(result), 20), box.log()[-2000:])
        self.next_script_taken()

    def test_split_records_bounded_and_renewed_a_few_times(self):
        p, box = self.p, self.box
        data = bytes((i * 7 + i // 251) & 0xFF for i in range(1983))  # two pieces

        def split():
            n0 = len(p.of(T.ID_RECORD_UP))
            box.recdata(data)
            got = self.after(T.ID_RECORD_UP, n0, 2)
            return got[0].msg.seq

        pool0 = box.pool()
        # 70 split messages at once, each asked for again (a piece it does
        # not have) as soon as it is in and every 5 s, as a hostile platform
        # would: more records than the box keeps
        n0 = len(p.of(T.ID_RECORD_UP))
        for _ in range(70):
            box.recdata(data)
        asked = {}
        end = time.monotonic() + 120
        while time.monotonic() < end:
            firsts = [f.msg.seq for f in p.of(T.ID_RECORD_UP)[n0:] if f.msg.num == 1]
            now = time.monotonic()
            for s in firsts:
                if s not in asked or now - asked[s] > 5:
                    p.request(T.ID_MULTI_REQ, T.multi_req_body(s, [99]))
                    asked[s] = now
            if len(firsts) == 70:
                break
            time.sleep(0.1)
        seqs = [f.msg.seq for f in p.of(T.ID_RECORD_UP)[n0:] if f.msg.num == 1]
        self.assertEqual(len(seqs), 70)
        self.assertTrue(box.wait_log("given up for re-sends", 20), box.log()[-2000:])
        # the oldest is given up, the newest still served
        s = p.request(T.ID_MULTI_REQ, T.multi_req_body(seqs[0], [1]))
        self.marker()
        self.assertIsNone(p.answer(s, T.ID_MULTI_REQ, timeout=0.1))
        self.assertEqual(p.ask(T.ID_MULTI_REQ, T.multi_req_body(seqs[-1], [2])), ("result", 0))
        self.assertLess(box.pool() - pool0, 2 * 1024 * 1024)
        # a record asked for every 4 s: renewed three times, then it ends
        # 15 s after the last renewal however often it is asked for
        seq = split()
        t0 = time.monotonic()
        answers = []
        while time.monotonic() - t0 < 40:
            s = p.request(T.ID_MULTI_REQ, T.multi_req_body(seq, [1]))
            self.marker()
            answers.append(p.answer(s, T.ID_MULTI_REQ, timeout=0.1))
            if answers[-1] is None:
                break
            time.sleep(4)
        self.assertEqual(answers[:4], [("result", 0)] * 4)
        self.assertIsNone(answers[-1])
        self.assertIsNone(box.k.p.poll())

    def test_script_pieces_placed_by_number(self):
        box = self.box
        box.diagmode(1, 20)
        body = {1: b"Xab", 2: b"cd", 3: b"ef", 4: b"gh"}
        # (message, number): each message its own serials, a repeat keeps its
        # serial; a message after another of the same count takes nothing of it
        rows = [([(0, 1), (0, 2), (0, 3), (0, 2), (0, 4)], 4, b"abcdefgh"),
                ([(0, 1), (0, 2), (0, 1), (0, 3)], 3, b"abcdef"),
                ([(0, 2), (0, 1), (0, 3)], 3, b"abcdef"),
                ([(0, 1), (0, 2), (1, 1), (1, 2), (1, 3)], 3, b"abcdef")]
        old = {1: b"XAAAA", 2: b"BBBB", 3: b"CCCC", 4: b"DDDD"}
        for pieces, total, want in rows:
            with self.subTest(pieces=pieces):
                k = len(self.runs())
                n0 = len(self.p.of(T.ID_DIAG_UP))
                sers = [self.message(total), self.message(total)]
                last = max(m for m, _ in pieces)
                seqs = [self.script((body if m == last else old)[n], n, total, seq=sers[m](n))
                        for m, n in pieces]
                self.assertEqual([self.answered(x) for x in seqs], [0] * len(pieces))
                self.assertTrue(wait_for(lambda: len(self.runs()) == k + 1, 20),
                                box.log()[-2000:])
                self.assertEqual(self.runs()[k], want)
                # its result acknowledged: the next script is not refused as busy
                self.after(T.ID_DIAG_UP, n0)
                self.marker()
        # an incomplete script ends after 15 s: the late piece starts nothing
        k = len(self.runs())
        t0 = time.monotonic()
        ser = self.message(3)
        self.assertEqual([self.answered(self.script(body[n], n, 3, seq=ser(n))) for n in (1, 3)],
                         [0, 0])
        self.assertTrue(box.wait_log("incomplete after", 40))
        self.assertGreaterEqual(time.monotonic() - t0, 14)
        self.assertEqual(self.answered(self.script(body[2], 2, 3, seq=ser(2))), 0)
        self.marker()
        self.assertEqual(len(self.runs()), k)
        # the platform sends the others again, with their serials
        seqs = [self.script(body[n], n, 3, seq=ser(n)) for n in (1, 3)]
        self.assertEqual([self.answered(x) for x in seqs], [0, 0])
        self.assertTrue(wait_for(lambda: len(self.runs()) == k + 1, 20))
        self.assertEqual(self.runs()[k], b"abcdef")


if __name__ == "__main__":
    unittest.main()
