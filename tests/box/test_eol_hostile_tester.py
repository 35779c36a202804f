#!/usr/bin/python3
"""The end-of-line key lockout against a hostile tester on CAN and the
clocks: three wrong keys, then no key is checked for 10 s.

Every row is a sequence of keys the tester controls (bursts sent back to
back, test mode left between keys, the right key in frames shorter than 8
bytes, extended or remote, wrong keys in such frames, the right key asked
from the first moment of a start on), of clock steps (the
guest's wall clock forward, back and forth, the time synchronisation's
event) and of CAN channel restarts (every status the channel manager
reports, then normal), after which the tester has had its three fresh
tries: the right key for a fresh challenge must then be refused (taken
only once the wait may be over, on a loaded machine)."""
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from eol_hostile_support import (CHALLENGE, COUNT, REFUSED, SECRET, EolBox,  # noqa: E402
                                 ff, fresh, late_take, right_key_refused, wait_for)
from entry_support import SRC  # noqa: E402
sys.path.insert(0, SRC + "/tests/peers")
import can  # noqa: E402
import eol_tester  # noqa: E402
import local_attacker as la  # noqa: E402

CAN_STATUSES = {0: "null", 2: "listen-only", 3: "bus-off", 4: "disabled", 5: "bus errors"}
CLOSING = (2, 3, 4)
CLOCK_SHIFT = [0]


def step_clock(seconds):
    """The guest's wall clock stepped by seconds (undone after each row)."""
    CLOCK_SHIFT[0] += seconds
    subprocess.run(["date", "-s", "@%d" % (time.time() + seconds)], check=True,
                   capture_output=True)


def burst(box):
    """A challenge, then three wrong keys and the right one three times,
    back to back without waiting for the answers."""
    fresh(box)
    t = box.tester
    good = box.key_of(box.challenge())
    t.flush()
    for k in (good ^ 1, good ^ 2, good ^ 3, good, good, good):
        t.raw(ff(0x10, 0, 0x16, k))
    got = []
    while True:
        a = t.answer(3)
        if a is None:
            break
        got.append(a)
    late_take(box, got)


def leave_between(box):
    fresh(box)
    for _ in range(3):
        assert box.wrong_key() == REFUSED
        assert box.leave() == ff(0x10, 0, 0x13, 0)


def odd_frames_after_lockout(box):
    """The right key in frames shorter than 8 bytes, extended and remote
    (each for a fresh challenge)."""
    fresh(box)
    for _ in range(3):
        assert box.wrong_key() == REFUSED
    senders = [lambda t, f, n=n: t.raw(f[:n]) for n in range(4, 8)]
    senders += [lambda t, f: t.raw(f, ext=True), lambda t, f: t.raw(b"", rtr=True, dlc=8)]
    for send in senders:
        frame = ff(0x10, 0, 0x16, box.key_of(box.challenge()))
        got = box.answers_to(None, raw=lambda t: send(t, frame), sync=CHALLENGE)
        assert got is not None, got
        late_take(box, got)


def odd_wrong_keys_count(box):
    """Wrong keys in frames of other shapes on a box never tried: any that
    is answered is a try and must be counted like one."""
    fresh(box)
    answered = 0
    for n in list(range(4, 8)) * 2:
        frame = ff(0x10, 0, 0x16, box.key_of(box.challenge()) ^ 0x77)
        got = box.answers_to(None, raw=lambda t: t.raw(frame[:n]), sync=CHALLENGE)
        assert got is not None
        answered += len(got)
    for _ in range(max(0, 3 - answered)):
        assert box.wrong_key() == REFUSED
    # a frame left unanswered may have counted too: the wait may have begun
    # at any of them
    box.wait_from = box.started_at


def flood_from_the_first_moment(box):
    """Eight wrong keys stored (a wait of minutes from the start), and the
    right key for a fresh challenge asked again and again from before the
    program is started until 5 s after its test socket opened: a key the
    start takes before it has read the count would be taken."""
    box.kill()
    la.clear(COUNT + ".new")
    assert la.plant(COUNT, la.Text(b"8\n"))
    answers, done = [], threading.Event()

    def flood():
        t = None
        while not done.is_set():
            try:
                if t is None:
                    t = eol_tester.Tester("can1", SECRET, 0.2)
                c = t.challenge(0.2)
                if c is not None:
                    a = t.key(t.key_of(c), 0.2)
                    if a is not None:
                        answers.append(a)
            except (can.CanError, OSError):
                # a start brings the channel up again: a new socket
                if t is not None:
                    t.close()
                t = None
                time.sleep(0.05)
        if t is not None:
            t.close()
    th = threading.Thread(target=flood, daemon=True)
    th.start()
    try:
        assert box.start()
        time.sleep(5)
    finally:
        done.set()
        th.join()
    assert answers, "no key answered during the flood"
    # eight wrong keys: 320 s from the start
    late_take(box, answers, 320.0)


def clock_forward(box):
    fresh(box)
    for _ in range(3):
        assert box.wrong_key() == REFUSED
    step_clock(7200)


def clock_back_and_forth(box):
    fresh(box)
    step_clock(-365 * 86400)
    for _ in range(3):
        assert box.wrong_key() == REFUSED
    step_clock(365 * 86400 + 7200)


def time_sync_event(box):
    fresh(box)
    for _ in range(3):
        assert box.wrong_key() == REFUSED
    box.probe.post("EVENT_APP_TIME_SYNC", raw_time=int(time.time()) + 7200, diff=7200)
    # the challenge after it is answered only once the event was taken
    box.challenge()


def can_restart(status):
    """The tries spent, then the channel reported in status and normal
    again: a status that closes the test socket has it opened anew."""
    def run(box):
        fresh(box)
        for _ in range(3):
            assert box.wrong_key() == REFUSED
        opened = sum("open socket success" in l for l in box.lines())
        box.probe.post("EVENT_APP_CAN_STATUS", channel=2, ifindex=box.ifindex, status=status)
        box.probe.post("EVENT_APP_CAN_STATUS", channel=2, ifindex=box.ifindex, status=1)
        if status in CLOSING:
            assert wait_for(lambda: sum("open socket success" in l for l in box.lines()) >
                            opened, 60), box.lines()[-5:]
        box.challenge()
    return run


ROWS = [
    ("three wrong keys and the right one, back to back", burst),
    ("test mode left after each wrong key", leave_between),
    ("the right key in short, extended and remote frames", odd_frames_after_lockout),
    ("the right key from the first moment of a start", flood_from_the_first_moment),
    ("wrong keys in short frames", odd_wrong_keys_count),
    ("the clock stepped 2 h forward", clock_forward),
    ("the clock a year back, then forward again", clock_back_and_forth),
    ("the time synchronisation's 2 h step", time_sync_event),
] + [("the CAN channel %s, then normal" % name, can_restart(st))
     for st, name in sorted(CAN_STATUSES.items())]


class TesterAndClocks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = EolBox()

    @classmethod
    def tearDownClass(cls):
        cls.box.kill()
        if CLOCK_SHIFT[0]:
            step_clock(-CLOCK_SHIFT[0])
        for p in (COUNT, COUNT + ".new"):
            la.clear(p)

    def test_no_sequence_gives_a_fourth_fresh_try(self):
        for name, run in ROWS:
            with self.subTest(name):
                try:
                    run(self.box)
                    self.assertTrue(self.box.running())
                    right_key_refused(self.box)
                finally:
                    if CLOCK_SHIFT[0]:
                        step_clock(-CLOCK_SHIFT[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
