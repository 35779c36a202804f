#!/usr/bin/python3
"""A hostile head unit against the head-unit link's update display, second
round: every call that becomes a head-unit frame (getVersion, both kinds of
sendFile, startUpdate, the screens, the lists) with its answer sent early,
with every other call's answer and a media answer before its own, twice
in one segment, begun before the call and finished after it; the screen's
answer cut at every byte around the call; the answer of one kind of
sendFile to a sendFile of the other kind; a call and a near control
waiting together. The convention of tests/box/brix_r2_support.py: a stale answer
says "done", the call's own "busy" (-3) or its own version. One kxb for
every row."""
import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from brix_r2_support import (BY_NAME, DONE, ESCAPED, KINDS, M, WITHDRAWN,  # noqa: E402
                             DisplayBase, add_rows, wait_for)
from head_unit_r2 import splits  # noqa: E402


class DisplayHostileR2(DisplayBase):
    def others(self, kind):
        """The stale answers of every call but kind's own function (and
        but the other sendFile's, a row of its own), and a media answer."""
        return [k.stale for k in KINDS if k.key() != kind.key() and
                not (k.call[0] == kind.call[0] == "sendFile")] + [(M, bytes([DONE]))]

    # ------------------------------------------------------------ rows
    def row_every_call_with_stale_early_double_and_begun_answers(self):
        h = self.relink()
        for kind in KINDS:
            # early: the stale answer read before the call; then, once the
            # call's frame is out, every other call's answer before its own
            self.send(h, kind.stale)
            h.barrier()
            out = self.start_call(h, kind)
            for a in self.others(kind):
                self.send(h, a)
            h.barrier()
            self.send(h, kind.own)
            self.assertEqual(kind.result, self.answer_of(out), (kind.name, "early"))
            # twice: its own answer and a stale one in one segment; the next
            # call of the kind gets its own
            out = self.start_call(h, kind)
            h.raw(self.frame_of(h, kind.own) + self.frame_of(h, kind.stale))
            self.assertEqual(kind.result, self.answer_of(out), (kind.name, "twice"))
            h.barrier()
            # begun: the stale answer begun before the call, finished after
            stale = self.frame_of(h, kind.stale, **ESCAPED)
            h.raw(stale[:len(stale) // 2])
            time.sleep(0.2)
            out = self.start_call(h, kind)
            h.raw(stale[len(stale) // 2:])
            h.barrier()
            self.send(h, kind.own)
            self.assertEqual(kind.result, self.answer_of(out), (kind.name, "begun"))
            self.assertFalse(h.closed, kind.name)

    def row_a_screens_answer_begun_before_the_call_at_every_byte(self):
        h = self.relink()
        kind = BY_NAME["display_5"]
        stale = self.frame_of(h, kind.stale, **ESCAPED)
        for k, (head, rest) in enumerate(splits(stale), 1):
            for together in (False, True):
                h.raw(head)
                time.sleep(0.2)
                out = self.start_call(h, kind)
                if together:
                    h.raw(rest + self.frame_of(h, kind.own))
                else:
                    h.raw(rest)
                    h.barrier()
                    self.send(h, kind.own)
                self.assertEqual(kind.result, self.answer_of(out), (k, together))

    def the_other_sendfiles_answer(self, waiting, other):
        """sendFile of one kind waits; the head unit answers it as the other
        kind is answered (a description file's BRIX_CTRL 0x0201, an update
        package's BRIX_SEND_UPDATE_PACK), "done", then with its own."""
        h = self.fresh()
        kind, stale = BY_NAME[waiting], BY_NAME[other].stale
        out = self.start_call(h, kind)
        self.send(h, stale)
        h.barrier()
        self.send(h, kind.own)
        self.assertEqual(kind.result, self.answer_of(out), waiting)

    def row_a_package_answer_to_a_description_files_sendfile(self):
        self.the_other_sendfiles_answer("sendFile_scr2", "sendFile")

    def row_a_description_answer_to_a_packages_sendfile(self):
        self.the_other_sendfiles_answer("sendFile", "sendFile_scr2")

    def row_a_call_and_a_near_control_waiting_together(self):
        """A screen call and a volume control wait together and neither is
        answered: the first of their deadlines (the call's 5 s reply timer
        when it came first, the control's 6 s when it did) ends the link and
        both get one answer; the next head unit sends both late answers
        before it is asked anything, then the next call and control get
        their own. Then the control's phone leaves while the call waits:
        the call gets its own answer, the control's late answer reaches no
        next control."""
        kind = BY_NAME["display_5"]
        for first in ("call", "control"):
            h = self.fresh()
            n = len(h.media_frames())
            if first == "call":
                out = self.start_call(h, kind)
                time.sleep(0.5)
                c = self.control()
                self.sent(h, n + 1)
            else:
                c = self.control()
                self.sent(h, n + 1)
                time.sleep(2)
                out = self.start_call(h, kind)
            self.assertEqual(("reply", [-1]), self.answer_of(out), first)
            self.assertEqual(101, c.result(), first)
            self.assertTrue(h.wait_closed(60), first)
            h = self.relink(barrier=False)
            h.answer(DONE)
            self.send(h, kind.stale)
            h.barrier()
            out = self.start_call(h, kind)
            n = len(h.media_frames())
            c = self.control()
            self.sent(h, n + 1)
            h.answer(DONE)
            self.send(h, kind.own)
            self.assertEqual(100, c.result(), first)
            self.assertEqual(kind.result, self.answer_of(out), first)
        h = self.fresh()
        out = self.start_call(h, kind)
        leave = threading.Event()
        gone = self.count(WITHDRAWN)
        n = len(h.media_frames())
        self.control(hold_open=leave)
        self.sent(h, n + 1)
        leave.set()
        self.assertTrue(wait_for(lambda: self.count(WITHDRAWN) > gone, 60, 0.05))
        self.send(h, kind.own)
        h.answer(DONE)   # the given-up control's
        self.assertEqual(kind.result, self.answer_of(out))
        h.barrier()
        self.owed(h)


add_rows(DisplayHostileR2, [   # (row, gets round the fix)
    ("every_call_with_stale_early_double_and_begun_answers", False),
    ("a_screens_answer_begun_before_the_call_at_every_byte", False),
    # gets round: the waiting sendFile takes the answer of the other kind
    # of sendFile (0 from a BRIX_SEND_UPDATE_PACK 00 to a description
    # file's, 0 from a BRIX_CTRL 0x0201 resp 0 to a package's). Kept so by
    # design: the head unit's protocol ties both answers to sendFile by the
    # call alone, with nothing in them that tells which frame was sent.
    ("a_package_answer_to_a_description_files_sendfile", True),
    ("a_description_answer_to_a_packages_sendfile", True),
    ("a_call_and_a_near_control_waiting_together", False),
])


if __name__ == "__main__":
    unittest.main(verbosity=2)
