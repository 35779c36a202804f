#!/usr/bin/python3
"""A platform that reads its link slowly, against 100 live reports of a
kilobyte (200 in one row) posted at once, each row in turn on one box: it
reads 512 bytes a second for 15 s; 2 KiB a second for 30 s; it reads for
half a second in every three and a half for 20 s; it shuts its window for
15 s and then reads again. The loop "remote" is never held, the pool's
charge stays bounded, every report comes (first sent, or again as a kept
copy on a later link) and none twice as a first send, every frame whole, a
request answered and heartbeats going after each row."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import slow_hostile_support as S  # noqa: E402

ROWS = [
    ("trickle of 512 bytes a second", ("pace", 512), 100, 15),
    # each frame taken within a second or so, the box's output growing
    # behind it: heartbeats and their answers wait behind the reports
    ("steady trickle of 2 KiB a second", ("pace", 2048), 200, 30),
    ("reads only between bursts", ("bursts", 0.5, 3.0), 100, 20),
    ("window shut mid-frame, then read", ("stall",), 100, 15),
]


class PlatformSlowHostile(S.SlowRows, unittest.TestCase):
    def test_slow_readers(self):
        self.rows(ROWS)


if __name__ == "__main__":
    unittest.main()
