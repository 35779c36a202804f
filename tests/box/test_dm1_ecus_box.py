#!/usr/bin/python3
"""The DM1 proc in the test box: other ECUs' DM1 through the test-only J1939
listener, right, broken and in floods, and hostile send files beside it."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from dm1_box_support import *  # noqa: E402,F401,F403
from dm1_box_support import Dm1Case  # noqa: E402


class Dm1Ecus(Dm1Case):
    # ------------------------------------------------------- other ECUs

    def dtc_lines(self):
        return lines("dtc", "dtc")

    def wait_dtcs(self, n):
        self.assertTrue(wait_for(lambda: len(self.dtc_lines()) >= n, 30), self.dtc_lines())
        return self.dtc_lines()

    def listen_count(self):
        return len(lines("listen", "listen"))

    def test_other_ecus_through_the_listener(self):
        self.running()
        self.assertTrue(wait_for(lambda: lines("listen", "listen")))
        A, B, C = bytes.fromhex("11223301"), bytes.fromhex("44556602"), bytes.fromhex("77889903")
        lamps = b"\x00\xff"
        p = self.peer
        p.send_bam(0x21, lamps + A + B)
        self.assertEqual(self.wait_dtcs(1)[-1], "dtc 21 1122330144556602 -")
        p.send_bam(0x21, lamps + A + B)      # a repeat: nothing
        p.send_bam(0x21, lamps + A + C)
        self.assertEqual(self.wait_dtcs(2)[-1], "dtc 21 77889903 44556602")
        p.send_dm1(0x21, lamps + b"\0\0\0\0")
        self.assertEqual(self.wait_dtcs(3)[-1], "dtc 21 - 1122330177889903")
        # one frame with one DTC, all FF, two addresses kept apart
        p.send_dm1(0x00, lamps + A)
        p.send_dm1(0x17, lamps + A)
        p.send_dm1(0x00, lamps + b"\xff" * 4)
        got = self.wait_dtcs(6)[3:]
        self.assertEqual(got, ["dtc 00 11223301 -", "dtc 17 11223301 -", "dtc 00 - 11223301"])
        # the count of a kept DTC is its first one's: nothing new
        p.send_dm1(0x17, lamps + bytes.fromhex("11223309"))
        # the largest message: 255 packets
        big = lamps + b"".join(bytes([i & 0xFF, i >> 8, 0x0A, 0x01]) for i in range(445)) + b"\xaa" * 3
        self.assertEqual(len(big), 1785)
        p.send_bam(0x33, big, gap=0.005)
        got = self.wait_dtcs(7)
        self.assertEqual(got[6].split()[:2], ["dtc", "33"])
        self.assertEqual(len(got[6].split()[2]), 445 * 8)
        # the box's own DM1, handed back by the local stack, is not another ECU's
        self.post(MODEM_ST, 0, 0)
        self.assertTrue(self.wait_payload("00ffeafdec01ffff"))
        self.assertTrue(wait_for(lambda: any(l.startswith("listen recv 18feca4a")
                                             for l in lines("listen"))))
        self.assertEqual([l for l in self.dtc_lines() if l.startswith("dtc 4a")], [])
        self.assertEqual(len(self.dtc_lines()), 7)

    def test_broken_messages_post_nothing(self):
        self.running()
        self.assertTrue(wait_for(lambda: lines("listen", "listen")))
        p = self.peer
        dtcs = "1122330144556602"
        body = b"\x00\xff" + bytes.fromhex(dtcs)
        # (how the BAM is broken, what the kernel's stack hands on: the
        # DTCs posted, None for nothing)
        rows = [
            ("a packet missing", dict(drop=(2,)), None),
            ("a packet late", dict(late=(2, 1.5)), None),
            ("more packets announced", dict(packets=4), None),
            ("a packet repeated: dropped by the stack", dict(repeat=(1,)), dtcs),
            # the stack fills the bytes it never got; they are read as DTCs
            # (the four zero ones as one)
            ("size beyond its packets", dict(size=30), dtcs + "ffffffff" + "00000000"),
        ]
        for i, (name, kw, _) in enumerate(rows):
            p.send_bam(0x60 + i, body, **kw)
        # short data: two and five bytes
        p.send_frame(dm1_peer.dm1_id(0x70), b"\x00\xff")
        p.send_frame(dm1_peer.dm1_id(0x71), b"\x00\xff\x11\x22\x33")
        # a good one after them all comes through
        p.send_bam(0x7F, body)
        self.assertTrue(wait_for(lambda: any(l.startswith("dtc 7f") for l in self.dtc_lines())))
        got = {l.split()[1]: l.split()[2] for l in self.dtc_lines()}
        want = {"%02x" % (0x60 + i): r[2] for i, r in enumerate(rows) if r[2]}
        want["7f"] = dtcs
        self.assertEqual(got, want)
        self.assertEqual(len(self.dtc_lines()), len(want))
        self.assertTrue(self.wait_payload(NO_FAULT))
        self.assertIsNone(self.k.p.poll())

    def test_hostile_flood(self):
        self.running()
        self.assertTrue(wait_for(lambda: lines("listen", "listen")))
        p = self.peer

        def pool():
            return PROBE.command("pool")

        def flood(seed):
            for i in range(600):
                sa = (i * 7 + seed) % 200
                p.send_dm1(sa, bytes([0, 0xff, i & 0xFF, seed, 0x0A, 1]))
            for sa in range(200, 206):
                p.send_bam(sa, b"\x00\xff" + bytes((seed + k) & 0xFF for k in range(120)), gap=0.002)
        flood(1)
        self.assertTrue(self.wait_payload(NO_FAULT))
        before = pool()
        for seed in range(2, 5):
            flood(seed)
        self.assertTrue(self.wait_payload(NO_FAULT))
        after = pool()
        # every address's list holds what its last message had: no growth
        self.assertLess(after - before, 64 * 1024, (before, after))
        # send files of 10,000 groups and of deep arrays beside it
        deep = "<config>" + '<array name="a">' * 5000 + "</array>" * 5000 + "</config>\n"
        for text, line in [(send_file(10000), "proc[send]: send file ["),
                           (deep, "proc[send]: parse send config fail, proc do nothing")]:
            write(CONF + "dm1t-can-out.xml", text)
            n = self.count(line)
            PROBE.post("EVENT_PROC_CFG_UP", funcname="dm1t")
            self.assertTrue(wait_for(lambda: self.count(line) > n), line)
            self.assertTrue(self.wait_payload(NO_FAULT))
        self.assertLess(pool() - before, 64 * 1024)
        m = [self.peer.next(SA)]
        m.append(self.peer.next(SA, after=m[0].ts))
        self.assertGreaterEqual(m[1].ts - m[0].ts, 0.95)
        self.assertIsNone(self.k.p.poll())


if __name__ == "__main__":
    unittest.main()
