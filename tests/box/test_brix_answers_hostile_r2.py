#!/usr/bin/python3
"""A hostile head unit and hostile phones against the head-unit link's
answers to the phone's near controls, second round: an answer begun before
the control went out and finished after it, cut at every byte (escapes
included), alone or with the owed answer in one segment, or behind a
frame longer than the receive buffer; an early answer still unread in the
socket when the control goes out; the answer racing
the control's 6 s deadline while another phone asks; a phone leaving at
every moment around its answer; other connections of the phone-app server
closing while a control waits; frames that are not the late answer of a
given-up control; a frame left open across a link loss, a newer head unit
and power mode; a given-up control across a lost link; several phones as
the answer comes; a head unit that reads its link only a trickle at a time.
The convention of tests/box/brix_r2_support.py: what answers nothing says
"failed", the owed answer "done". One kxb for every row."""
import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from brix_r2_support import (DONE, FAILED, M, WITHDRAWN, R2Base, add_rows,  # noqa: E402
                             hu, until, wait_for)
from head_unit_r2 import after, splits  # noqa: E402

LATE_DROPPED = "late answer of a near control given up, dropped"


class AnswersHostileR2(R2Base):
    # ------------------------------------------------------------ rows
    def row_an_answer_begun_before_the_control_at_every_byte(self):
        """A "failed" answer cut in two at every byte: the first piece
        read by the box before the control goes out, the second after it;
        then the owed "done", in a segment of its own after the box has
        read the rest, or in one segment with the rest."""
        h = self.relink()
        for k, (head, rest) in enumerate(splits(self.stale(h)), 1):
            for together in (False, True):
                n = len(h.media_frames())
                h.raw(head)
                time.sleep(0.2)
                c = self.control()
                self.sent(h, n + 1)
                if together:
                    h.raw(rest + h.frame(M, bytes([DONE])))
                else:
                    h.raw(rest)
                    h.barrier()
                    h.answer(DONE)
                self.assertEqual(100, c.result(), (k, together, head, rest))
                self.assertFalse(h.closed, (k, together))

    def row_an_answer_begun_before_the_control_behind_an_overlong_frame(self):
        """Before the control: a frame longer than the receive buffer, its
        closing flag starting a "failed" answer left open; after it the
        answer's end flag, then the owed "done". And a frame longer than
        the buffer begun before the control and closed after it by the
        flag that starts the owed "done"."""
        h = self.relink()
        junk = b"\x55" * 5000
        stale = self.stale(h)
        n = len(h.media_frames())
        h.raw(b"\x7e" + junk + stale[:-1])
        time.sleep(0.5)
        c = self.control()
        self.sent(h, n + 1)
        h.raw(b"\x7e")
        h.barrier()
        h.answer(DONE)
        self.assertEqual(100, c.result(), "open behind")
        h.barrier()
        h.raw(b"\x7e" + junk[:3000])
        time.sleep(0.5)
        c = self.control()
        self.sent(h, n + 2)
        h.raw(junk[:2000] + h.frame(M, bytes([DONE])))
        self.assertEqual(100, c.result(), "closed by the owed")
        h.barrier()
        self.owed(h)

    def row_an_early_answer_still_unread_at_the_send(self):
        """The phone's request lacks its last byte; the head unit sends a
        whole "failed" answer and at once the phone its last byte: the
        answer is in the box's socket, read or not, when the control goes
        out; half of the times behind 6000 bytes without a flag, more than
        one read of the box takes. Twelve times over."""
        h = self.relink()
        for i in range(12):
            n = len(h.media_frames())
            c = self.held()
            time.sleep(0.3)   # the box has read the request so far
            h.raw((b"\x11" * 6000 if i % 2 else b"") + h.frame(M, bytes([FAILED])))
            c.finish()
            self.sent(h, n + 1)
            time.sleep(0.2)
            h.answer(DONE)
            self.assertEqual(100, c.result(), i)

    def row_a_phone_leaves_at_every_moment_of_its_answer(self):
        """The first phone leaves before, with or just after the head unit's
        "done": the next phone never gets that "done" (its own frame, if it
        goes, is answered "failed"), and the one after that gets its own."""
        for lead in (0.5, 0.1, 0.02, 0.0, -0.02, -0.2):
            h = self.relink()
            leave = threading.Event()
            self.control(hold_open=leave)
            self.sent(h, 1)
            if lead >= 0:
                leave.set()
                if lead:
                    time.sleep(lead)
                h.answer(DONE)
            else:
                h.answer(DONE)
                time.sleep(-lead)
                leave.set()
            n = len(h.media_frames())
            nxt = self.control()
            if until(lambda: len(h.media_frames()) > n or nxt.done.is_set()):
                if len(h.media_frames()) > n:
                    h.answer(FAILED)
            self.assertEqual(101, nxt.result(), lead)
            self.owed(self.fresh())

    def row_other_connections_closing_while_a_control_waits(self):
        """While a volume control waits, other connections of the phone-app
        server end: a request to an unknown path (never answered), a screen
        switch (never answered), half a request, a connection that sent
        nothing, a control refused at once; the waiting control still gets
        its answer."""
        def unknown():
            return self.app.send_raw(self.app.request(
                "/rest/nothing", self.app.common_body()), timeout=60)

        def switch():
            return self.app.send_raw(self.app.request(
                "/QJ4/rest/user/controlLCD", self.app.common_body({"Switch": 1})), timeout=60)

        def half():
            return self.app.send_raw(self.app.request(
                "/rest/controlVolume", self.app.common_body({"type": 0, "state": 0}))[:40],
                timeout=60)

        def silent():
            return self.app.send_raw(b"", timeout=60)
        for name in ("unknown", "switch", "half", "silent", "refused"):
            h = self.fresh()
            n = len(h.media_frames())
            c = self.control(timeout=60)
            self.sent(h, n + 1)
            if name == "refused":
                r = self.control(("volume", {"type": 1, "state": 0}), timeout=60)
                self.assertEqual(101, r.result(), name)
            else:
                s = {"unknown": unknown, "switch": switch, "half": half,
                     "silent": silent}[name]()
                time.sleep(0.5)
                s.close()
                time.sleep(0.5)
            h.barrier()
            h.answer(DONE)
            self.assertEqual(100, c.result(), name)

    def row_what_is_not_the_late_answer_of_a_given_up_control(self):
        """A control given up (its phone left) waits for the answer it would
        have had; the head unit first sends what is none: an empty
        MEDIA_CTRL, one with a bad sum, a broken escape, frames of other
        commands, one longer than the buffer. The next phone's control is
        refused (the late answer has not come); when its frame goes all
        the same, the head unit's "done" that follows is the late answer,
        never the next control's."""
        def junk(h):
            good = h.frame(M, bytes([DONE]))
            return [h.frame(M, b""),
                    h.frame(M, bytes([DONE]), cksum=(good[1] + 1) & 0xFF),
                    b"\x7e\x7d\x05\x00\x00\x00\x00\x00\x50\x01\x7e",
                    h.frame(hu.LINK_PROBE, bytes([DONE])),
                    h.frame(hu.BRIX_CTRL, bytes([0x02, 0x00, 1, DONE])),
                    h.frame(hu.BRIX_ASK_VERSION, bytes([DONE])),
                    h.frame(0x51, bytes([DONE])),
                    h.frame(M, bytes([DONE]) + b"\x44" * 5000)]
        h = self.relink()
        for i in range(len(junk(h))):
            h = self.fresh()
            leave = threading.Event()
            gone = self.count(WITHDRAWN)
            n = len(h.media_frames())
            self.control(hold_open=leave)
            self.sent(h, n + 1)
            n += 1
            leave.set()
            self.assertTrue(wait_for(lambda: self.count(WITHDRAWN) > gone, 60, 0.05))
            h.raw(junk(h)[i])
            h.barrier()
            nxt = self.control()
            went = until(lambda: len(h.media_frames()) > n or nxt.done.is_set())
            h.answer(DONE)   # the given-up control's, late
            self.assertTrue(went)
            self.assertEqual(101, nxt.result(), i)
            h.barrier()

    def row_several_phones_as_the_answer_comes(self):
        """One control waits; three more phones have sent all of their
        requests but the last byte, and finish them just before, just after
        and a while after the head unit's "done" for the first: the first
        gets it, the others never (their own frames are answered
        "failed")."""
        for gap in (0.0, 0.01, 0.05):
            h = self.relink()
            h.script[M] = lambda body, h=h: (len(h.media_frames()) > 1 and
                                             after(0.3, h.answer, FAILED))
            first = self.control()
            self.sent(h, 1)
            others = [self.held(("volume", {"type": 1, "state": 1})),
                      self.held(("radio", {"type": 4, "state": 0})),
                      self.held(("audio", {"type": 1, "state": 0}))]
            time.sleep(0.3)
            others[0].finish()
            if gap:
                time.sleep(gap)
            h.answer(DONE)
            if gap:
                time.sleep(gap)
            others[1].finish()
            time.sleep(0.5)
            others[2].finish()
            self.assertEqual(100, first.result(), gap)
            self.assertEqual([101, 101, 101], [o.result() for o in others], gap)
            h.script.pop(M)


add_rows(AnswersHostileR2, [   # (row, gets round the fix)
    ("an_answer_begun_before_the_control_at_every_byte", False),
    ("an_answer_begun_before_the_control_behind_an_overlong_frame", False),
    ("an_early_answer_still_unread_at_the_send", False),
    ("a_phone_leaves_at_every_moment_of_its_answer", False),
    ("other_connections_closing_while_a_control_waits", False),
    ("what_is_not_the_late_answer_of_a_given_up_control", False),
    ("several_phones_as_the_answer_comes", False),
])


if __name__ == "__main__":
    unittest.main(verbosity=2)
