#!/usr/bin/python3
"""The platform link's transfers through the simulated platform, one run of
the box: driving-record data of many sizes as one frame or as sub-packets
(checked and reassembled by the peer), re-send requests 0x8003, the update
result 0x0108 with its acknowledgement, and the accident-doubt record store
end to end: records stored, re-stamped at the first clock setting and
answered to the platform's 0x8700 as 0x0700."""
import calendar
import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import platform_support  # noqa: E402
from platform_support import CRED, active_box, peer, tsp_peer, wait_for  # noqa: E402

T = tsp_peer
RECORDS = platform_support.RECORDS
TASK = platform_support.RECORD_TASK
bcd, fields, record, name = (platform_support.bcd, platform_support.fields,
                             platform_support.record, platform_support.record_name)


class Transfers(platform_support.PlatformChecks, unittest.TestCase):
    def setUp(self):
        self.p = peer()
        if os.path.isdir(RECORDS):
            for n in os.listdir(RECORDS):
                os.unlink(RECORDS + n)
        os.makedirs(RECORDS, exist_ok=True)
        # hostile entries the store must leave alone
        self.outside = "/extdata/outside_target"
        with open(self.outside, "wb") as f:
            f.write(b"O" * 241)
        os.symlink(self.outside, RECORDS + "aaabababaaba.tmp")
        with open(RECORDS + "a b;rm -rf 'x'.txt", "wb") as f:
            f.write(b"H" * 100)
        os.mkdir(RECORDS + "dir.txt")
        self.box = active_box(self, self.p, credential=CRED, task=TASK)

    def tearDown(self):
        self.box.stop()
        self.p.close()

    def test_transfers(self):
        p, box = self.p, self.box
        # ---- records: stored, re-stamped at the first clock setting (before
        # any other), queried
        now = int(time.time())
        base = now - 3600
        recs = [record(base + 60 * i, 0x40 + i) for i in range(11)]
        for i, r in enumerate(recs):
            box.record(base + 60 * i, r)
        early = calendar.timegm((2000, 1, 1, 0, 0, 5))
        box.record(early, record(early, 0x99))
        self.assertTrue(wait_for(lambda: os.path.exists(RECORDS + name(early) + ".tmp"), 20))
        diff = 3 * 86400
        box.timediff(diff, now)
        moved = RECORDS + name(early + diff) + ".txt"
        self.assertTrue(wait_for(lambda: os.path.exists(moved), 20), os.listdir(RECORDS))
        with open(moved, "rb") as f:
            self.assertEqual(f.read(), record(early + diff, 0x99))
        box.timediff(600, now)  # a second setting changes nothing
        box.record(early, record(early, 0x98))
        self.marker()
        self.assertTrue(os.path.exists(RECORDS + name(early) + ".tmp"))
        # the hostile entries are as they were
        self.assertTrue(os.path.islink(RECORDS + "aaabababaaba.tmp"))
        self.assertTrue(os.path.isdir(RECORDS + "dir.txt"))
        with open(self.outside, "rb") as f:
            self.assertEqual(f.read(), b"O" * 241)

        def query(start, end, max_cnt, pieces=1):
            n0 = len(p.of(T.ID_RECORD_UP))
            s = p.request(T.ID_RECORD_QUERY, T.record_query_body(start, end, max_cnt))
            got = self.after(T.ID_RECORD_UP, n0, pieces)
            if pieces > 1:
                body = T.reassemble(got)[0][2]
            else:
                body = got[0].msg.body
            seq, rs = T.decode_record_upload(body)
            self.assertEqual(seq, s)
            return rs

        lo, hi = fields(base - 1), fields(base + 3600 - 1)
        self.assertEqual(query(lo, hi, 3), recs[:-4:-1])
        # 11 records: 2653 bytes, three pieces, newest first
        self.assertEqual(query(lo, hi, 20, pieces=3), recs[::-1])
        self.assertIsNone(query(hi, lo, 3))  # end before start
        self.assertIsNone(query(fields(now + 86400 * 30), fields(now + 86400 * 31), 3))

        # ---- driving-record data: one frame up to 992 bytes, sub-packets above
        rows = [(991, 0), (992, 0), (1983, 2), (1984, 3), (24099, 25)]
        for size, pieces in rows:
            data = bytes((i * 7 + i // 251) & 0xFF for i in range(size))
            n0 = len(p.of(T.ID_RECORD_UP))
            t0 = time.monotonic()
            box.recdata(data)
            got = self.after(T.ID_RECORD_UP, n0, max(pieces, 1))
            want = data[:2] + b"\x10" + data[2:]
            if pieces == 0:
                self.assertEqual((got[0].msg.multi, got[0].msg.body), (0, want), size)
                continue
            msgs = T.reassemble(got)
            self.assertEqual(len(msgs), 1, size)
            seq, total, body, frames = msgs[0]
            self.assertEqual((total, body), (pieces, want), size)
            # 100 ms after each piece: the last cannot come sooner
            self.assertGreaterEqual(frames[-1].time - t0, 0.1 * (pieces - 1) * 0.99)
        last = (seq, frames)

        # ---- re-send requests for the 25-piece message
        seq, frames = last
        n0 = len(p.of(T.ID_RECORD_UP))
        self.assertEqual(p.ask(T.ID_MULTI_REQ, T.multi_req_body(seq, [2, 30])), ("result", 0))
        again = self.after(T.ID_RECORD_UP, n0)
        self.assertEqual(len(again), 1)
        self.assertEqual((again[0].msg.seq, again[0].msg.num, again[0].msg.resend,
                          again[0].wire), (frames[1].msg.seq, 2, 0, frames[1].wire))
        # malformed or unknown: no answer, nothing sent
        bad = [T.multi_req_body(seq, [1])[:4], T.multi_req_body(seq, [1]) + b"\x00",
               T.multi_req_body(seq, [1, 2])[:-1], T.multi_req_body(seq ^ 0x8000, [1]),
               b"\x01"]
        n0 = len(p.of(T.ID_RECORD_UP))
        seqs = [p.request(T.ID_MULTI_REQ, b) for b in bad]
        self.marker()
        self.assertEqual(len(p.of(T.ID_RECORD_UP)), n0)
        for s in seqs:
            self.assertIsNone(p.answer(s, T.ID_MULTI_REQ, timeout=0.1))
        used = time.monotonic()

        # ---- the update result (while the 15 s of the split message run)
        n0 = len(p.of(T.ID_UP_RET))
        box.updres(1)
        got = self.after(T.ID_UP_RET, n0)
        self.assertEqual(got[0].msg.body, b"\x00\x01")
        self.assertTrue(box.wait_log("kxb upload update result !", 20))
        self.assertTrue(wait_for(lambda: 1 in box.self_updates(), 20))
        # acknowledged with 0 (taken in before the marker's answer): nothing
        # more at the next drain start, nor for an equal value
        self.marker()
        box.proctime()
        box.updres(3)
        self.marker()
        self.assertEqual(len(p.of(T.ID_UP_RET)), n0 + 1)
        # a refused acknowledgement drops the link; the next drain start
        # reports again
        p.results[T.ID_UP_RET] = 1
        conns = p.connections
        box.updres(2)
        self.after(T.ID_UP_RET, n0 + 1)
        self.assertTrue(box.wait_log("wrong up resp [1]", 20))
        self.assertTrue(p.wait(lambda: p.connections > conns and p.accepted_creds, 90))
        self.assertTrue(box.wait_active(2, 90))
        p.results[T.ID_UP_RET] = 0
        box.proctime()
        got = self.after(T.ID_UP_RET, n0 + 2)
        self.assertEqual(got[0].msg.body, b"\x00\x02")

        # ---- diagnosis scripts, the test-only proc standing in for the runner
        def script(body, num=0, total=0):
            m = T.jt808.Msg(id=T.ID_DIAG, body=body, multi=1 if num else 0, total=total, num=num)
            with p.lock:
                p.send(m)
                return p.seq

        def answered(s):
            a = p.answer(s, T.ID_DIAG, timeout=30)
            self.assertIsNotNone(a, s)
            return a[1]

        def result_of(s, n0, pieces=1):
            got = self.after(T.ID_DIAG_UP, n0, pieces)
            body = T.reassemble(got)[0][2] if pieces > 1 else got[0].msg.body
            self.assertEqual(struct.unpack(">H", body[:2])[0], s)
            return body[2], body[3:]

        def runs():
            return box.diag_requests()

        pattern = lambda n: bytes(ord("a") + i % 26 for i in range(n))  # noqa: E731
        box.diagmode(1, 20)
        n0 = len(p.of(T.ID_DIAG_UP))
        s = script(b"Xecho one")
        self.assertEqual(answered(s), 0)
        self.assertEqual(result_of(s, n0), (0, pattern(20)))
        path, script_bytes = runs()[0]
        self.assertTrue(path.startswith("/extdata/kxb/diagnose/WrenQuelvo_"), path)
        self.assertEqual(script_bytes, b"echo one")
        # gone once the platform has acknowledged it
        self.assertTrue(wait_for(
            lambda: not os.path.exists(platform_support.TEST_DIR + "/diag_result_1"), 20))
        # three pieces, one file; a result of 3000 bytes goes split
        box.diagmode(1, 3000)
        n0 = len(p.of(T.ID_DIAG_UP))
        seqs = [script(b"Xab", 1, 3), script(b"cd", 2, 3), script(b"ef", 3, 3)]
        self.assertEqual([answered(x) for x in seqs], [0, 0, 0])
        self.assertEqual(result_of(seqs[-1], n0, pieces=4), (0, pattern(3000)))
        self.assertTrue(wait_for(lambda: len(runs()) == 2, 20))
        self.assertEqual(runs()[1][1], b"abcdef")
        # the runner's failures: {serial, 1}, and the next script is taken
        for mode in ((2,), (3,), (4,), (1, 1024 * 1024 + 1)):
            box.diagmode(*mode)
            n0 = len(p.of(T.ID_DIAG_UP))
            s = script(b"Xfail " + " ".join(map(str, mode)).encode())
            self.assertEqual(answered(s), 0, mode)
            self.assertEqual(result_of(s, n0), (1, b""), mode)
        self.assertEqual(os.listdir(platform_support.TEST_DIR).count("diag_result_6"), 0)
        # a silent runner: busy, across a dropped link too
        box.diagmode(0)
        s = script(b"Xwait")
        self.assertEqual(answered(s), 0)
        self.assertEqual(answered(script(b"Xagain")), 1)
        conns = p.connections
        p.drop()
        self.assertTrue(p.wait(lambda: p.connections > conns, 90))
        self.assertTrue(box.wait_active(3, 90))
        self.assertEqual(answered(script(b"Xafter")), 1)

        # ---- the split message is forgotten 15 s after its last use
        # (its timer may run late on a loaded machine)
        left = 15 + 5 - (time.monotonic() - used)
        if left > 0:
            time.sleep(left)
        s = p.request(T.ID_MULTI_REQ, T.multi_req_body(last[0], [1]))
        self.marker()
        self.assertIsNone(p.answer(s, T.ID_MULTI_REQ, timeout=0.1))
        platform_support.assert_loops_served(self, box.k.lines())


if __name__ == "__main__":
    unittest.main()
