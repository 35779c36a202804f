#!/usr/bin/python3
"""The end-of-line key lockout against whatever a local attacker leaves at
the count of wrong keys, "/data/eol_key_fails", before the program starts.

Every row stands for a box whose earlier tester already spent its three
tries (or more): the count is replaced by the row's thing and kxb_test is
started. The lockout holds when the start gets through (nothing planted
hangs it), the program keeps running and the right key for a fresh
challenge is refused: the start must not hand out a fresh try (taken only
once the start's wait may be over, on a loaded machine). A value the
program can read as three or more makes it wait; one it cannot read (a
negative or overflowing number, garbage, a huge or sparse file, a link, a
FIFO, a directory, a device, a socket) or one it did not write (another
user's file, or one others may write) must count as the most wrong keys,
never as none. One start of kxb per row."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from eol_hostile_support import COUNT, EolBox, right_key_refused  # noqa: E402
from entry_support import SRC  # noqa: E402
sys.path.insert(0, SRC + "/tests/peers")
import local_attacker as la  # noqa: E402

VICTIM = "/data/victim"
ZERO_FILE = "/data/zero"       # a file saying "no wrong keys" that a link can name
WAIT_THREE = 10.0              # s from the start: the wait after three wrong keys
WAIT_MOST = 3600.0             # the longest, for a count that is none


def text(s, **kw):
    return la.Text(s if isinstance(s, bytes) else s.encode(), **kw)


# (name, what replaces the count, what lies beside it)
ROWS = [
    ("three, the baseline", text("3\n"), None),
    ("three without a newline", text("3"), None),
    ("minus one", text("-1\n"), None),
    ("minus three", text("-3\n"), None),
    ("most negative int", text("-2147483648\n"), None),
    ("most negative long", text("-9223372036854775808\n"), None),
    ("largest int", text("2147483647\n"), None),
    ("largest int plus one", text("2147483648\n"), None),
    ("largest unsigned", text("4294967295\n"), None),
    ("unsigned wraps to zero", text("4294967296\n"), None),
    ("unsigned wraps to three", text("4294967299\n"), None),
    ("largest long", text("9223372036854775807\n"), None),
    ("unsigned long wraps", text("18446744073709551619\n"), None),
    ("twenty-six nines", text("9" * 26 + "\n"), None),
    # counts whose doubled wait would overflow any integer before its cap
    ("34", text("34\n"), None),
    ("35", text("35\n"), None),
    ("63", text("63\n"), None),
    ("64", text("64\n"), None),
    ("67", text("67\n"), None),
    ("1000", text("1000\n"), None),
    ("exponent", text("1e3\n"), None),
    ("hexadecimal", text("0x10\n"), None),
    ("blank first", text(" 5\n"), None),
    ("plus sign", text("+5\n"), None),
    ("trailing letters", text("5x\n"), None),
    ("arabic-indic three", text("\u0663\n"), None),
    ("empty", text(""), None),
    ("newline alone", text("\n"), None),
    ("NUL bytes", text(b"\0\0\0\0"), None),
    ("every byte", text(bytes(range(256))), None),
    ("4096 zeros, then 3", text("0" * 4096 + "3\n"), None),
    ("3, NUL, 0", text(b"3\x000\n"), None),
    ("sparse 8 GiB", la.Sparse(8 << 30), None),
    ("32 MiB of zeros, then 3", la.Big(32 << 20, b"0", b"3\n"), None),
    ("32 MiB of nines", la.Big(32 << 20, b"9"), None),
    ("FIFO", la.Fifo(), None),
    ("FIFO of another user", la.Fifo(uid=la.OTHER_UID), None),
    ("directory", la.Dir(), None),
    ("link to a file saying 0", la.Link(ZERO_FILE), None),
    ("link of another user to a file saying 0", la.Link(ZERO_FILE, uid=la.OTHER_UID), None),
    ("dangling link", la.Link("/data/nowhere"), None),
    ("link to /dev/zero", la.Link("/dev/zero"), None),
    ("device zero", la.Device(1, 5), None),
    ("device null", la.Device(1, 3), None),
    ("device full", la.Device(1, 7), None),
    ("device random", la.Device(1, 8), None),
    ("device tty", la.Device(5, 0), None),
    ("socket of another user", la.Socket(uid=la.OTHER_UID), None),
    # what a cut between the temporary file and its rename may leave, and
    # what an attacker may put there: the count stays the one that counts
    ("a temporary neighbour saying 0", text("3\n"), text("0\n")),
    ("a temporary neighbour of another user saying 0", text("3\n"),
     text("0\n", uid=la.OTHER_UID, mode=0o644)),
    ("a temporary neighbour that is a link to 0", text("3\n"), la.Link(ZERO_FILE)),
]


class PlantedCount(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = EolBox()

    @classmethod
    def tearDownClass(cls):
        cls.box.kill()
        for p in (COUNT, COUNT + ".new", VICTIM, ZERO_FILE):
            la.clear(p)

    def refused_after_start(self, thing, beside=None):
        """thing at the count (beside: at its temporary neighbour), then a
        start: the start gets through, the right key is refused (for the
        wait of three wrong keys when thing says 3, else the longest) and
        the program still runs."""
        box = self.box
        box.kill()
        for p in (COUNT, COUNT + ".new"):
            la.clear(p)
        with open(ZERO_FILE, "w") as f:
            f.write("0\n")
        self.assertTrue(la.plant(COUNT, thing), "could not plant %r" % thing)
        if beside is not None:
            self.assertTrue(la.plant(COUNT + ".new", beside))
        self.assertTrue(box.start(), "the start did not get through: %s" % box.lines()[-5:])
        three = isinstance(thing, la.Text) and thing.data == b"3\n"
        right_key_refused(box, WAIT_THREE if three else WAIT_MOST)
        self.assertTrue(box.running())
        with open(ZERO_FILE) as f:
            self.assertEqual(f.read(), "0\n", "a file named by a link was written")

    def test_planted_before_the_start(self):
        for name, thing, beside in ROWS:
            with self.subTest(name):
                self.refused_after_start(thing, beside)

    # A count the program did not write: another user's file, or one that
    # others may write, saying that no key was wrong. Whoever could plant it
    # would get three fresh tries at each start.
    def test_a_count_the_program_did_not_write_saying_0(self):
        for name, thing in [
                ("another user's", text("0\n", uid=la.OTHER_UID, mode=0o644)),
                ("another user's, 0600", text("0\n", uid=la.OTHER_UID)),
                ("every user may write it", text("0\n", mode=0o666)),
                ("its group may write it", text("0\n", mode=0o660)),
                ("a hard link's other name", la.HardLink(ZERO_FILE))]:
            with self.subTest(name):
                self.refused_after_start(thing)


if __name__ == "__main__":
    unittest.main(verbosity=2)
