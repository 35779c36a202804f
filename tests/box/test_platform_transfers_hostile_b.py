#!/usr/bin/python3
"""More of the platform link's transfers against a hostile platform
(test_platform_transfers_hostile.py), each in a run of its own: a
diagnosis result of six pieces whose link is lost after the second piece
reaches the platform whole after the reconnect, its file deleted only then,
and so does one whose pieces a slow platform had not taken at a sleep;
split records past their count give up the oldest, and re-send requests renew
a record a few times only; script pieces repeated or out of order are placed
by their number within their message, pieces of another message of the same
count never merge, and an incomplete script ends after 15 s."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import platform_support  # noqa: E402
from platform_support import tsp_peer, wait_for  # noqa: E402
from test_platform_transfers_hostile import TransfersHostileRun, pattern  # noqa: E402

T = tsp_peer


class TransfersHostileRuns(TransfersHostileRun, unittest.TestCase):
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
