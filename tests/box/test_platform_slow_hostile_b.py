#!/usr/bin/python3
"""A platform that leaves the box's output waiting on a link, against 40
live reports of a kilobyte posted at once, each row in turn on one box: it
never reads that link again (kept open, its window shut); it stops reading
and the box sleeps and wakes; it stops reading and the modem goes offline
and back. The loop "remote" is never held, the pool's charge stays
bounded, the next link begins with the login and carries nothing of the
old one's output but kept copies sent again, every report comes and none
twice as a first send, every frame whole, a request answered and
heartbeats going after each row."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import slow_hostile_support as S  # noqa: E402

ROWS = [
    ("never reads that link again", ("dead",), 40, 3),
    ("sleep while output waits", ("sleep",), 40, 3),
    ("modem offline while output waits", ("modem",), 40, 3),
]


class PlatformSlowHostileB(S.SlowRows, unittest.TestCase):
    def test_output_left_waiting(self):
        self.rows(ROWS)


if __name__ == "__main__":
    unittest.main()
