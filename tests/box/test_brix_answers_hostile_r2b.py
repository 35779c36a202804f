#!/usr/bin/python3
"""A hostile head unit against the head-unit link's answers to the phone's
near controls, second round, where time and the link's life matter: the
answer racing the control's 6 s deadline while another phone asks; a
"failed" answer begun on one link and finished on the next (the link lost
by the head unit closing, a newer head unit, power mode off and on, a
control's deadline); a control given up by its phone across a lost link;
a head unit that floods the link with reports it wants acknowledged and
then reads it only a trickle at a time. The head unit sits behind the veth
hu0 of small MTU, so that the box's sending buffer towards it fills. The
convention of tests/box/brix_r2_support.py: what answers nothing says
"failed", the owed answer "done". One kxb for every row."""
import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from brix_r2_support import (DONE, FAILED, HAPP, LINKED, M, WITHDRAWN, R2Base, add_rows,  # noqa: E402
                             hu, wait_for)
from head_unit_r2 import after  # noqa: E402


class AnswersHostileR2b(R2Base):
    VETH = True

    def power_cycle(self, h):
        """Power mode off (the link to h ends) and on again (the listener is back)."""
        n = self.count("powermode on, start brix server")
        HAPP.post("EVENT_APP_POWERMODE", on=0)
        self.assertTrue(h.wait_closed(60))
        HAPP.post("EVENT_APP_POWERMODE", on=1)
        self.assertTrue(wait_for(lambda: self.count("powermode on, start brix server") > n, 60))

    # ------------------------------------------------------------ rows
    def row_the_answer_racing_its_deadline(self):
        """The head unit answers "done" about when the control's 6 s end,
        and a second phone asks just then: each phone gets one answer, the
        second never the first one's (the head unit answers the second's
        frame "failed"); the first gets 100 or its deadline's 101."""
        for d in (5.6, 5.85, 5.95, 6.0, 6.05, 6.15, 6.4):
            h = self.relink()
            h.script[M] = lambda body, h=h: (len(h.media_frames()) > 1 and
                                             after(0.2, h.answer, FAILED))
            first = self.control()
            self.sent(h, 1)
            second = self.held()
            after(d, h.answer, DONE)
            after(d - 0.02, second.finish)
            r1, r2 = first.result(), second.result()
            self.assertIn(r1, (100, 101), d)
            self.assertEqual(101, r2, (d, r1))
            h.script.pop(M)

    def row_a_frame_left_open_across_link_losses(self):
        """A "failed" answer begun on one link (cut at its first, middle and
        last byte) and finished on the next one after its first control
        went out; the link lost by the head unit closing, a newer head unit
        connecting, power mode off and on, and the deadline of a control
        the open answer was begun for."""
        for how in ("closed", "newer", "power", "deadline"):
            for k in (1, 6, 11):
                h = self.relink()
                head, rest = self.stale(h)[:k], self.stale(h)[k:]
                if how == "deadline":
                    c = self.control()
                    self.sent(h, 1)
                h.raw(head)
                time.sleep(0.2)
                if how == "power":
                    self.power_cycle(h)
                if how == "deadline":
                    self.assertEqual(101, c.result())
                    self.assertTrue(h.wait_closed(60))
                if how == "newer":
                    # the newer head unit connects while the old one still
                    # holds its link
                    n = self.count(LINKED)
                    old, h = h, self.new_head_unit()
                    R2Base.hu = h
                    self.assertTrue(wait_for(lambda: self.count(LINKED) > n, 60))
                    self.assertTrue(old.wait_closed(60))
                    old.stop()
                else:
                    h = self.relink(barrier=False)
                c = self.control()
                self.sent(h, 1)
                h.raw(rest)
                h.barrier()
                h.answer(DONE)
                self.assertEqual(100, c.result(), (how, k))

    def row_a_given_up_control_across_a_lost_link(self):
        """A control given up (its phone left) whose answer never comes; the
        link lost (the head unit goes, power mode off and on): the next
        head unit's controls go and get their own answers."""
        for how in ("closed", "power"):
            h = self.relink()
            leave = threading.Event()
            gone = self.count(WITHDRAWN)
            self.control(hold_open=leave)
            self.sent(h, 1)
            leave.set()
            self.assertTrue(wait_for(lambda: self.count(WITHDRAWN) > gone, 60, 0.05))
            if how == "power":
                self.power_cycle(h)
            h = self.relink()
            self.owed(h)

    def row_a_head_unit_reading_a_trickle(self):
        """The head unit's receive buffer made small; it sends state reports
        by the thousand, each acknowledged by the box, and reads its link
        only a trickle at a time (600 bytes every 0.9 s, so that the box's
        sends go on a little after each of its pauses), or not at all: the
        phone-app server, on the head-unit link's loop, keeps answering
        (whatever becomes of the link), a control gets one answer, and the
        next head unit's control its own."""
        for size in (600, 0):
            h = self.relink(rcvbuf=1)
            if size:
                h.trickle(size, 0.9)
            else:
                h.stop_reading()
            rep = h.frame(hu.BRIX_STAT_REPORT, bytes([10]))
            flood = threading.Thread(target=lambda: h.raw(rep * 8000), daemon=True)
            flood.start()
            time.sleep(2)
            for i in range(4):
                raw, closed = self.app.raw(self.app.request("/rest/logout",
                                                            self.app.common_body()), timeout=60)
                self.assertTrue(closed, (size, i))
                self.assertEqual(104, self.app.answer_of(raw)["result"], (size, i, raw))
                time.sleep(1)
            c = self.control(timeout=120)
            self.assertIn(c.result(), (100, 101))
            h.stop()
        self.owed(self.relink())


add_rows(AnswersHostileR2b, [   # (row, gets round the fix)
    ("the_answer_racing_its_deadline", False),
    ("a_frame_left_open_across_link_losses", False),
    ("a_given_up_control_across_a_lost_link", False),
    ("a_head_unit_reading_a_trickle", False),
])


if __name__ == "__main__":
    unittest.main(verbosity=2)
