#!/usr/bin/python3
"""A hostile head unit against the head-unit link's answers: every answer
of the head unit reaches only the phone control (or update-display call) it
answers, and every control gets exactly one answer, whatever the head unit
sends: duplicates, answers nothing asked for, answers of other commands,
empty, broken, oversized and unterminated frames, late answers, a frame
left open across a lost and re-made link, a phone leaving and another
arriving, two controls on one connection, a burst of controls, the screen
switch, update-display answers crossing near-control answers, a flood.

Convention of the table: what the head unit sends that answers nothing
says "failed" (0); the answer a control is owed says "done" (1), so a
control that gets anything but its own answer ends 101, not 100. Every row
starts on a fresh link (a lost link ends whatever the last row left
waiting). One kxb for every row."""
import os
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import brix_box_support as box  # noqa: E402
from brix_box_support import HAPP, HUAPI, LINKED, sh  # noqa: E402
from entry_support import wait_for  # noqa: E402
import head_unit as hu  # noqa: E402
from head_unit_hostile import Control, HostileHeadUnit  # noqa: E402
from phone_app import PATHS, read_to_close  # noqa: E402

M = hu.MEDIA_CTRL
DONE, FAILED = 1, 0
VOL_UP = ("volume", {"type": 0, "state": 1})          # MEDIA_CTRL 01 11


class AnswersHostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        box.prepare()
        sh("ip link add hu0 type dummy && ip addr add 2.2.2.2/24 dev hu0 && "
           "ip addr add 2.2.2.3/24 dev hu0 && ip link set hu0 up")
        box.start(cls)
        cls.hu = None

    @classmethod
    def tearDownClass(cls):
        if cls.hu:
            cls.hu.stop()
        cls.k.kill()

    # ------------------------------------------------------------ helpers
    def count(self, needle):
        return sum(needle in l for l in self.k.lines())

    def relink(self, barrier=True):
        """The head unit of the row on a fresh link; barrier: its first
        exchange done (a row that leaves bytes for the new link skips it)."""
        n = self.count(LINKED)
        if AnswersHostile.hu:
            AnswersHostile.hu.stop()
        h = AnswersHostile.hu = HostileHeadUnit(source="2.2.2.3").start(timeout=60)
        self.assertTrue(wait_for(lambda: self.count(LINKED) > n, 60), self.k.stderr()[-3000:])
        if barrier:
            h.barrier()
        return h

    def control(self, what=VOL_UP, timeout=90.0, hold_open=None):
        path, params = what
        return Control(self.app, PATHS[path], params, timeout, hold_open)

    def sent(self, h, n, timeout=60.0):
        """Until the box has sent the head unit n MEDIA_CTRL frames on this link."""
        self.assertTrue(wait_for(lambda: len(h.media_frames()) >= n, timeout),
                        "the box sent %d MEDIA_CTRL frames, not %d" % (len(h.media_frames()), n))

    def owed(self, h, n=1):
        """A control sent to the head unit and answered by it "done": 100."""
        c = self.control()
        self.sent(h, n)
        h.answer(DONE)
        self.assertEqual(100, c.result())

    def hu_call(self, member, sig, args):
        """An update-display call sent without waiting; its outcome list."""
        out = []
        self.c.call_async(HUAPI, member, sig, args, out, timeout=60)
        return out

    def hu_wait(self, out, timeout=60.0):
        end = time.monotonic() + timeout
        while not out and time.monotonic() < end:
            self.c.pump(0.05)
        self.assertTrue(out, "no answer to the update-display call")
        return out[0]

    def alive(self):
        self.assertIsNone(self.k.p.poll(), self.k.stderr()[-3000:])

    # ------------------------------------------------------------ rows
    def row_duplicates_in_one_segment(self):
        h = self.relink()
        c = self.control()
        self.sent(h, 1)
        h.raw(h.frame(M, bytes([DONE])) + h.frame(M, bytes([FAILED])) * 3)
        self.assertEqual(100, c.result())
        h.barrier()
        self.owed(h, 2)

    def row_a_duplicate_after_the_answer(self):
        h = self.relink()
        self.owed(h, 1)
        h.answer(FAILED)
        h.answer(FAILED)
        h.barrier()
        self.owed(h, 2)

    def row_answers_nothing_asked_for(self):
        h = self.relink()
        for _ in range(3):
            h.answer(FAILED)
        h.send(M, bytes([FAILED]) + b"\x11" * 3000)
        h.barrier()
        self.owed(h, 1)

    def row_answers_of_other_commands(self):
        h = self.relink()
        c = self.control()
        self.sent(h, 1)
        for cmd in (hu.LINK_PROBE, hu.BRIX_POWER_CTRL, hu.BRIX_ASK_VERSION,
                    hu.BRIX_SEND_UPDATE_PACK, 0x51, 0x4F, 0xD0, 0x00, 0xFF):
            h.send(cmd, bytes([FAILED]))
        h.send(hu.BRIX_CTRL, bytes([0x02, 0x00, 1, FAILED]))
        h.send(hu.BRIX_OPTION_REPORT, bytes([4, 0, 0, 1, 0]))
        # a MEDIA_CTRL of another version, vendor or device is still one:
        # left out, it would be the control's answer
        h.barrier()
        h.answer(DONE)
        self.assertEqual(100, c.result())

    def row_broken_frames_before_the_answer(self):
        h = self.relink()
        c = self.control()
        self.sent(h, 1)
        good = h.frame(M, bytes([FAILED]))
        h.raw(h.frame(M, bytes([FAILED]), cksum=(good[1] + 1) & 0xFF))   # bad sum
        h.raw(b"\x7e\x7e")                                                # empty frame
        h.raw(b"\x7e\x7d\x05\x00\x00\x00\x00\x00\x50\x00\x7e")           # bad escape
        h.raw(b"\x7e\x50\x00\x7e")                                        # too short
        h.raw(h.frame(M, b""))                                            # empty body
        h.barrier()
        h.answer(DONE)
        self.assertEqual(100, c.result())

    def row_an_oversized_answer(self):
        """An answer of 6000 bytes, then the owed one: one answer for the
        control (the big one taken or dropped), and the one left over
        reaches no later control."""
        h = self.relink()
        c = self.control()
        self.sent(h, 1)
        h.send(M, bytes([FAILED]) + b"\x22" * 6000)
        h.answer(DONE)
        self.assertIn(c.result(), (100, 101))
        h.answer(FAILED)
        h.barrier()
        self.owed(h, 2)

    def row_an_answer_dribbled_byte_by_byte(self):
        h = self.relink()
        c = self.control()
        self.sent(h, 1)
        for b in h.frame(M, bytes([DONE])):
            h.raw(bytes([b]))
            time.sleep(0.05)
        self.assertEqual(100, c.result())

    def row_an_unasked_answer_left_open(self):
        """An answer sent while nothing waits, its end flag missing: the
        start flag of the control's own answer would close it."""
        h = self.relink()
        h.raw(h.frame(M, bytes([FAILED]), end=False))
        time.sleep(0.5)   # read by the box before the control exists
        c = self.control()
        self.sent(h, 1)
        h.answer(DONE)
        self.assertEqual(100, c.result())

    def row_a_frame_left_open_across_a_new_link(self):
        """The last head unit leaves an answer without its end flag; the
        next head unit's first frame (its answer to the next control) would
        close it."""
        h = self.relink()
        h.raw(h.frame(M, bytes([FAILED]), end=False))
        time.sleep(0.5)
        h = self.relink(barrier=False)
        c = self.control()
        self.sent(h, 1)
        h.answer(DONE)
        self.assertEqual(100, c.result())

    def row_a_display_answer_left_open_across_a_new_link(self):
        """The same for the update display: the old link's BRIX_CTRL
        answer ("done") left open; the new head unit answers "busy" (-3)."""
        h = self.relink()
        h.raw(h.frame(hu.BRIX_CTRL, bytes([0x02, 0x00, 1, 0]), end=False))
        time.sleep(0.5)
        h = self.relink(barrier=False)
        out = self.hu_call("display", "us", [5, ""])
        h.wait_frame(hu.BRIX_CTRL, body=bytes([0x02, 0x00, 0]))
        h.send(hu.BRIX_CTRL, bytes([0x02, 0x00, 1, 4]))
        self.assertEqual(("reply", [-3]), self.hu_wait(out))

    def row_the_head_unit_goes_while_a_control_waits(self):
        h = self.relink()
        c = self.control()
        self.sent(h, 1)
        h = self.relink()
        self.assertEqual(101, c.result())
        # the lost link's answer, replayed by the next head unit before it
        # is asked anything
        h.answer(FAILED)
        h.barrier()
        self.owed(h, 1)

    def row_power_mode_off_while_a_control_waits(self):
        """The link closed by power mode off: the waiting control is
        answered once, and the next link's controls get their own."""
        h = self.relink()
        c = self.control()
        self.sent(h, 1)
        n = self.count("powermode on, start brix server")
        HAPP.post("EVENT_APP_POWERMODE", on=0)
        self.assertEqual(101, c.result())
        h.answer(FAILED)   # too late: the link is gone
        HAPP.post("EVENT_APP_POWERMODE", on=1)
        self.assertTrue(wait_for(lambda: self.count("powermode on, start brix server") > n, 60))
        h = self.relink()
        self.owed(h, 1)

    def row_a_late_answer_after_the_wait_for_it(self):
        """The head unit answers its probes at once and a control only once
        the box has stopped waiting for that answer; then the next control
        is sent and the late answer ("failed") comes before its own."""
        h = self.relink()
        heard = self.count("media controls heard again")
        c = self.control()
        self.sent(h, 1)
        self.assertEqual(101, c.result())   # its deadline
        self.assertTrue(wait_for(lambda: self.count("media controls heard again") > heard, 90, 0.1))
        c = self.control()
        self.sent(h, 2)
        h.answer(FAILED)   # the first control's
        h.answer(DONE)
        self.assertEqual(100, c.result())

    def row_a_phone_leaves_and_another_arrives(self):
        """The first phone's control waits and the phone leaves; the next
        phone's request (likely on the same descriptor) is half sent when
        the head unit answers the first: it gets its own answer only."""
        h = self.relink()
        gone = self.count("withdrawn, its app has gone")
        leave = threading.Event()
        self.control(hold_open=leave)
        self.sent(h, 1)
        leave.set()
        self.assertTrue(wait_for(lambda: self.count("withdrawn, its app has gone") > gone, 60, 0.05))
        # a logout of a driver never logged in: 104
        req = self.app.request("/rest/logout", self.app.common_body())
        s = socket.create_connection(("192.168.48.100", 5001), timeout=30)
        try:
            s.sendall(req[:-5])
            h.answer(DONE)   # the first phone's
            h.barrier()
            s.sendall(req[-5:])
            raw, closed = read_to_close(s, 60)
        finally:
            s.close()
        self.assertTrue(closed)
        self.assertEqual(1, raw.count(b"HTTP/1.1 "), raw)
        self.assertEqual(104, self.app.answer_of(raw)["result"], raw)

    def row_two_controls_on_one_connection(self):
        """Two controls pipelined on one connection: one answer on it, the
        first control's, whatever becomes of the second."""
        h = self.relink()
        two = (self.app.request(PATHS["volume"], self.app.common_body({"type": 0, "state": 1})) +
               self.app.request(PATHS["volume"], self.app.common_body({"type": 1, "state": 1})))
        s = self.app.send_raw(two, timeout=60)
        try:
            self.sent(h, 1)
            h.answer(DONE)
            raw, closed = read_to_close(s, 60)
        finally:
            s.close()
        self.assertTrue(closed)
        self.assertEqual(1, raw.count(b"HTTP/1.1 "), raw)
        self.assertEqual(100, self.app.answer_of(raw)["result"], raw)
        self.assertEqual(b"\x01\x11", h.media_frames()[0])
        h.answer(FAILED)
        h.barrier()
        self.owed(h, len(h.media_frames()) + 1)

    def row_a_burst_of_controls(self):
        """Six phones at once, each control its own frame; the head unit
        answers each frame after a while, "done" for some and "failed" for
        the others: every phone gets one answer, the one of its own frame
        (or 101 when its control never went)."""
        h = self.relink()
        controls = [("volume", {"type": 0, "state": 1}, b"\x01\x11", DONE),
                    ("volume", {"type": 0, "state": 0}, b"\x01\x12", FAILED),
                    ("volume", {"type": 1, "state": 1}, b"\x01\x13", DONE),
                    ("volume", {"type": 1, "state": 0}, b"\x01\x14", FAILED),
                    ("radio", {"type": 4, "state": 0}, b"\x02\x06", DONE),
                    ("audio", {"type": 1, "state": 0}, b"\x03\x04", FAILED)]
        verdict = {body: v for _, _, body, v in controls}
        h.script[M] = lambda body: threading.Timer(
            0.3, h.answer, (verdict.get(bytes(body), FAILED),)).start()
        cs = [self.control((p, params)) for p, params, _, _ in controls]
        results = [c.result() for c in cs]
        went = h.media_frames()
        self.assertGreaterEqual(len(went), 1)
        for (path, params, body, v), r in zip(controls, results):
            want = (100 if v == DONE else 101) if body in went else 101
            self.assertEqual(want, r, (path, params, went, results))
        h.script.pop(M)

    def row_display_and_near_answers_crossing(self):
        h = self.relink()
        # the display waits; media answers and other functions' answers
        # are not its answer
        out = self.hu_call("display", "us", [5, ""])
        h.wait_frame(hu.BRIX_CTRL, body=bytes([0x02, 0x00, 0]))
        h.answer(DONE)
        h.send(hu.BRIX_CTRL, bytes([0x01, 0x00, 1, 0]))
        h.send(hu.BRIX_CTRL, bytes([0x04, 0x00, 1, 0]))
        h.send(hu.BRIX_CTRL, bytes([0x02, 0x00, 1, 4]))
        self.assertEqual(("reply", [-3]), self.hu_wait(out))
        # both wait; each answer goes to its own, in either order
        for media_first in (True, False):
            out = self.hu_call("display", "us", [5, ""])
            n = len(h.seen(hu.BRIX_CTRL))
            self.assertTrue(wait_for(lambda: len(h.seen(hu.BRIX_CTRL)) > n))
            m = len(h.media_frames())
            c = self.control()
            self.sent(h, m + 1)
            if media_first:
                h.answer(DONE)
                h.send(hu.BRIX_CTRL, bytes([0x02, 0x00, 1, 4]))
            else:
                h.send(hu.BRIX_CTRL, bytes([0x02, 0x00, 1, 4]))
                h.answer(DONE)
            self.assertEqual(("reply", [-3]), self.hu_wait(out), media_first)
            self.assertEqual(100, c.result(), media_first)

    def row_a_flood(self):
        """A frame of 256 KiB, far past the receive bound, while the phone
        app is served: the loop is not held, the frame is never decoded
        (no "resp from brix" for it), and the next control gets its own
        answer."""
        h = self.relink()
        heard = self.count("resp from brix")
        big = h.frame(M, bytes([FAILED]) + b"\x33" * (256 * 1024))
        t = threading.Thread(target=lambda: h.raw(big), daemon=True)
        t.start()
        req = self.app.request("/rest/logout", self.app.common_body())
        raw, closed = self.app.raw(req, timeout=60)
        self.assertEqual(104, self.app.answer_of(raw)["result"], raw)
        t.join(120)
        h.barrier(120)
        self.assertEqual(heard, self.count("resp from brix"))
        self.owed(h, 1)

    def row_a_late_answer_repeated(self):
        """A control given up at its deadline; its late answer comes, and
        again once the next control has gone (a duplicate): the next
        control, when it went to the head unit, gets its own answer."""
        h = self.relink()
        c = self.control()
        self.sent(h, 1)
        self.assertEqual(101, c.result())
        h.answer(FAILED)
        h.barrier()
        c = self.control()
        went = wait_for(lambda: len(h.media_frames()) >= 2 or c.done.is_set(), 60)
        self.assertTrue(went)
        if len(h.media_frames()) >= 2:
            h.answer(FAILED)   # the first control's, once more
            h.answer(DONE)
            self.assertEqual(100, c.result())
        else:
            self.assertEqual(101, c.result())

    def row_a_late_display_answer(self):
        """An update-display call the head unit answers only after the
        D-Bus server has stopped waiting; then the same call again, which
        the head unit answers "busy" (-3) after the late "done" of the
        first."""
        h = self.relink()
        first = self.hu_call("display", "us", [5, ""])
        h.wait_frame(hu.BRIX_CTRL, body=bytes([0x02, 0x00, 0]))
        r1 = self.hu_wait(first, 90)
        n = len(h.seen(hu.BRIX_CTRL))
        second = self.hu_call("display", "us", [5, ""])
        h.wait_frame(hu.BRIX_CTRL, count=n + 1, body=bytes([0x02, 0x00, 0]))
        h.send(hu.BRIX_CTRL, bytes([0x02, 0x00, 1, 0]))   # the first call's
        h.send(hu.BRIX_CTRL, bytes([0x02, 0x00, 1, 4]))
        self.assertEqual(("reply", [-3]), self.hu_wait(second), r1)

    def row_the_screen_switch_is_answered(self):
        """The screen switch, which the head unit never answers: the phone
        still gets one answer."""
        h = self.relink()
        lcd = self.control(("lcd", {"Switch": 1}), timeout=30)
        h.wait_frame(hu.BRIX_POWER_CTRL, body=b"\x01")
        self.assertEqual(1, len(lcd.answers()), lcd.raw)

    def row_a_media_answer_after_the_screen_switch(self):
        """A media answer after the screen switch (alone, and while a media
        control waits) reaches only a media control owed it."""
        h = self.relink()
        c = self.control()
        self.sent(h, 1)
        lcd = [self.control(("lcd", {"Switch": 2}))]
        h.answer(DONE)
        self.assertEqual(100, c.result())
        lcd.append(self.control(("lcd", {"Switch": 0})))
        h.wait_frame(hu.BRIX_POWER_CTRL, body=b"\x00")
        h.answer(FAILED)
        h.barrier()
        self.owed(h, 2)
        for x in lcd:
            x.leave()
            self.assertLessEqual(len(x.answers()), 1, x.raw)


box.add_rows(AnswersHostile, [   # (row, gets round the fix)
    ("duplicates_in_one_segment", False),
    ("a_duplicate_after_the_answer", False),
    ("answers_nothing_asked_for", False),
    ("answers_of_other_commands", False),
    ("broken_frames_before_the_answer", False),
    ("an_oversized_answer", False),
    ("an_answer_dribbled_byte_by_byte", False),
    ("an_unasked_answer_left_open", True),
    ("a_frame_left_open_across_a_new_link", True),
    ("a_display_answer_left_open_across_a_new_link", True),
    ("the_head_unit_goes_while_a_control_waits", False),
    ("power_mode_off_while_a_control_waits", False),
    ("a_late_answer_after_the_wait_for_it", True),
    ("a_late_answer_repeated", True),
    ("a_late_display_answer", True),
    ("a_phone_leaves_and_another_arrives", False),
    ("two_controls_on_one_connection", False),
    ("a_burst_of_controls", False),
    ("the_screen_switch_is_answered", True),
    ("a_media_answer_after_the_screen_switch", False),
    ("display_and_near_answers_crossing", False),
    ("a_flood", False),
])


if __name__ == "__main__":
    unittest.main(verbosity=2)
