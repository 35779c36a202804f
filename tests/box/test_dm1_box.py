#!/usr/bin/python3
"""The DM1 proc in the test box: its DM1 on can1 as the DM1 peer (raw CAN,
its own BAM reassembly) sees it, its pauses, and other ECUs' DM1 through the
test-only J1939 listener, right, broken and in floods. evprobe posts the
events the proc follows; dm1probe records what it posts."""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import CONF, KXB_TEST, TEST_DIR, Kxb, reset_conf, wait_for, write  # noqa: E402
import dm1_peer  # noqa: E402
from spi_box_support import command  # noqa: E402

CAN_STATUS = "0x02010002"
POWERMODE = "0x02010003"
GPS_STATUS = "0x02010008"
WLAN_ST = "0x02010011"
NEUTRAL = "0x02010016"
POWER_UDS = "0x02010017"
NETWORK = "0x02010021"
MODEM_ST = "0x03010010"
COMM_CTL = "0x03010014"
OTA = "0x0301003a"
NORMAL, LISTEN_ONLY, BUSOFF, DISABLE, BUS_ERR = 1, 2, 3, 4, 5
CAN1 = 3      # can1's interface index in the test box
SA = 0x4A
NO_FAULT = "00ff00000000ffff"

# the send proc beside it, for the hostile send files
SEND_GROUP = ('<array name="g%d"><array name="condition"><key name="signal">speed</key>'
              '<key name="type">left</key><key name="val1">1</key></array>'
              '<key name="times">1</key><array name="message"><array name="100">'
              '<key name="channel">1</key><key name="interval">10</key>'
              '<key name="data">01</key></array></array></array>\n')


def send_file(n):
    return "<config>\n" + "".join(SEND_GROUP % i for i in range(n)) + "</config>\n"

TASK = """<task>
  <module type="vyk-dm1" name="dm1" loop="can" required="1"/>
  <module type="can-send" name="send" loop="can" required="1"><funcid>dm1t</funcid></module>
  <module type="j1939listen" name="listen" loop="can" required="1"/>
  <module type="dm1probe" name="dtc" loop="main" required="1"/>
  <module type="evprobe" name="probe" loop="main" required="1"/>
</task>
"""


def probe(line):
    command("probe", line)


def lines(name, kind=None):
    try:
        with open("%s/%s.log" % (TEST_DIR, name)) as f:
            ls = f.read().splitlines()
    except OSError:
        return []
    return [l for l in ls if kind is None or l.split(" ", 1)[0] == kind]


class Dm1(unittest.TestCase):
    def setUp(self):
        reset_conf(task=TASK)
        write(CONF + "dm1t-can-out.xml", send_file(1))
        self.peer = dm1_peer.Peer("can1")
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.assertTrue(self.k.wait_running())
        self.assertTrue(wait_for(lambda: os.path.exists(TEST_DIR + "/probe.cmd")))
        self.posts = 0
        # the GNSS manager, without its receiver here, has reported an error
        self.assertTrue(self.k.wait_line("gpsmanager: open uart dev failed."))
        self.post(GPS_STATUS, 2, 0)

    def tearDown(self):
        self.k.kill()
        self.peer.stop()

    def post(self, ident, *ints):
        """Posts and waits until the probe has."""
        self.posts += 1
        probe("post %s %s" % (ident, " ".join(str(i) for i in ints)))
        n = self.posts
        self.assertTrue(wait_for(lambda: len([l for l in lines("probe")
                                              if l.startswith(("post ", "j1939 ", "pool", "cfgup"))]) >= n))

    def normal(self, sa=SA, ifindex=CAN1):
        self.post(CAN_STATUS, 2, ifindex, NORMAL, sa)

    def count(self, needle):
        return sum(needle in l for l in self.k.lines())

    def wait_payload(self, hexdata, sa=SA, timeout=30):
        """The first message from sa with that payload from now on."""
        n = len(self.peer.messages())
        return self.peer.wait(lambda ms: next((m for m in ms[n:] if m.sa == sa and
                                               m.data.hex() == hexdata), None), timeout)

    def quiet(self, secs=2.5, sa=SA):
        """No DM1 from sa for secs (one would be due each second)."""
        time.sleep(0.2)
        n = len(self.peer.messages(sa))
        time.sleep(secs)
        return len(self.peer.messages(sa)) == n

    def running(self):
        self.normal()
        self.post(POWERMODE, 1)
        self.assertTrue(self.wait_payload(NO_FAULT))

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
        for _ in range(130):
            probe("post %s 1 0" % MODEM_ST)
        self.assertTrue(self.wait_payload(want.replace("eafdec01", "eafdec7e")
                                          .replace("e8fdec01", "e8fdec7e")))
        self.assertEqual(self.peer.errors, [])

    # ----------------------------------------------------------- pauses

    def test_pauses_and_starts(self):
        self.running()
        invalid = self.count("dm1 sock invelid.")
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
        # (one before the channel's address was known, at start)
        self.assertEqual(self.count("dm1 sock invelid."), invalid)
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
            n = len(lines("probe", "pool"))
            probe("pool")
            self.posts += 1
            self.assertTrue(wait_for(lambda: len(lines("probe", "pool")) > n))
            return int(lines("probe", "pool")[-1].split()[1])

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
            probe("cfgup dm1t")
            self.posts += 1
            self.assertTrue(wait_for(lambda: self.count(line) > n), line)
            self.assertTrue(self.wait_payload(NO_FAULT))
        self.assertLess(pool() - before, 64 * 1024)
        m = [self.peer.next(SA)]
        m.append(self.peer.next(SA, after=m[0].ts))
        self.assertGreaterEqual(m[1].ts - m[0].ts, 0.95)
        self.assertIsNone(self.k.p.poll())


if __name__ == "__main__":
    unittest.main()
