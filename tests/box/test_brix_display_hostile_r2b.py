#!/usr/bin/python3
"""A hostile head unit against the head-unit link's update display, second
round, where the D-Bus server's 5 s reply timer matters: calls of every
kind (getVersion, sendFile, startUpdate, a list, a screen) left unanswered
until the timer has answered them -1, their late answers sent on the lost
link and again on the next one before the next call; and a screen's "done"
racing the timer while the OTA client calls the same screen again the
moment it reads the first answer; a call waiting when power mode goes
off. The convention of
tests/box/brix_r2_support.py: a stale answer says "done", the call's own
"busy" (-3) or its own version. One kxb for every row."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from brix_r2_support import (BUSY, BY_NAME, CTRL, HAPP, OK, DisplayBase, add_rows,  # noqa: E402
                             ctrl, wait_for)
from head_unit_r2 import after  # noqa: E402


class DisplayHostileR2b(DisplayBase):
    def row_late_answers_after_the_reply_timer(self):
        for name in ("getVersion", "sendFile", "startUpdate", "list_4", "display_0"):
            kind = BY_NAME[name]
            h = self.fresh()
            out = self.start_call(h, kind)
            self.assertEqual(("reply", [-1]), self.answer_of(out), name)
            self.assertTrue(h.wait_closed(60), name)
            old = h
            old.send(*kind.stale)   # on the link the box has closed
            h = self.relink(barrier=False)
            h.send(*kind.stale)     # the late answer once more, on the next link
            h.barrier()
            out = self.start_call(h, kind)
            h.send(*kind.own)
            self.assertEqual(kind.result, self.answer_of(out), name)

    def row_a_screens_answer_racing_the_reply_timer(self):
        """display (5) answered "done" about when the reply timer answers it
        -1; the OTA client calls display (5) again the moment it reads the
        first answer, and the head unit answers that one "busy": the first
        gets 0 or -1, the second -3 or -1, never the first one's "done"."""
        kind = BY_NAME["display_5"]
        for d in (4.8, 4.9, 4.95, 5.0, 5.03, 5.06, 5.1, 5.2):
            h = self.fresh()
            seen = len(h.seen(CTRL))

            def on_ctrl(body, h=h, d=d):
                if body[:2] != bytes([0x02, 0x00]):
                    return
                if len(h.seen(CTRL)) == seen + 1:
                    after(d, h.send, *ctrl(0x0200, OK))
                else:
                    after(0.3, h.send, *ctrl(0x0200, BUSY))
            h.script[CTRL] = on_ctrl
            first, nxt = self.calls.chain(*kind.call, then=lambda outcome: kind.call)
            b = self.answer_of(nxt, 120)
            a = first[0]
            self.assertIn(a, (("reply", [0]), ("reply", [-1])), d)
            self.assertIn(b, (("reply", [-3]), ("reply", [-1])), (d, a))
            h.script.pop(CTRL)

    def row_a_waiting_call_across_power_mode(self):
        """A call of each kind waits when power mode goes off (the link
        ends): it gets -1; power mode on, the next head unit sends the stale
        answer before the next call, which gets its own."""
        for name in ("getVersion", "sendFile_scr2", "display_5"):
            kind = BY_NAME[name]
            h = self.fresh()
            out = self.start_call(h, kind)
            n = self.count("powermode on, start brix server")
            HAPP.post("EVENT_APP_POWERMODE", on=0)
            self.assertTrue(h.wait_closed(60), name)
            self.assertIn(self.answer_of(out), (("reply", [-1]), ("reply", [-1, ""])), name)
            HAPP.post("EVENT_APP_POWERMODE", on=1)
            self.assertTrue(wait_for(
                lambda: self.count("powermode on, start brix server") > n, 60), name)
            h = self.relink(barrier=False)
            h.send(*kind.stale)
            h.barrier()
            out = self.start_call(h, kind)
            h.send(*kind.own)
            self.assertEqual(kind.result, self.answer_of(out), name)


add_rows(DisplayHostileR2b, [   # (row, gets round the fix)
    ("late_answers_after_the_reply_timer", False),
    ("a_screens_answer_racing_the_reply_timer", False),
    ("a_waiting_call_across_power_mode", False),
])


if __name__ == "__main__":
    unittest.main(verbosity=2)
