#!/usr/bin/python3
"""A hostile platform against the answers it has not acknowledged, one run
of the box: driving-record answers 0x0700 of one frame, of two pieces and of
25 pieces (its link lost or a sleep in the middle of the send, or the pieces
still in the box's socket when the link is lost) and a script's failure
answer 0x0FB5, across link losses, sleeps, two sleeps in a row and clock
settings before any acknowledgement. Each row: every frame of the answer
comes again (bit 14) at the clock setting that follows, none is lost (a cut
answer reassembles whole), none comes twice as new, and once acknowledged
none comes again."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import platform_support  # noqa: E402
import xfer_hostile_support as S  # noqa: E402
from xfer_hostile_support import T, wait_for  # noqa: E402

fields = platform_support.fields

# (name, answer, how its send is cut, what follows). Answers: "record" one
# frame (3 records), "pieces" two pieces (5 records), "many" 25 pieces (100
# records), "failure" a script's failure answer. Cuts: "drop" the platform
# closes the link at piece 5, "sleep" a sleep once piece 5 is in, "socket"
# the platform stops reading and closes the link with pieces unread. What
# follows: "drop", "sleep" (each waits for the link again), "wake" (after a
# cut by a sleep), "clock" (the platform's time: kept copies again), "ack"
# (from now on the platform acknowledges what comes).
ROWS = [
    ("one frame, a link loss", "record", None, ["drop", "ack", "clock"]),
    ("one frame, two sleeps", "record", None, ["sleep", "clock", "sleep", "ack", "clock"]),
    ("one frame, the clock set twice before it is acknowledged", "record", None,
     ["clock", "clock", "ack", "clock"]),
    ("two pieces, a link loss", "pieces", None, ["drop", "ack", "clock"]),
    ("25 pieces, the link lost in the middle", "many", "drop", ["ack", "clock"]),
    ("25 pieces, a sleep in the middle", "many", "sleep", ["wake", "ack", "clock"]),
    ("25 pieces still in the socket at a link loss", "many", "socket", ["ack", "clock"]),
    ("a failure answer, a link loss then a sleep", "failure", None,
     ["drop", "sleep", "ack", "clock"]),
    ("a failure answer, a sleep", "failure", None, ["sleep", "ack", "clock"]),
]

COUNTS = {"record": 3, "pieces": 5, "many": 100}


class XferHostileKept(S.Hostile, unittest.TestCase):
    def setup_kw(self):
        # a small window, so that a platform that stops reading leaves the
        # box's pieces in its socket
        return {"rcvbuf": 4096}, {}

    def before_start(self):
        self.now = int(time.time())
        platform_support.plant_records(100, self.now - 7200)

    def setUp(self):
        super().setUp()
        self.st = {"ack": True}

        def reply(peer_, m, plain):
            cut = self.st.get("cut")
            if cut == "drop" and m.multi and m.num == 5 and not self.st.get("cut_done"):
                self.st["cut_done"] = True
                peer_.drop()
            elif self.st["ack"]:
                peer_.usual(m)
        self.p.replies[T.ID_RECORD_UP] = reply
        self.p.replies[T.ID_DIAG_UP] = reply

    def wake(self):
        conns, times = self.p.connections, len(self.p.accepted_creds)
        self.box.powermode(1)
        self.reconnected(conns, times + 1)

    def make(self, kind, cut, f0):
        """Has the box send the answer; its frames' keys (id, serial, number)
        and the whole body it must reach."""
        p, box = self.p, self.box
        if kind == "failure":
            box.diagmode(2)
            sent = self.send_piece(b"Xfails")
            self.assertEqual(self.answer_of(sent), 0)
            body = S.H.failure(sent[0])
            self.assertTrue(p.wait(lambda: [f for f in self.since(f0, T.ID_DIAG_UP)
                                            if f.msg.body == body], 60), box.log()[-3000:])
            f = [f for f in self.since(f0, T.ID_DIAG_UP) if f.msg.body == body][0]
            return {(f.id, f.msg.seq, 0)}, body
        conns, times = p.connections, len(p.accepted_creds)
        if cut == "socket":
            p.stop_reading = True
        q = p.request(T.ID_RECORD_QUERY, T.record_query_body(
            fields(self.now - 7300), fields(self.now), COUNTS[kind]))
        head = bytes([q >> 8, q & 0xFF])

        # its first frame as first sent; as sent again where none reached
        # the platform
        again = [False]

        def first():
            return [f for f in self.since(f0, T.ID_RECORD_UP)
                    if f.msg.resend == again[0] and f.msg.body[:2] == head and
                    f.msg.num in (0, 1)]
        if cut == "socket":
            # the box has written its pieces (into its socket, the platform
            # reading none of them), then the link is lost
            self.assertTrue(self.pieces_written(), box.log()[-3000:])
            p.stop_reading = False
            p.drop()
            self.reconnected(conns, times + 1)
            # none of it reached the platform: the clock setting brings it
            box.proctime()
            again[0] = True
        self.assertTrue(p.wait(first, 60), box.log()[-3000:])
        f = first()[0]
        if not f.msg.multi:
            return {(f.id, f.msg.seq, 0)}, f.msg.body
        total = f.msg.total
        keys = {(f.id, (f.msg.seq + n - 1) & 0xFFFF, n) for n in range(1, total + 1)}
        if cut == "drop":
            self.reconnected(conns, times + 1)
        elif cut == "sleep":
            self.assertTrue(p.wait(lambda: [g for g in self.since(f0, T.ID_RECORD_UP)
                                            if (g.id, g.msg.seq, g.msg.num) in keys and
                                            g.msg.num >= 5], 60))
            n = box.count_log("remote stop work and put rild dev!")
            box.powermode(0)
            self.assertTrue(wait_for(lambda: box.count_log("remote stop work and put rild dev!")
                                     > n, 30), box.log()[-3000:])
        else:
            self.assertTrue(p.wait(lambda: len([g for g in self.since(f0, T.ID_RECORD_UP)
                                                if (g.id, g.msg.seq, g.msg.num) in keys]) >=
                                   total, 60), box.log()[-3000:])
        return keys, None

    def box_queue(self):
        """Bytes the box's open socket to the platform holds unread by it
        (the kernel's send queue), or None; the sockets of earlier links are
        left aside."""
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                col = line.split()
                if int(col[2].split(":")[1], 16) == self.p.port and col[3] == "01":
                    return int(col[4].split(":")[0], 16)
        return None

    def pieces_written(self):
        """The box has stopped writing: its send queue holds something and
        has not grown for 1.5 s."""
        seen = []
        def still():
            seen.append(self.box_queue() or 0)
            return len(seen) > 30 and seen[-1] > 0 and seen[-1] == seen[-31]
        return wait_for(still, 60)

    def test_unacknowledged_answers_come_again(self):
        p, box = self.p, self.box
        for name, kind, cut, follow in ROWS:
            with self.subTest(row=name):
                f0 = self.mark()
                self.st.update({"ack": False, "cut": cut, "cut_done": False})
                try:
                    keys, body = self.make(kind, cut, f0)
                finally:
                    # a row cut short leaves the platform reading again
                    p.stop_reading = False
                self.st["cut"] = None
                mid = next(iter(keys))[0]
                clocks = []
                for ev in follow:
                    if ev == "drop":
                        self.drop_link()
                    elif ev == "sleep":
                        self.sleep_and_wake()
                    elif ev == "wake":
                        self.wake()
                    elif ev == "ack":
                        self.st["ack"] = True
                    elif ev == "clock":
                        c0 = self.mark()
                        box.proctime()
                        clocks.append(c0)
                        # every frame of the answer again, with bit 14
                        self.assertTrue(p.wait(lambda: keys <= self.again(c0, mid), 60),
                                        (sorted(keys - self.again(c0, mid)),
                                         box.log()[-3000:]))
                frames = [f for f in self.since(f0, mid) if self.key(f) in keys]
                new = [self.key(f) for f in frames if not f.msg.resend]
                # none twice as new
                self.assertEqual(len(new), len(set(new)), sorted(new))
                # none lost: the answer whole from what came
                got = {}
                for f in frames:
                    got.setdefault(self.key(f), f.msg.body)
                self.assertEqual(set(got), keys)
                whole = b"".join(got[k] for k in sorted(keys, key=lambda k: k[2]))
                if body is not None:
                    self.assertEqual(whole, body)
                else:
                    seq, recs = T.decode_record_upload(whole)
                    self.assertEqual(len(recs), COUNTS[kind])
                # copies sent again are the same frames
                for f in frames:
                    self.assertEqual(f.msg.body, got[self.key(f)])
                # acknowledged: not again at the next clock setting
                self.marker()
                c0 = self.mark()
                box.proctime()
                self.marker()
                self.assertEqual(self.again(c0, mid) & keys, set())
        self.loop_served()

    @staticmethod
    def key(f):
        return (f.id, f.msg.seq, f.msg.num if f.msg.multi else 0)

    def again(self, f0, mid):
        return {self.key(f) for f in self.since(f0, mid) if f.msg.resend}


if __name__ == "__main__":
    unittest.main()
