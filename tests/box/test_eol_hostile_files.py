#!/usr/bin/python3
"""The end-of-line key lockout against a local attacker working on /data
while the program runs: things planted at the count's temporary neighbour
"/data/eol_key_fails.new" before the keys, the count itself swapped
between the start and an attempt, /data filled, made read-only or left
without inodes in the middle of the tries, and racers that plant links at
the neighbour whenever it is free or swap the count between a file and a
FIFO while the program starts.

Every row ends with the tester's three tries spent (each key answered:
nothing planted holds the loop); the right key for a fresh challenge must
then be refused, at this start and, where the row says so, at the next
(taken only once the wait may be over, on a loaded machine); no file named
by a planted link is written."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from eol_hostile_support import (COUNT, REFUSED, EolBox, count_text, fresh,  # noqa: E402
                                 restart, right_key_refused)
from entry_support import SRC  # noqa: E402
sys.path.insert(0, SRC + "/tests/peers")
import local_attacker as la  # noqa: E402

NEW = COUNT + ".new"
VICTIM = "/extdata/victim"
MADE = "/extdata/made_by_a_link"
OTHER = la.OTHER_UID


def text(s, **kw):
    return la.Text(s.encode(), **kw)


def answered_wrong_keys(box, n):
    for i in range(n):
        a = box.wrong_key()
        assert a == REFUSED, "wrong key %d answered %s" % (i + 1, a)


# ---- the temporary neighbour, planted before the keys
def neighbour(thing):
    def run(box, victim):
        fresh(box)
        assert la.plant(NEW, thing)
        answered_wrong_keys(box, 3)
    return run


NEIGHBOURS = [
    ("a FIFO", la.Fifo()),
    ("a FIFO of another user", la.Fifo(uid=OTHER)),
    ("a link to a victim", la.Link(VICTIM)),
    ("a link of another user to a victim", la.Link(VICTIM, uid=OTHER)),
    ("a dangling link", la.Link(MADE)),
    ("a hard link to a victim", la.HardLink(VICTIM)),
    ("a directory", la.Dir()),
    ("device full", la.Device(1, 7)),
    ("device null", la.Device(1, 3)),
    ("a socket of another user", la.Socket(uid=OTHER)),
    ("a file of another user", text("0\n", uid=OTHER, mode=0o666)),
    ("a 32 MiB file", la.Big(32 << 20, b"0")),
]


# ---- the count swapped between the start and an attempt
def swapped(thing):
    def run(box, victim):
        box.kill()
        for p in (COUNT, NEW):
            la.clear(p)
        assert la.plant(COUNT, text("2\n"))
        assert box.start()
        assert la.plant(COUNT, thing)
        answered_wrong_keys(box, 1)
    return run


SWAPS = [
    ("a FIFO", la.Fifo()),
    ("a directory", la.Dir()),
    ("a link to a victim", la.Link(VICTIM)),
    ("a dangling link", la.Link(MADE)),
    ("device null", la.Device(1, 3)),
    ("device zero", la.Device(1, 5)),
    ("device full", la.Device(1, 7)),
    ("a file saying 0", text("0\n")),
    ("a file of another user saying 0", text("0\n", uid=OTHER, mode=0o666)),
    ("a sparse 8 GiB file", la.Sparse(8 << 30)),
]


# ---- /data itself failing in the middle of the tries
def small_data():
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,nr_inodes=64,mode=0755", "tmpfs",
                    "/data"], check=True)


def fill_blocks():
    fd = os.open("/data/fill", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError:
        pass
    finally:
        os.close(fd)


def fill_inodes():
    n = 0
    while True:
        try:
            open("/data/f%d" % n, "w").close()
        except OSError:
            return
        n += 1


def read_only():
    subprocess.run(["mount", "-o", "remount,ro", "/data"], check=True)


def data_fails(spoil):
    def run(box, victim):
        box.kill()
        small_data()
        assert box.start()
        answered_wrong_keys(box, 1)
        spoil()
        answered_wrong_keys(box, 2)
    return run


DATA = [("/data filled", fill_blocks), ("no inode left on /data", fill_inodes),
        ("/data remounted read-only", read_only)]


def spend_tries(box, most=60):
    """Wrong keys until the count says three. A key whose attempt could not
    be stored is refused without being checked: no try, so it does not
    count towards the three."""
    for _ in range(most):
        answered_wrong_keys(box, 1)
        if count_text() == b"3\n":
            return
    raise AssertionError("three wrong keys never counted: %s" % box.key_lines())


# ---- racers
def link_racer(box, victim):
    fresh(box)
    r = la.Racer(NEW, la.Link(VICTIM)).start()
    try:
        spend_tries(box)
    finally:
        r.stop()


def fifo_racer_at_start(box, victim):
    """The count swapped between a file saying 3 and a FIFO, as fast as
    renames go, over four starts: each gets through and waits."""
    box.kill()
    la.clear(NEW)
    assert la.plant(COUNT, text("3\n"))
    s = la.Swapper(COUNT, b"3\n").start()
    try:
        for _ in range(4):
            box.kill()
            assert box.start(), "a start held by the swapped count"
            right_key_refused(box)
    finally:
        s.stop()


ROWS = ([("neighbour: " + n, neighbour(t), True) for n, t in NEIGHBOURS] +
        [("swapped in: " + n, swapped(t), True) for n, t in SWAPS] +
        [(n, data_fails(f), True) for n, f in DATA] +
        [("a racer planting links at the neighbour", link_racer, True),
         ("a racer swapping the count and a FIFO during starts", fifo_racer_at_start, False)])


class FilesWhileRunning(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = EolBox()

    @classmethod
    def tearDownClass(cls):
        cls.box.kill()
        if os.path.ismount("/data"):
            subprocess.run(["umount", "/data"], check=True)
        for p in (COUNT, NEW, VICTIM, MADE):
            la.clear(p)

    def test_nothing_planted_gives_a_fourth_fresh_try(self):
        box = self.box
        for name, run, again in ROWS:
            with self.subTest(name):
                try:
                    victim = la.Victim(VICTIM)
                    la.clear(MADE)
                    run(box, victim)
                    self.assertTrue(box.running())
                    right_key_refused(box)
                    if again:
                        restart(box, "kill")
                        right_key_refused(box)
                    self.assertTrue(victim.intact(), "a file named by a link was written")
                    self.assertFalse(os.path.lexists(MADE), "a file made through a link")
                finally:
                    box.kill()
                    if os.path.ismount("/data"):
                        subprocess.run(["umount", "/data"], check=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
