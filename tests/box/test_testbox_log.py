#!/usr/bin/python3
"""The log service stand-in: every line written into /tmp/kxb/log_socket ends
up whole in the box's log file, whatever the writers do."""
import os
import stat
import sys
import threading
import time
import unittest

if not os.path.exists("/run/testbox"):
    sys.exit("not in the test box: refusing to run")

FIFO = "/tmp/kxb/log_socket"
LOG = "/run/testbox.d/log"
TIMEOUT = 30.0


def wait_for_lines(lines):
    """Waits until the log holds every line of `lines`; returns the log's lines."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        with open(LOG, "rb") as f:
            got = f.read().split(b"\n")
        if all(l in got for l in lines) or time.monotonic() > deadline:
            return got
        time.sleep(0.05)


def write_fifo(*chunks, nonblock=False):
    flags = os.O_WRONLY | (os.O_NONBLOCK if nonblock else 0)
    fd = os.open(FIFO, flags)
    try:
        for c in chunks:
            os.write(fd, c)
    finally:
        os.close(fd)


class LogService(unittest.TestCase):
    def test_fifo_is_there(self):
        self.assertTrue(stat.S_ISFIFO(os.stat(FIFO).st_mode))

    def test_lines_are_kept_whole(self):
        big = b"L" * 200000  # far more than one read of the service
        cases = (
            ("one line", [b"[KXB] [1] info: one line\n"], [b"[KXB] [1] info: one line"]),
            ("two lines in one write", [b"first of two\nsecond of two\n"],
             [b"first of two", b"second of two"]),
            ("a line in pieces", [b"split ", b"across ", b"writes\n"], [b"split across writes"]),
            ("a line longer than one read", [b"long:" + big + b"\n"], [b"long:" + big]),
        )
        for name, chunks, expect in cases:
            with self.subTest(name):
                write_fifo(*chunks)
                got = wait_for_lines(expect)
                for line in expect:
                    self.assertIn(line, got)
                    self.assertEqual(got.count(line), 1)

    def test_writer_closing_and_reopening(self):
        # the service holds the FIFO itself: a writer that goes away does not
        # end it, and the next one neither blocks in open() nor loses lines
        for i in range(5):
            write_fifo(b"reopen %d\n" % i)
        write_fifo(b"half a line, ")
        write_fifo(b"finished by the next writer\n", nonblock=True)
        got = wait_for_lines([b"reopen 4", b"half a line, finished by the next writer"])
        for i in range(5):
            self.assertIn(b"reopen %d" % i, got)
        self.assertIn(b"half a line, finished by the next writer", got)

    def test_concurrent_writers_do_not_mix_lines(self):
        def writer(n):
            fd = os.open(FIFO, os.O_WRONLY)
            for k in range(50):
                os.write(fd, b"writer %d line %d %s\n" % (n, k, b"x" * 200))
            os.close(fd)

        threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        expect = [b"writer %d line %d %s" % (n, k, b"x" * 200) for n in range(4) for k in range(50)]
        got = wait_for_lines(expect)
        mine = [l for l in got if l.startswith(b"writer ")]
        self.assertEqual(sorted(mine), sorted(expect))


if __name__ == "__main__":
    unittest.main(verbosity=2)
