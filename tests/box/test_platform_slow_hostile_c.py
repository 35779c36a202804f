#!/usr/bin/python3
"""What a slow platform makes the link hold stays bounded, each row in turn
on one box: it reads 2 KiB a second and asks again (0x8003) for every piece
of a driving-record answer of 25 pieces every second for 20 s; it reads
1 KiB a second and sends 40 driving-record queries 0x8700 in one write.
Meanwhile the pool's charge stays bounded; once it reads again the link
serves (a request answered, a new query answered whole, heartbeats), every
piece that came is a piece as first sent, every frame whole, and the loop
"remote" was never held."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import platform_support  # noqa: E402
import slow_hostile_support as S  # noqa: E402
from xfer_hostile_support import T  # noqa: E402

fields = platform_support.fields
H = S.S.H


class PlatformSlowHostileC(S.SlowRows, unittest.TestCase):
    def before_start(self):
        self.small_send_buffers()
        self.now = int(time.time())
        platform_support.plant_records(100, self.now - 7200)

    def query(self):
        return T.record_query_body(fields(self.now - 7300), fields(self.now), 100)

    def answered_whole(self, q, f0, timeout=120):
        """The whole first send of the answer to query q since frame f0."""
        head = bytes([q >> 8, q & 0xFF])
        return self.p.wait(lambda: [w for w in H.whole_sends(self.since(f0, T.ID_RECORD_UP))
                                    if w[2][:2] == head], timeout, step=0.5)

    def resends_again_and_again(self):
        p = self.p
        f0 = self.mark()
        q = p.request(T.ID_RECORD_QUERY, self.query())
        got = self.answered_whole(q, f0)
        self.assertTrue(got, self.box.log()[-3000:])
        seq, total, _ = got[0]
        self.assertEqual(total, 25)
        p.read_pace = 2048
        every = T.multi_req_body(seq, list(range(1, total + 1)))
        end = time.monotonic() + 20
        while time.monotonic() < end:
            p.request(T.ID_MULTI_REQ, every)
            self.pool_check()
            time.sleep(1)
        return f0, seq

    def queries_at_once(self):
        p = self.p
        f0 = self.mark()
        p.read_pace = 1024
        self.queries = p.send_many([T.jt808.Msg(id=T.ID_RECORD_QUERY, body=self.query())
                                    for _ in range(40)])
        self.hold(20)
        return f0, None

    def taken_all_came(self, f0):
        """Every query of queries_at_once that was not refused has its
        answer whole (first sends and copies sent again together): the
        answers not acknowledged go again at a clock setting."""
        refused = {T.decode_usual(f.msg.body)[0] for f in self.since(f0, T.ID_RESP)
                   if T.decode_usual(f.msg.body)[1:] == (T.ID_RECORD_QUERY, 1)}
        taken = [q for q in self.queries if q not in refused]

        def missing():
            sends = H.split_sends(self.since(f0, T.ID_RECORD_UP))
            whole = set()
            for s in sends.values():
                got = set(s["new"]) | set(s["again"])
                one = (s["new"].get(1) or s["again"].get(1) or [None])[0]
                if one and got == set(range(1, s["total"] + 1)):
                    whole.add(one.msg.body[:2])
            return [q for q in taken if bytes([q >> 8, q & 0xFF]) not in whole]
        end = time.monotonic() + 180
        last = 0.0
        while missing() and time.monotonic() < end:
            if time.monotonic() - last >= 10 and self.box.remote_seq()[-1:] == [1]:
                last = time.monotonic()
                self.box.proctime()
            self.pool_check()
            time.sleep(0.5)
        self.assertEqual(missing(), [], (taken, self.box.log()[-3000:]))
        return taken

    def test_slow_reader_asks_for_much(self):
        p, box = self.p, self.box
        for name in ("resends_again_and_again", "queries_at_once"):
            with self.subTest(row=name):
                f0, seq = getattr(self, name)()
                self.normal()
                self.pool_check()
                # the link serves again (on this link or a new one)
                self.assertTrue(p.wait(lambda: box.remote_seq()[-1:] == [1], 120),
                                box.log()[-3000:])
                self.marker()
                if name == "queries_at_once":
                    taken = self.taken_all_came(f0)
                    self.assertTrue(taken)
                    sys.stderr.write("queries taken %d\n" % len(taken))
                f1 = self.mark()
                q = p.request(T.ID_RECORD_QUERY, self.query())
                self.assertTrue(self.answered_whole(q, f1), box.log()[-3000:])
                beats0 = len(p.of(T.ID_KEEP))
                self.assertTrue(p.wait(lambda: len(p.of(T.ID_KEEP)) > beats0, 60),
                                box.log()[-3000:])
                # pieces sent again are the pieces as first sent
                sends = H.split_sends(self.since(f0, T.ID_RECORD_UP))
                for s in sends.values():
                    for num, fs in s["again"].items():
                        if num in s["new"]:
                            for f in fs:
                                self.assertEqual(f.msg.body, s["new"][num][0].msg.body)
                self.pool_check()
                refused = [f for f in self.since(f0, T.ID_RESP)
                           if T.decode_usual(f.msg.body)[1:] == (T.ID_RECORD_QUERY, 1)]
                sys.stderr.write("row %r: connections %d, links ended on a send %d, answers "
                                 "sent %d, queries refused %d, pool +%d\n" % (
                                     name, p.connections, box.count_log("close fd"),
                                     len(sends), len(refused), max(self.pools) - self.pool0))
        self.posted = {}
        self.whole_and_once()
        self.loop_served()


if __name__ == "__main__":
    unittest.main()
