#!/usr/bin/python3
"""A hostile platform's re-send requests 0x8003, each in a run of the box:
for every piece of the largest driving-record answer (25 pieces), a hundred
of them in one write, to a platform that reads 64 KiB a second; for the
pieces of a diagnosis result while it is still being sent, twice a second;
and the kept copies of 300 driving-record answers it never acknowledged,
sent again at a clock setting to a platform that reads 16 KiB a second.
Each: the loop "remote" is never held near the watchdog's limit, nothing is
rebooted, the link keeps serving (heartbeats, requests answered), the pool's
charge stays bounded, pieces sent again are the pieces as first sent and
the result arrives whole."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import platform_support  # noqa: E402
import xfer_hostile_support as S  # noqa: E402
from xfer_hostile_support import T, wait_for  # noqa: E402

fields = platform_support.fields


class XferHostileResends(S.Hostile, unittest.TestCase):
    # a small window, so that a platform that reads little fills the box's
    # send buffer; heartbeats far apart where the platform stalls on purpose
    SETUP = {"test_resend_flood_to_a_slow_reader": ({"rcvbuf": 4096}, {"keeptime": 30}),
             "test_kept_copies_again_to_a_slow_reader": ({"rcvbuf": 4096}, {"keeptime": 30})}

    def before_start(self):
        if "slow_reader" in self._testMethodName:
            self.small_send_buffers()

    def test_resend_flood_to_a_slow_reader(self):
        p, box = self.p, self.box
        now = int(time.time())
        platform_support.plant_records(100, now - 7200)
        f0 = self.mark()
        q = p.request(T.ID_RECORD_QUERY, T.record_query_body(fields(now - 7300), fields(now),
                                                             100))
        head = bytes([q >> 8, q & 0xFF])
        self.assertTrue(p.wait(lambda: [w for w in S.H.whole_sends(
            self.since(f0, T.ID_RECORD_UP)) if w[2][:2] == head], 60), box.log()[-3000:])
        seq, total, body = [w for w in S.H.whole_sends(self.since(f0, T.ID_RECORD_UP))
                            if w[2][:2] == head][0]
        self.assertEqual(total, 25)
        # a platform that reads 64 KiB a second asks for every piece a
        # hundred times over, in one write, then for the terminal attributes
        p.read_pace = 64 * 1024
        f1 = self.mark()
        every = T.multi_req_body(seq, list(range(1, total + 1)))
        serials = p.send_many([T.jt808.Msg(id=T.ID_MULTI_REQ, body=every) for _ in range(100)] +
                              [T.jt808.Msg(id=T.ID_GET_ATTR, body=b"")])
        beats0 = len(p.of(T.ID_KEEP))
        self.assertTrue(p.wait(lambda: p.answer(serials[-1], T.ID_GET_ATTR, timeout=0), 120,
                               step=0.5), box.log()[-3000:])
        for _ in range(5):
            self.pool_check()
            time.sleep(1)
        # heartbeats go on
        self.assertTrue(p.wait(lambda: len(p.of(T.ID_KEEP)) >= beats0 + 1, 120),
                        box.log()[-3000:])
        p.read_pace = 0
        again = [f for f in self.since(f1, T.ID_RECORD_UP) if first(f) == seq]
        # pieces sent again are the pieces as first sent
        with p.lock:
            before = p.frames[f0:f1]
        firsts = {f.msg.num: f.wire for f in before if f.id == T.ID_RECORD_UP and first(f) == seq}
        self.assertEqual(sorted(firsts), list(range(1, total + 1)))
        for f in again:
            self.assertEqual(f.wire, firsts[f.msg.num])
        self.marker()
        self.pool_check()
        self.loop_served()

    def test_kept_copies_again_to_a_slow_reader(self):
        p, box = self.p, self.box
        now = int(time.time())
        platform_support.plant_records(3, now - 3600)
        # 300 driving-record answers of one frame the platform never
        # acknowledges: kept copies
        self.unacked_answers(300, T.record_query_body(fields(now - 3700), fields(now), 3))
        self.marker()
        # the clock set while the platform reads 16 KiB a second: every kept
        # copy again, the link serving meanwhile
        p.read_pace = 16 * 1024
        c0 = self.mark()
        beats0 = len(p.of(T.ID_KEEP))
        box.proctime()
        s = p.request(T.ID_GET_ATTR, b"")
        self.assertTrue(p.wait(lambda: p.answer(s, T.ID_GET_ATTR, timeout=0), 120, step=0.5),
                        box.log()[-3000:])
        self.assertTrue(p.wait(lambda: len(p.of(T.ID_KEEP)) >= beats0 + 1, 120),
                        box.log()[-3000:])
        self.assertTrue(p.wait(lambda: len([f for f in self.since(c0, T.ID_RECORD_UP)
                                            if f.msg.resend]) >= 300, 120), box.log()[-3000:])
        p.read_pace = 0
        self.pool_check()
        self.loop_served()

    def test_resend_requests_while_a_result_is_sent(self):
        p, box = self.p, self.box
        size = 150 * 1024
        box.diagmode(1, size)
        f0 = self.mark()
        sent = self.send_piece(b"Xwhile")
        self.assertEqual(self.answer_of(sent), 0)
        beats0 = len(p.of(T.ID_KEEP))
        asked = 0
        attrs = []
        end = time.monotonic() + 400
        while not self.result_whole(sent[0], size, f0):
            self.assertLess(time.monotonic(), end, box.log()[-3000:])
            pieces = [f for f in self.since(f0, T.ID_DIAG_UP) if f.msg.multi and
                      not f.msg.resend]
            if pieces:
                s1 = first(pieces[0])
                got = sorted({f.msg.num for f in pieces if first(f) == s1})
                # every piece sent so far, up to the count a request holds
                nums = got[-250:]
                p.request(T.ID_MULTI_REQ, T.multi_req_body(s1, nums))
                asked += 1
                if asked % 10 == 0:
                    attrs.append(p.request(T.ID_GET_ATTR, b""))
                    self.pool_check()
            time.sleep(0.5)
        self.assertGreater(asked, 10)
        # the attribute queries asked while the pieces went were answered
        for s in attrs:
            self.assertIsNotNone(p.answer(s, T.ID_GET_ATTR, timeout=60), s)
        last = self.result_whole(sent[0], size, f0)[0]
        self.assertGreater(len(p.of(T.ID_KEEP)), beats0)
        self.assertTrue(wait_for(lambda: not os.path.exists(S.result_file(1)), 60),
                        box.log()[-3000:])
        self.assertEqual(last[1], (size + 3 + 991) // 992)
        self.pool_check()
        self.single_taken(b"after the requests")
        self.loop_served()


def first(f):
    return S.H.first_serial(f.msg)


if __name__ == "__main__":
    unittest.main()
