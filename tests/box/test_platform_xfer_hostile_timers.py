#!/usr/bin/python3
"""A hostile platform against the timer of a held split script 0x8FB5, one
run of the box: a held script that expires gets the failure answer and its
serials then carry another script whole; the timer of pieces dropped with
their connection, of a script that completed, of a script that runs and of
pieces a single script displaced never fires on the script that follows
(no failure answer naming it, its pieces not dropped, it runs whole, its
result comes once). Each row's pieces name their message and number (the
rows' actions: xfer_hostile_support.ScriptRows)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xfer_hostile_support as S  # noqa: E402

A, B, C = b"A", b"B", b"C"

ROWS = [
    ("expired: the failure answer, then the same serials carry another script",
     [("p", A, 1, 3, 0), ("p", A, 2, 3, 0), ("fails", A),
      ("p", B, 3, 3, 0), ("p", B, 1, 3, 0), ("p", B, 2, 3, 0)],
     [(B, 3)], [(B, 3)]),
    ("pieces dropped with their connection leave no timer",
     [("p", A, 1, 3, 0), ("p", A, 2, 3, 0), "drop", ("p", B, 1, 3, 0), ("p", B, 2, 3, 0),
      ("before", 14), ("at", 17), ("p", B, 3, 3, 0)],
     [(B, 3)], [(B, 3)], {"no_failure": [B]}),
    ("a completed script leaves no timer",
     [("p", A, 1, 3, 0), ("p", A, 2, 3, 0), ("p", A, 3, 3, 0), "acked", ("at", 6),
      ("p", B, 1, 3, 10), ("p", B, 2, 3, 10), ("at", 17), ("p", B, 3, 3, 10)],
     [(A, 3), (B, 3)], [(A, 3), (B, 3)], {"no_failure": [A, B]}),
    ("a script that runs past its pieces' time gets its result only",
     ["silent", ("p", A, 1, 3, 0), ("p", A, 2, 3, 0), ("at", 11), ("p", A, 3, 3, 0),
      ("at", 16), ("s", C), ("at", 19), ("answer", A, 3), "answering"],
     [(A, 3)], [(A, 3)], {"no_failure": [A, C]}),
    ("pieces displaced by a single script leave no timer on it",
     ["silent", ("p", A, 1, 3, 0), ("p", A, 2, 3, 0), ("at", 2), ("s", C), ("at", 19),
      ("answer", C, 1), "answering"],
     [(C, 1)], [(C, 1)], {"no_failure": [C]}),
]


class XferHostileTimers(S.ScriptRows, unittest.TestCase):
    def test_held_script_timer(self):
        self.rows(ROWS)


if __name__ == "__main__":
    unittest.main()
