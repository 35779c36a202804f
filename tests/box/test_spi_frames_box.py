#!/usr/bin/python3
"""The SPI link's frame checks in the test box: one batch per row, its answer,
the records that reach a capture-all channel; the drain; checksum logs."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from spi_box_support import Road, data_ids, rec, sig_lines, spi, wait_for  # noqa: E402


class Frames(Road):
    def setUp(self):
        super().setUp()
        self.start()

    def run_batch(self, frames):
        """Queues one batch and waits until the box has answered it (or,
        without an answer, has read again)."""
        n_w, n_r = len(self.link.reports("write")), len(self.reads())
        self.link.batch(frames)
        want, recs = spi.expect_batch(frames)
        if want is not None:
            self.assertTrue(self.link.wait(lambda ls: len(self.link.reports("write")) > n_w))
        else:
            self.assertTrue(self.link.wait(lambda ls: len(self.reads()) > n_r + 2))
        return want, recs

    def test_frame_table(self):
        def fr(code, recs, **kw):
            return spi.data_frame(code, recs, **kw)
        rows = [
            ("one record", [fr(1, [rec(0x101)])]),
            ("five records", [fr(2, [rec(0x201 + i) for i in range(5)])]),
            ("32 frames, one answer", [fr(100 + i, [rec(0x300 + i)]) for i in range(32)]),
            ("len 20", [fr(3, [], length=20)]),
            ("len 120", [fr(4, [rec(0x401 + i) for i in range(5)], length=120)]),
            ("len 121", [fr(5, [rec(0x501)], length=121)]),
            ("bad checksum second", [fr(6, [rec(0x601)]), fr(7, [rec(0x602)], bad_crc=True)]),
            ("bad layer-2 type", [fr(8, [rec(0x701)]), fr(9, [rec(0x702)], typ=3)]),
            ("bad layer-3 type", [fr(8, [rec(0x801)]), fr(9, [rec(0x802)], l3type=2)]),
            ("bad record type", [fr(10, [rec(0x901), rec(0x902, typ=10), rec(0x903, typ=6),
                                         rec(0x904)])]),
            ("rsp not 0", [fr(11, [rec(0xa01)]), fr(12, [rec(0xa02)], rsp=3)]),
            ("channels 0, 5 to 15", [fr(13, [rec(0xb00 + c, chan=c) for c in (0, 5, 9, 15, 1)])]),
            ("milliseconds of 1000 and more", [fr(14, [rec(0xc01, sec=100, ms=1000),
                                                      rec(0xc02, sec=100, ms=4294967295)])]),
            ("rsv set", [fr(15, [rec(0xd01)], rsv=5)]),
        ]
        for what, frames in rows:
            with self.subTest(what):
                before = len(sig_lines("data"))
                want, recs = self.run_batch(frames)
                if want is not None:
                    self.assertEqual(self.link.writes()[-1], want)
                want_ids = [r[1] for r in recs if 1 <= r[0] <= 4]
                self.assertTrue(wait_for(lambda: len(sig_lines("data")) >= before + len(want_ids),
                                         timeout=10))
                got = sig_lines("data")[before:]
                self.assertEqual(data_ids(got), want_ids)
        # time stamps: milliseconds carry into the seconds
        ts = {int(l.split()[2], 16): (int(l.split()[4]), int(l.split()[5]))
              for l in sig_lines("data")}
        self.assertEqual(ts[0xc01], (101, 0))
        self.assertEqual(ts[0xc02], (100 + 4294967, 295000))
        self.assertEqual(ts[0x101], (100, 250000))
        # every data event: the chan, 8 bytes, type 0 and no source
        for l in sig_lines("data"):
            p = l.split()
            self.assertEqual(len(p[3]), 16)
            self.assertEqual(p[6:], ["0", "none"])

        # a short read does nothing; a frame and a tail is one frame
        n_w = len(self.link.reports("write"))
        self.link.cmd("raw " + spi.data_frame(16, [rec(0xe01)])[:100].hex())
        self.assertTrue(self.link.wait(lambda ls: any(" 4096 100" in l for l in self.reads())))
        self.link.cmd("raw " + (spi.data_frame(17, [rec(0xe02)]) + b"\x08" * 50).hex())
        self.assertTrue(self.link.wait(lambda ls: len(self.link.reports("write")) > n_w))
        self.assertEqual(self.link.writes()[n_w:], [spi.ack(17)])
        self.assertTrue(wait_for(lambda: 0xe02 in data_ids(sig_lines("data"))))
        self.assertNotIn(0xe01, data_ids(sig_lines("data")))

    def test_drain_after_a_negative_acknowledgement(self):
        bad = [spi.data_frame(1, [], typ=0)] + [spi.data_frame(2, [rec(0x100 + i)]) for i in range(31)]
        behind = [spi.data_frame(3, [rec(0x200 + i)]) for i in range(32 * 4)]
        last = [spi.data_frame(4, [rec(0x300 + i)]) for i in range(32)]
        n_w = len(self.link.reports("write"))
        self.link.batch(bad + behind + last)
        self.assertTrue(self.link.wait(lambda ls: len(self.link.reports("write")) >= n_w + 2))
        self.assertEqual(self.link.writes()[n_w:n_w + 2], [spi.nack(17), spi.ack(4)])
        self.assertTrue(wait_for(lambda: len(sig_lines("data")) >= 32))
        ids = data_ids(sig_lines("data"))
        self.assertEqual(ids, [0x300 + i for i in range(32)])
        errors, _, _ = spi.check_stream(bad + behind + last, self.link.reports())
        self.assertEqual(errors, [])

    def test_checksum_failures_log_every_hundredth(self):
        # one frame a batch: a batch ends at its first bad frame
        frames = [spi.data_frame(1, [rec(1)], bad_crc=True) for _ in range(250)]
        for i, f in enumerate(frames):
            self.link.frames([f])
            self.assertTrue(self.link.wait(lambda ls: len(self.link.reports("write")) > i))
        self.assertEqual(self.log_count("spi frame crc is invalid"), 3)
        errors, _, _ = spi.check_stream(frames, self.link.reports())
        self.assertEqual(errors, [])

if __name__ == "__main__":
    unittest.main()
