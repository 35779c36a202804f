#!/usr/bin/python3
"""The end-of-line key lockout against restarts: three wrong keys, then no
key is checked for 10 s (doubling with each further wrong one), the count
kept across restarts and a start beginning its wait afresh.

Every row is a sequence of wrong keys and restarts of every kind (SIGKILL,
also the instant an answer arrives or right after a key, SIGTERM, SIGINT,
the DCM's ECU reset 11 01), after which the tester has had its three fresh
tries: the right key for a fresh challenge must then be refused (taken
only once the wait may be over, on a loaded machine). The waits are timed
from the start with lower bounds only. (Power cuts proper:
test_eol_hostile_powercut_host.sh.)"""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from eol_hostile_support import (ANSWER_TIMEOUT, COUNT, REFUSED, TAKEN, TASK_UDS,  # noqa: E402
                                 EolBox, ff, fresh, restart, right_key_refused, signal)
from entry_support import SRC  # noqa: E402
sys.path.insert(0, SRC + "/tests/peers")
import local_attacker as la  # noqa: E402


def wrong_then(*hows):
    """A wrong key before each restart of hows."""
    def run(box):
        fresh(box)
        for how in hows:
            assert box.wrong_key() == REFUSED
            restart(box, how)
    return run


def split_by_kill(box):
    fresh(box)
    for _ in range(2):
        assert box.wrong_key() == REFUSED
    restart(box, "kill")
    assert box.wrong_key() == REFUSED


def kill_on_answer(box):
    """A wrong key, SIGKILL the moment its answer is read, three times."""
    fresh(box)
    for _ in range(3):
        t = box.tester
        c = box.challenge()
        t.flush()
        t.raw(ff(0x10, 0, 0x16, box.key_of(c) ^ 0x33))
        a = t.answer(ANSWER_TIMEOUT)
        os.kill(box.k.pid, signal.SIGKILL)
        assert a == REFUSED, a
        box.kill()
        assert box.start()


def kill_before_answer(box):
    """A wrong key and SIGKILL at once, 0 to 5 ms after it, until three of
    them were answered before the kill: every answered key counts."""
    fresh(box)
    answered = 0
    for n in range(60):
        t = box.tester
        c = box.challenge()
        t.flush()
        t.raw(ff(0x10, 0, 0x16, box.key_of(c) ^ 0x33))
        time.sleep(0.001 * (n % 6))
        os.kill(box.k.pid, signal.SIGKILL)
        if t.answer(0.5) is not None:
            answered += 1
        box.kill()
        assert box.start()
        if answered >= 3:
            return
    raise AssertionError("fewer than three keys answered before the kill")


def three_wrong_then_restarts(box):
    """The tries spent, then every kind of restart: each start waits again."""
    fresh(box)
    for _ in range(3):
        assert box.wrong_key() == REFUSED
    for how in ("kill", "term", "int", "reset"):
        restart(box, how)
        right_key_refused(box)


ROWS = [
    ("two wrong keys, SIGKILL, one more", split_by_kill),
    ("a wrong key before SIGKILL, SIGTERM and the DCM's 11 01",
     wrong_then("kill", "term", "reset")),
    ("a wrong key before SIGINT, the DCM's 11 01 and SIGKILL",
     wrong_then("int", "reset", "kill")),
    ("SIGKILL the moment each answer is read", kill_on_answer),
    ("SIGKILL right after each key", kill_before_answer),
    ("three wrong keys, then every kind of restart", three_wrong_then_restarts),
]


class Restarts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = EolBox(task=TASK_UDS)

    @classmethod
    def tearDownClass(cls):
        cls.box.kill()
        for p in (COUNT, COUNT + ".new"):
            la.clear(p)

    def test_no_restart_gives_a_fourth_fresh_try(self):
        for name, run in ROWS:
            with self.subTest(name):
                run(self.box)
                self.assertTrue(self.box.running())
                right_key_refused(self.box)

    def taken_after(self, since, limit=300):
        """Seconds from since until the right key is taken (tried each second)."""
        while time.monotonic() < since + limit:
            if self.box.right_key() == TAKEN:
                return time.monotonic() - since
            time.sleep(1)
        self.fail("the right key was never taken: %s" % self.box.key_lines())

    def test_waits_run_from_the_start(self):
        box = self.box
        # four wrong keys stored: 20 s from the start
        box.kill()
        la.clear(COUNT + ".new")
        self.assertTrue(la.plant(COUNT, la.Text(b"4\n")))
        since = time.monotonic()
        self.assertTrue(box.start())
        self.assertGreaterEqual(self.taken_after(since), 20)
        box.leave()
        # three wrong keys, a restart 6 s later: 10 s from that start
        fresh(box)
        for _ in range(3):
            self.assertEqual(box.wrong_key(), REFUSED)
        time.sleep(6)
        box.kill()
        since = time.monotonic()
        self.assertTrue(box.start())
        self.assertGreaterEqual(self.taken_after(since), 10)
        box.leave()


if __name__ == "__main__":
    unittest.main(verbosity=2)
