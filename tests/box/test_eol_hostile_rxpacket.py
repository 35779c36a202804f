#!/usr/bin/python3
"""The WLAN receive test's packet file "/tmp/rxpacket" against a local
attacker in /tmp: before the steps 31 03 03 and 31 03 04 (each runs the
vendor's labtool_rx, whose test-box stand-in writes the file as root,
following whatever the name leads to) something is planted at the name,
as root or as another user: links to a victim or to nowhere, FIFOs,
directories, another user's file with a count of its own, a hard link, a
device, a socket; then racers plant links or FIFOs whenever the name is
free. The same for the serial number's files "/tmp/sn" and
"/tmp/sn_read", which dd writes.

The promise: nothing is ever written through a planted name, nothing
planted holds the loop, and a step either runs the tool on a file that is
the program's own (a regular file of root, one link) and answers with the
tool's count, or does not run it and answers as failed (31 03 03 with
result 0, 31 03 04 without an answer); never the planted count."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from eol_hostile_support import EolBox, ff  # noqa: E402
from entry_support import SRC, journal, write  # noqa: E402
sys.path.insert(0, SRC + "/tests/peers")
import local_attacker as la  # noqa: E402

RX = "/tmp/rxpacket"
TOOL_OUTPUT = "/run/testbox.d/rxpacket"     # what the stand-in copies to RX
VICTIM = "/data/victim"
MADE = "/tmp/made_by_a_link"
OTHER = la.OTHER_UID
STEP3_RAN = ff(0x71, 3, 3, 0xFF, 0xFF, 0xFF, 1)
STEP3_FAILED = ff(0x71, 3, 3, 0xFF, 0xFF, 0xFF, 0)
STEP4_COUNT = ff(0x71, 3, 4, 0, 123)         # the tool's "123,"


def text(s, **kw):
    return la.Text(s.encode(), **kw)


PLANTED = [
    ("a link to a victim", la.Link(VICTIM)),
    ("a link of another user to a victim", la.Link(VICTIM, uid=OTHER)),
    ("a dangling link", la.Link(MADE)),
    ("a dangling link of another user", la.Link(MADE, uid=OTHER)),
    ("a FIFO", la.Fifo()),
    ("a FIFO of another user", la.Fifo(uid=OTHER)),
    ("a directory", la.Dir()),
    ("a directory of another user", la.Dir(uid=OTHER)),
    ("an empty directory of another user", la.Dir(uid=OTHER, inside=False)),
    ("a file of another user with a count", text("77,", uid=OTHER, mode=0o644)),
    ("a file every user may write with a count", text("77,", mode=0o666)),
    ("a hard link to a victim", la.HardLink(VICTIM)),
    ("device null", la.Device(1, 3)),
    ("a socket of another user", la.Socket(uid=OTHER)),
]
RACERS = [
    ("links", la.Link(VICTIM)),
    ("links of another user", la.Link(VICTIM, uid=OTHER)),
    ("FIFOs of another user", la.Fifo(uid=OTHER)),
]
SN_FILES = [
    ("/tmp/sn", "a link to a victim", la.Link(VICTIM)),
    ("/tmp/sn", "a FIFO of another user", la.Fifo(uid=OTHER)),
    ("/tmp/sn", "a file of another user", text("x", uid=OTHER, mode=0o666)),
    ("/tmp/sn_read", "a link to a victim", la.Link(VICTIM)),
    ("/tmp/sn_read", "a FIFO of another user", la.Fifo(uid=OTHER)),
]


def tool_runs():
    return sum(1 for l in journal() if l.split(" ", 1)[0] == "labtool_rx")


class PacketFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = EolBox()
        assert cls.box.start()
        cls.box.unlock()
        write(TOOL_OUTPUT, "123,x")

    @classmethod
    def tearDownClass(cls):
        cls.box.kill()
        for p in (RX, MADE, VICTIM, TOOL_OUTPUT, "/tmp/sn", "/tmp/sn_read"):
            la.clear(p)

    def step(self, n):
        """Step n of the WLAN test: (its answers, whether the tool ran)."""
        runs = tool_runs()
        got = self.box.answers_to(ff(0x31, 3, n))
        self.assertIsNotNone(got, "the loop is held after step %d" % n)
        return got, tool_runs() > runs

    def check_step(self, n, victim):
        got, ran = self.step(n)
        self.assertTrue(victim.intact(), "written through a planted name")
        self.assertFalse(os.path.lexists(MADE), "a file made through a planted link")
        if ran:
            self.assertEqual(la.kind(RX), ("f", 0, 1), "the tool ran on a file not the program's")
            self.assertEqual(got, [STEP3_RAN] if n == 3 else [STEP4_COUNT])
        else:
            self.assertEqual(got, [STEP3_FAILED] if n == 3 else [])
        return ran

    def test_a_planted_packet_file(self):
        for name, thing in PLANTED:
            for n in (3, 4):
                with self.subTest(name, step=n):
                    victim = la.Victim(VICTIM)
                    la.clear(MADE)
                    self.assertTrue(la.plant(RX, thing))
                    self.check_step(n, victim)

    def test_racers_for_the_free_name(self):
        for name, thing in RACERS:
            with self.subTest(name):
                victim = la.Victim(VICTIM)
                la.clear(RX)
                la.clear(MADE)
                r = la.Racer(RX, thing).start()
                try:
                    for _ in range(8):
                        for n in (3, 4):
                            self.check_step(n, victim)
                finally:
                    r.stop()
                    la.clear(RX)

    def test_the_serial_number_files(self):
        sn = b"KXB-HOSTILE-0001"
        for path, name, thing in SN_FILES:
            with self.subTest(path=path, planted=name):
                victim = la.Victim(VICTIM)
                self.assertTrue(la.plant(path, thing))
                if path == "/tmp/sn":
                    for part, data in ((1, sn[0:6]), (2, sn[6:12]), (3, sn[12:16] + b"\xff\xff")):
                        got = self.box.answers_to(bytes([0x43, part]) + data)
                        self.assertIsNotNone(got, "the loop is held after 43 %02x" % part)
                else:
                    self.assertIsNotNone(self.box.answers_to(ff(0x41, 1)), "the loop is held")
                self.assertTrue(victim.intact(), "written through a planted name")
                la.clear(path)
        victim = la.Victim(VICTIM)
        r = la.Racer("/tmp/sn_read", la.Fifo(uid=OTHER)).start()
        try:
            for _ in range(6):
                self.assertIsNotNone(self.box.answers_to(ff(0x41, 1)), "the loop is held")
        finally:
            r.stop()
            la.clear("/tmp/sn_read")
        self.assertTrue(victim.intact())


if __name__ == "__main__":
    unittest.main(verbosity=2)
