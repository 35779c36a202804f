#!/usr/bin/python3
"""A hostile platform against a diagnosis result 0x0FB5 kept until the
platform has acknowledged it, one run of the box (the result kept at most
20 s here, "vyk.remote.diag_result_keep"): never acknowledged, acknowledged
but for its last or its first piece, a piece refused, re-send requests for
every piece and no acknowledgement. Each row: the result is kept its time
(a later script refused meanwhile) unless refused, then given up with a log
line and its file deleted, sent whole three times at most and never after,
and a later script is taken (rows: xfer_hostile_support.ResultRows)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xfer_hostile_support as S  # noqa: E402

KEEP = 20

ROWS = [
    ("never acknowledged", lambda st, m: None, None, "given up"),
    ("acknowledged but its last piece", lambda st, m: 0 if m.num < m.total else None, None,
     "given up"),
    ("acknowledged but its first piece", lambda st, m: 0 if m.num > 1 else None, None,
     "given up"),
    ("a piece refused", lambda st, m: 1 if m.num == 2 else 0, None, "given up", "early"),
    ("re-send requests for every piece, none acknowledged", lambda st, m: None,
     "resend_requests", "given up"),
]


class XferHostileResults(S.ResultRows, unittest.TestCase):
    KEEP = KEEP

    def test_result_kept_only_within_its_bound(self):
        self.result_rows(ROWS)


if __name__ == "__main__":
    unittest.main()
