#!/usr/bin/python3
"""Hostile frames flooding the SPI link for 30 s in the test box: every batch
answered as the frame tables say, later frames intact, memory flat."""
import os
import random
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import assert_loops_served  # noqa: E402
from spi_box_support import Road, data_ids, rec, sig_lines, spi, wait_for  # noqa: E402


class Flood(Road):
    def setUp(self):
        super().setUp()
        self.start()

    def test_hostile_flood(self):
        rnd = random.Random(16)

        def hostile():
            k = rnd.randrange(6)
            if k == 0:
                return bytes(rnd.randrange(256) for _ in range(128))
            recs = [spi.record(rnd.randrange(16), rnd.getrandbits(32),
                               bytes(rnd.randrange(256) for _ in range(8)),
                               rnd.getrandbits(32), rnd.getrandbits(32),
                               rnd.choice((5, 10, 5, 10, rnd.randrange(16))))
                    for _ in range(rnd.randrange(6))]
            return spi.data_frame(rnd.getrandbits(12), recs,
                                  length=rnd.choice((None, None, None, rnd.randrange(256))),
                                  typ=rnd.choice((8, 8, 8, 8, rnd.randrange(16))),
                                  rsp=rnd.choice((0, 0, 0, 0, 0, 0, 0, rnd.getrandbits(12))),
                                  l3type=rnd.choice((0, 0, 0, 0, 0, rnd.randrange(256))),
                                  bad_crc=rnd.randrange(10) == 0)
        status = "/proc/%d/status" % self.k.pid

        def rss():
            with open(status) as f:
                return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        # a pool of hostile frames, sent over and over in a changing order so
        # that the device's queue stays full (sending waits while it is)
        pool = [hostile() for _ in range(1024)]
        sent = []
        end = time.monotonic() + 30
        rss0 = None
        while time.monotonic() < end:
            frames = [pool[rnd.randrange(len(pool))] for _ in range(64)]
            sent += frames
            self.link.frames(frames)
            if rss0 is None and len(sent) > 2000:
                rss0 = rss()
        self.assertTrue(self.wait_empty())
        # then well-formed frames
        tail = [spi.data_frame(9, [rec(0x7700 + i, chan=1)]) for i in range(5)]
        sent += tail
        self.link.batch(tail)
        self.assertTrue(wait_for(lambda: 0x7704 in data_ids(sig_lines("data")), timeout=120))
        self.assertIsNone(self.k.p.poll())
        errors, delivered, batches = spi.check_stream(sent, self.link.reports())
        self.assertEqual(errors[:5], [])
        self.assertGreater(batches, 50)
        want = [r[1] for r in delivered if 1 <= r[0] <= 4]
        self.assertTrue(wait_for(lambda: len(sig_lines("data")) >= len(want), timeout=30))
        # in order within a channel (the channels' pipes are read in no fixed order)
        per_chan = {}
        for r in delivered:
            if 1 <= r[0] <= 4:
                per_chan.setdefault(r[0], []).append(r[1])
        got = {}
        for l in sig_lines("data"):
            got.setdefault(int(l.split()[1]), []).append(int(l.split()[2], 16))
        self.assertEqual(got, per_chan)
        self.assertLess(rss() - rss0, 4096)
        assert_loops_served(self, self.k.lines(), iterations=True)


if __name__ == "__main__":
    unittest.main()
