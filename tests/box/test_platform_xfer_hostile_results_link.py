#!/usr/bin/python3
"""A hostile platform against a diagnosis result 0x0FB5 kept until the
platform has acknowledged it, across the link's losses and sleeps, one run
of the box (the result kept at most 45 s here,
"vyk.remote.diag_result_keep"): the link dropped after every whole send, a
sleep after every whole send, the acknowledgements of an older send after a
link loss (they do not end the newer one), and a result acknowledged only in
part before a link loss, whole after it. Each row: sent whole three times at
most and never after it ended; given up with a log line, its file deleted,
after its time, or delivered; a later script is taken (rows:
xfer_hostile_support.ResultRows)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xfer_hostile_support as S  # noqa: E402

KEEP = 45


def first_send_in_part(st, m):
    """The first send's first two pieces acknowledged, any later send whole."""
    fs = S.H.first_serial(m)
    st.setdefault("first_seq", fs)
    if fs == st["first_seq"]:
        return 0 if m.num <= 2 else None
    return 0


ROWS = [
    ("the link dropped after every send", lambda st, m: None, "drop_after_each_send",
     "given up"),
    ("a sleep after every send", lambda st, m: None, "sleep_after_each_send", "given up"),
    ("acknowledgements of an older send", lambda st, m: None, "old_acks_after_a_drop",
     "given up"),
    ("acknowledged in part, then the link lost", first_send_in_part,
     "drop_after_the_first_send", "delivered"),
]


class XferHostileResultsLink(S.ResultRows, unittest.TestCase):
    KEEP = KEEP

    def test_result_kept_only_within_its_bound(self):
        self.result_rows(ROWS)


if __name__ == "__main__":
    unittest.main()
