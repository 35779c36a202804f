#!/usr/bin/python3
"""What the platform's transfers keep and what they give up, through the
simulated platform, each in a run of its own: the pieces of a split script
end with their connection (the platform numbers anew after a link loss), a
script whose pieces stop coming is answered as failed once it expires, a
diagnosis result the platform never acknowledges is given up after its time
so that the next script is taken, and the answers the platform has not
acknowledged (driving records of one frame or of pieces, a script's failure
answer) come again after a sleep."""
import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import platform_support  # noqa: E402
from platform_support import CRED, active_box, peer, tsp_peer, wait_for  # noqa: E402

T = tsp_peer
TASK = platform_support.RECORD_TASK
fields = platform_support.fields
pattern, plant_records = platform_support.pattern, platform_support.plant_records
# how long an unacknowledged result is kept here, in seconds
RESULT_KEEP = 20


class TransfersKept(platform_support.ScriptChecks, unittest.TestCase):
    SETUP = {"test_result_never_acknowledged_is_given_up":
             {"extra": {"vyk.remote.diag_result_keep": str(RESULT_KEEP)}}}

    def setUp(self):
        self.p = peer()
        self.box = active_box(self, self.p, credential=CRED, task=TASK,
                              **self.SETUP.get(self._testMethodName, {}))

    def tearDown(self):
        self.box.stop()
        self.p.close()

    def failure_answers(self, s):
        return [f for f in self.p.of(T.ID_DIAG_UP) if f.msg.body == struct.pack(">HB", s, 1)]

    def test_script_pieces_never_merge_across_a_link_loss(self):
        p, box = self.p, self.box
        box.diagmode(1, 20)
        ser = self.message(3)
        # pieces 1 and 2 of script A, then the link is lost
        self.assertEqual([self.answered(self.script(b, n, 3, seq=ser(n)))
                          for n, b in ((1, b"XAAAA"), (2, b"BBBB"))], [0, 0])
        conns = p.connections
        p.drop()
        self.assertTrue(p.wait(lambda: p.connections > conns and len(p.accepted_creds) >= 2,
                               90), box.log()[-3000:])
        self.assertTrue(box.wait_active(2, 90))
        # script B, numbered anew from the same serials
        n0 = len(p.of(T.ID_DIAG_UP))
        seqs = [self.script(b, n, 3, seq=ser(n))
                for n, b in ((1, b"Xxxxx"), (2, b"yyyy"), (3, b"zzzz"))]
        self.assertEqual([self.answered(s) for s in seqs], [0, 0, 0])
        self.assertTrue(wait_for(lambda: len(self.runs()) == 1, 20), box.log()[-3000:])
        self.assertEqual(self.runs(), [b"xxxxyyyyzzzz"])
        self.after(T.ID_DIAG_UP, n0)

    def test_script_whose_pieces_stop_is_answered_as_failed(self):
        box = self.box
        box.diagmode(1, 20)
        ser = self.message(3)
        t0 = time.monotonic()
        self.assertEqual([self.answered(self.script(b, n, 3, seq=ser(n)))
                          for n, b in ((1, b"Xab"), (2, b"cd"))], [0, 0])
        # piece 2 sent again under a new serial, and nothing more
        s = self.script(b"cd", 2, 3)
        self.assertEqual(self.answered(s), 0)
        self.assertTrue(self.p.wait(lambda: self.failure_answers(s), 60), box.log()[-3000:])
        self.assertGreaterEqual(time.monotonic() - t0, 14)
        self.assertEqual(self.runs(), [])
        self.marker()
        self.next_script_taken()
        self.assertEqual(self.runs(), [b"next"])

    def test_result_never_acknowledged_is_given_up(self):
        p, box = self.p, self.box
        p.withhold.add(T.ID_DIAG_UP)
        box.diagmode(1, 3000)
        n0 = len(p.of(T.ID_DIAG_UP))
        s = self.script(b"Xrun")
        self.assertEqual(self.answered(s), 0)
        first = self.after(T.ID_DIAG_UP, n0, 4)[0]
        self.assertTrue(wait_for(lambda: len(self.runs()) == 1, 20))
        result = platform_support.TEST_DIR + "/diag_result_1"
        # kept: the next script is refused while it waits
        self.assertEqual(self.answered(self.script(b"Xbusy")), 1)
        self.assertTrue(os.path.exists(result))
        self.assertTrue(box.wait_log("given up", RESULT_KEEP + 60), box.log()[-3000:])
        self.assertGreaterEqual(time.monotonic() - first.time, RESULT_KEEP * 0.99)
        self.assertTrue(wait_for(lambda: not os.path.exists(result), 20))
        p.withhold.clear()
        self.next_script_taken()
        self.assertEqual(self.runs(), [b"run", b"next"])

    def test_unacknowledged_answers_come_again_after_a_sleep(self):
        p, box = self.p, self.box
        now = int(time.time())
        plant_records(5, now - 3600)
        p.withhold.update({T.ID_RECORD_UP, T.ID_DIAG_UP})
        q = lambda n: T.record_query_body(fields(now - 3700), fields(now), n)  # noqa: E731
        # a driving-record answer of one frame (three records) and one of two
        # pieces (five records)
        n0 = len(p.of(T.ID_RECORD_UP))
        p.request(T.ID_RECORD_QUERY, q(3))
        self.after(T.ID_RECORD_UP, n0, 1)
        p.request(T.ID_RECORD_QUERY, q(5))
        self.after(T.ID_RECORD_UP, n0 + 1, 2)
        # a script's failure answer: the runner names no result
        box.diagmode(2)
        d0 = len(p.of(T.ID_DIAG_UP))
        s = self.script(b"Xfails")
        self.assertEqual(self.answered(s), 0)
        self.after(T.ID_DIAG_UP, d0)
        self.marker()
        sent = [f for f in p.of(T.ID_RECORD_UP)[n0:]] + self.failure_answers(s)
        self.assertEqual(len(sent), 4)
        # the sleep, and the wake on a new connection
        box.powermode(0)
        self.assertTrue(box.wait_log("remote stop work and put rild dev!", 20),
                        box.log()[-3000:])
        self.assertTrue(p.wait(lambda: p.conn is None, 20))
        p.withhold.clear()
        box.powermode(1)
        self.assertTrue(p.wait(lambda: len(p.accepted_creds) >= 2, 90), box.log()[-3000:])
        self.assertTrue(box.wait_active(2, 90))
        # the platform sets the clock: every one of them again, with bit 14
        box.proctime()

        def again():
            return [f for f in p.of(T.ID_RECORD_UP) + p.of(T.ID_DIAG_UP) if f.msg.resend]
        self.assertTrue(p.wait(lambda: len(again()) >= 4, 40), box.log()[-3000:])
        key = lambda f: (f.msg.id, f.msg.seq, f.msg.multi, f.msg.num, f.msg.body)  # noqa: E731
        self.assertEqual(sorted(map(key, again())), sorted(map(key, sent)))


if __name__ == "__main__":
    unittest.main()
