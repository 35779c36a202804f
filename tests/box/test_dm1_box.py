#!/usr/bin/python3
"""The DM1 proc in the test box: the box's own DM1 on can1 as the DM1 peer
(raw CAN, its own BAM reassembly) sees it, its pauses and the channel's
states."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from dm1_box_support import *  # noqa: E402,F401,F403
from dm1_box_support import Dm1Case  # noqa: E402
import time  # noqa: E402


class Dm1(Dm1Case):
    # ---------------------------------------------------------- sending

    def test_payloads_of_the_box_own_faults(self):
        self.running()
        first = self.peer.next(SA)
        got = [self.peer.next(SA, after=first.ts)]
        got.append(self.peer.next(SA, after=got[0].ts))
        for a, b in zip([first] + got, got):
            self.assertGreaterEqual(b.ts - a.ts, 0.95)
        self.assertEqual((first.kind, first.prio), ("single", 6))
        # (events posted, payload expected), in order
        rows = [
            ("sim alone", [(MODEM_ST, 0, 0)], "00ffeafdec01ffff"),
            ("sim thrice", [(MODEM_ST, 0, 0)] * 2, "00ffeafdec03ffff"),
            ("sim cleared", [(MODEM_ST, 0, 1)], NO_FAULT),
            ("modem", [(MODEM_ST, 1, 1)], "00ffe8fdec01ffff"),
            ("modem cleared", [(MODEM_ST, 0, 1)], NO_FAULT),
            ("gnss receiver", [(GPS_STATUS, 3, 0)], "00ffe6fdec01ffff"),
            ("gnss receiver cleared", [(GPS_STATUS, 2, 0)], NO_FAULT),
            ("antenna open", [(GPS_STATUS, 2, 1)], "00ffe7fde501ffff"),
            ("then short", [(GPS_STATUS, 2, 2)], "00ffe7fde501e7fde601"),
            ("antenna ok", [(GPS_STATUS, 2, 0)], NO_FAULT),
            ("low supply", [(POWER_UDS, 0, 8)], "00ffeafde501ffff"),
            ("supply back", [(POWER_UDS, 0, 7)], NO_FAULT),
            ("wlan", [(WLAN_ST, 1)], "00ffe9fdec01ffff"),
            ("wlan cleared", [(WLAN_ST, 0)], NO_FAULT),
            ("neutral alert", [(NEUTRAL, 1)], "00ffecfde501ffff"),
            ("neutral cleared", [(NEUTRAL, 0)], NO_FAULT),
        ]
        for name, events, want in rows:
            for e in events:
                self.post(*e)
            m = self.wait_payload(want)
            self.assertTrue(m, name)
            self.assertEqual(m.kind, "single" if len(m.data) == 8 else "bam", name)
        self.assertEqual(self.peer.errors, [])
        # an unknown antenna state
        self.post(GPS_STATUS, 2, 9)
        self.assertTrue(self.k.wait_line("unexpected status 9"))
        # all eight, 34 bytes over the transport protocol, packets 50 ms apart
        for e in [(GPS_STATUS, 3, 1), (GPS_STATUS, 3, 2), (MODEM_ST, 1, 0), (POWER_UDS, 0, 8),
                  (WLAN_ST, 1), (NEUTRAL, 1)]:
            self.post(*e)
        want = ("00ff" "e7fde501" "e7fde601" "e6fdec02" "eafdec01" "e8fdec01" "eafde501"
                "e9fdec01" "ecfde501")
        m = self.wait_payload(want)
        self.assertTrue(m)
        self.assertEqual((m.kind, len(m.data), len(m.packets)), ("bam", 34, 5))
        for a, b in zip(m.packets, m.packets[1:]):
            self.assertGreaterEqual(b - a, 0.04)
        lamps, dtcs = dm1_peer.decode(m.data)
        self.assertEqual(dtcs[3], (523754, 12, 1, 0))
        # the count stops at 126
        PROBE.commands([post_line(MODEM_ST, 1, 0)] * 130)
        self.assertTrue(self.wait_payload(want.replace("eafdec01", "eafdec7e")
                                          .replace("e8fdec01", "e8fdec7e")))
        self.assertEqual(self.peer.errors, [])

    # ----------------------------------------------------------- pauses

    def test_pauses_and_starts(self):
        self.running()
        rows = [
            ("power mode", (POWERMODE, 0), (POWERMODE, 1)),
            ("network", (NETWORK, 1), (NETWORK, 2)),
            ("communication control", (COMM_CTL, 1), (COMM_CTL, 0)),
            ("ota lock", (OTA, 1), (OTA, 0)),
            ("resumed by another event than the pause's", (NETWORK, 1), (COMM_CTL, 0)),
        ]
        for name, pause, resume in rows:
            self.post(*pause)
            self.assertTrue(self.quiet(), name)
            self.post(*resume)
            self.assertTrue(self.wait_payload(NO_FAULT), name)
        self.assertTrue(self.k.wait_line("start sleep stop dm1"))
        self.assertTrue(self.k.wait_line("network awake restart dm1"))
        # states that change nothing
        for e in [(POWERMODE, 1), (NETWORK, 3), (NETWORK, 4), (NETWORK, 9)]:
            self.post(*e)
        self.assertTrue(self.k.wait_line("wrong network state."))
        self.assertTrue(self.wait_payload(NO_FAULT))
        # paused, a NORMAL starts the runs, each saying why nothing goes out
        self.post(COMM_CTL, 1)
        self.normal()
        self.assertTrue(wait_for(lambda: self.count("dm1 sock invelid.") >= 2))
        self.assertTrue(self.quiet(1.5))
        self.post(COMM_CTL, 0)
        self.assertTrue(self.wait_payload(NO_FAULT))

    def test_channel_states(self):
        self.post(POWERMODE, 1)
        # no address (whatever the channel manager reported before): each run says so
        self.post(CAN_STATUS, 2, CAN1, BUSOFF, 0)
        self.normal(sa=0)
        n = self.count("dm1 sock invelid.")
        self.assertTrue(wait_for(lambda: self.count("dm1 sock invelid.") >= n + 2))
        self.assertTrue(self.quiet(1.5, sa=None))
        # an open that fails (no such interface) is tried again each run
        self.normal(ifindex=99)
        self.assertTrue(wait_for(lambda: self.count("proc[dm1]: open vyk socket failed!") >= 3))
        self.normal()
        self.assertTrue(self.wait_payload(NO_FAULT))
        for st, sa in [(BUSOFF, 0x4B), (LISTEN_ONLY, 0x4C), (DISABLE, 0x4D), (BUS_ERR, 0x4E)]:
            self.post(CAN_STATUS, 2, CAN1, st, 0)
            self.assertTrue(self.quiet(2.5, sa=None), st)
            self.normal(sa=sa)
            self.assertTrue(self.wait_payload(NO_FAULT, sa=sa), st)
        # another channel's state is not followed
        self.post(CAN_STATUS, 1, 2, BUSOFF, 0)
        self.assertTrue(self.wait_payload(NO_FAULT, sa=0x4E))


if __name__ == "__main__":
    unittest.main()
