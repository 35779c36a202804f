#!/usr/bin/python3
"""A hostile platform against the diagnosis script transfer 0x8FB5, one run
of the box: the pieces of two scripts never make one run, whatever the
platform's serial numbering. Every piece's text names its message and its
number, so a run made of two messages shows; each row says which whole
scripts may run and which must. Rows: pieces renumbered or continued after
a link loss, a sleep and a reconnect request; duplicates and a number past
the total; serials across the wrap; serials reused after a completed
script; ranges that overlap, interleaved or one after the other; a piece of
another total, a total that changes at the end; a single-frame script
between pieces; a piece with a plain body while the body cipher is on; a
one-piece split script; a piece sent again under a new serial; serials
reused for pieces of other bytes while a script is held. After each row a
single script is taken and its result comes back (nothing is left held)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xfer_hostile_support as S  # noqa: E402

A, B, C = b"A", b"B", b"C"

# the rows and their actions: xfer_hostile_support.ScriptRows
ROWS = [
    ("renumbered after a link loss",
     [("p", A, 1, 3, 0), ("p", A, 2, 3, 0), "drop",
      ("p", B, 1, 3, 0), ("p", B, 2, 3, 0), ("p", B, 3, 3, 0)],
     [(B, 3)], [(B, 3)]),
    ("continued after a link loss",
     [("p", A, 1, 3, 0), ("p", A, 2, 3, 0), "drop", ("p", A, 3, 3, 0)],
     [], []),
    ("continued after a sleep",
     [("p", A, 1, 3, 0), ("p", A, 2, 3, 0), "sleep", ("p", A, 3, 3, 0)],
     [], []),
    ("renumbered after a sleep",
     [("p", A, 1, 3, 0), ("p", A, 2, 3, 0), "sleep",
      ("p", B, 1, 3, 0), ("p", B, 2, 3, 0), ("p", B, 3, 3, 0)],
     [(B, 3)], [(B, 3)]),
    ("continued after a reconnect request",
     [("p", A, 1, 3, 0), ("p", A, 2, 3, 0), "reconnect", ("p", A, 3, 3, 0)],
     [], []),
    ("renumbered after a reconnect request",
     [("p", A, 1, 3, 0), ("p", A, 2, 3, 0), "reconnect",
      ("p", B, 3, 3, 0), ("p", B, 1, 3, 0), ("p", B, 2, 3, 0)],
     [(B, 3)], [(B, 3)]),
    ("serials across the wrap",
     [("p", A, 1, 4, 0), ("p", A, 2, 4, 0), ("p", A, 3, 4, 0), ("p", A, 4, 4, 0)],
     [(A, 4)], [(A, 4)], {"at": 65533}),
    ("serials across the wrap, out of order",
     [("p", A, 4, 4, 0), ("p", A, 2, 4, 0), ("p", A, 1, 4, 0), ("p", A, 3, 4, 0)],
     [(A, 4)], [(A, 4)], {"at": 65534}),
    ("serials reused after a completed script",
     [("p", A, 1, 3, 0), ("p", A, 2, 3, 0), ("p", A, 3, 3, 0), "acked",
      ("p", B, 1, 3, 0), ("p", B, 2, 3, 0), ("p", B, 3, 3, 0)],
     [(A, 3), (B, 3)], [(A, 3), (B, 3)]),
    ("overlapping ranges, interleaved",
     [("p", A, 1, 4, 0), ("p", B, 1, 4, 2), ("p", A, 2, 4, 0), ("p", B, 2, 4, 2),
      ("p", A, 3, 4, 0), ("p", B, 3, 4, 2), ("p", A, 4, 4, 0), ("p", B, 4, 4, 2)],
     [(A, 4), (B, 4)], []),
    ("overlapping ranges, the second whole",
     [("p", A, 1, 4, 0), ("p", A, 2, 4, 0),
      ("p", B, 1, 4, 1), ("p", B, 2, 4, 1), ("p", B, 3, 4, 1), ("p", B, 4, 4, 1)],
     [(B, 4)], [(B, 4)]),
    ("overlapping ranges, the first finished after the second began",
     [("p", A, 1, 3, 0), ("p", A, 2, 3, 0), ("p", B, 1, 3, 2), ("p", A, 3, 3, 0),
      ("p", B, 2, 3, 2), ("p", B, 3, 3, 2)],
     [(A, 3), (B, 3)], []),
    ("a piece of another total",
     [("p", A, 1, 3, 0), ("p", C, 2, 4, 0), ("p", A, 2, 3, 0), ("p", A, 3, 3, 0)],
     [(A, 3)], []),
    ("a total that changes at the end",
     [("p", A, 1, 3, 0), ("p", A, 2, 3, 0), ("p", C, 3, 4, 0), ("p", C, 4, 4, 0)],
     [], []),
    ("a single-frame script between pieces",
     [("p", A, 1, 3, 0), ("p", A, 2, 3, 0), ("s", C), ("p", A, 3, 3, 0)],
     [(A, 3), (C, 1)], [(C, 1)]),
    ("a piece with a plain body between enciphered ones",
     [("p", A, 1, 3, 0), ("plain", C, 2, 3, 0), ("p", A, 2, 3, 0), ("p", A, 3, 3, 0)],
     [(A, 3)], [(A, 3)]),
    ("duplicate pieces and a number past the total",
     [("p", A, 2, 3, 0), ("p", A, 2, 3, 0), ("p", C, 4, 3, 0), ("p", A, 1, 3, 0),
      ("p", A, 1, 3, 0), ("p", A, 3, 3, 0)],
     [(A, 3)], [(A, 3)]),
    ("a one-piece split script",
     [("p", A, 1, 1, 0)],
     [(A, 1)], [(A, 1)]),
    ("a piece sent again under a new serial, the message then whole under it",
     [("p", A, 1, 3, 0), ("p", A, 2, 3, 0), ("p", A, 2, 3, 2), ("p", A, 3, 3, 2),
      ("p", A, 1, 3, 2)],
     [(A, 3)], []),
    ("the same piece twice under serials of two messages",
     [("p", A, 1, 3, 0), ("p", A, 2, 3, 0), ("p", B, 2, 3, 5), ("p", B, 1, 3, 5),
      ("p", A, 3, 3, 0), ("p", B, 3, 3, 5)],
     [(A, 3), (B, 3)], []),
]

# A repeat of a held piece whose bytes differ is no re-send: the next script
# on reused serials never completes the held one.
REUSED = [
    ("serials reused for other content",
     [("p", A, 1, 3, 0), ("p", A, 2, 3, 0),
      ("p", B, 1, 3, 0), ("p", B, 2, 3, 0), ("p", B, 3, 3, 0)],
     [(B, 3)], []),
    ("serials reused for other content, out of order",
     [("p", A, 3, 3, 0), ("p", A, 1, 3, 0),
      ("p", B, 1, 3, 0), ("p", B, 2, 3, 0)],
     [(B, 3)], []),
]


class XferHostileScripts(S.ScriptRows, unittest.TestCase):
    def test_pieces_of_two_scripts_never_merge(self):
        self.rows(ROWS)

    def test_reused_serials_with_other_content(self):
        self.rows(REUSED[:1])

    def test_reused_serials_with_other_content_out_of_order(self):
        self.rows(REUSED[1:])


if __name__ == "__main__":
    unittest.main()
