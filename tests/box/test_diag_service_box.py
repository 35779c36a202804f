"""The diagnosis service on the test box's real CAN sockets: the service proc
and one client in the program tests/telematics/box_doctor.cpp (started once,
driven over its standard input), an ECU on can1 (tests/peers/uds_ecu.py,
kernel ISO-TP, 29-bit identifiers, scripted per request, journalling each
request) and MCU2 (tests/peers/mcu2_peer.py, journalling the announcement
{channel, 2} on identifier 1). The cases run in order."""
import os
import subprocess
import sys
import threading
import time
import unittest

if not os.path.exists("/run/testbox"):
    sys.exit("not in the test box: refusing to run")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import BIN, wait_for  # noqa: E402
import mcu2_peer  # noqa: E402
import uds_ecu  # noqa: E402

PROG = BIN + "/tests/telematics/telematics_box_doctor"
PHYS, RESP = 0x18DA00F1, 0x18DAF100
TIMEOUT = 30.0
NORMAL, BUSOFF = 1, 3
BIG = bytes([0x62, 0xF1, 0xA0]) + bytes(range(256)) * 15 + bytes(4095 - 3 - 256 * 15)

RULES = [
    (b"\x22\xF1\x90", [[(0, b"\x62\xF1\x90KXBSAMPLE")]]),
    # pending, then the data 4 s later
    (b"\x19\x02", [[(0, b"\x7F\x19\x78"), (4, b"\x59\x02\xFF\x01\x02\x03\x08")]]),
    # an OBD answer whose third byte is 0x78: 120 km/h
    (b"\x01\x0D", [[(0, b"\x41\x0D\x78")]]),
    (b"\x22\xF1\x99", [None]),
    # the largest answer
    (b"\x22\xF1\xA2", [[(0, BIG)]]),
    # hostile: an answer, then a flood of single frames
    (b"\x22\xF1\xA0", [[(0, BIG[:300])] + [(0, b"\x62\xF1\xA0\x01")] * 100]),
    # hostile: garbage on the response identifier first (sent by the test),
    # then the answer
    (b"\x22\xF1\xA1", [[(0.3, b"\x62\xF1\xA1\x02")]]),
]


class Client:
    """The program: commands and their answers, reports as they come."""

    def __init__(self):
        self.p = subprocess.Popen([PROG], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, bufsize=1)
        self.lines = []
        self.cv = threading.Condition()
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()
        self.wait("ready")

    def _read(self):
        for line in self.p.stdout:
            with self.cv:
                self.lines.append(line.strip())
                self.cv.notify_all()
        with self.cv:
            self.lines.append("EOF")
            self.cv.notify_all()

    def wait(self, prefix, timeout=TIMEOUT):
        """The first line not taken yet that begins with prefix (taken)."""
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for i, l in enumerate(self.lines):
                    if l.startswith(prefix):
                        return self.lines.pop(i)
                    if l == "EOF":
                        raise AssertionError("the program ended: %r" % self.lines)
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %r in %r" % (prefix, self.lines))
                self.cv.wait(left)

    def cmd(self, line, answer):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.wait(answer)

    def request(self, hexdata, timeout=3000):
        """Sends a request: (result, time sent, report fields)."""
        sent = self.cmd("req %d %s" % (timeout, hexdata), "sent ").split()
        if int(sent[1]) != 0:
            return int(sent[1]), float(sent[2]), None
        rep = self.wait("report ", TIMEOUT + timeout / 1000.0).split()
        return 0, float(sent[2]), rep

    def log(self, text):
        return int(self.cmd("log " + text, "log ").split()[1])

    def pool(self):
        return int(self.cmd("pool", "pool ").split()[1])


def can1_up():
    # a CAN controller comes up only with its bit rate set
    subprocess.run(["ip", "link", "set", "can1", "type", "can", "bitrate", "500000"], check=True)
    subprocess.run(["ip", "link", "set", "can1", "up"], check=True)


def responses(rep):
    """[(id, bytes, receive time)] of a report line."""
    n = int(rep[1])
    out = []
    for i in range(n):
        rid, data, t = rep[3 + 3 * i:6 + 3 * i]
        out.append((int(rid, 16), b"" if data == "-" else bytes.fromhex(data), float(t)))
    return out


class DiagService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mcu2 = mcu2_peer.Mcu2("can1")
        cls.ecu = uds_ecu.Ecu("can1", PHYS, RESP, script=uds_ecu.Script(RULES))
        cls.c = Client()
        cls.ifindex = __import__("socket").if_nametoindex("can1")
        cls.c.cmd("powermode 1", "ok")
        cls.c.cmd("status 2 %d %d" % (NORMAL, cls.ifindex), "ok")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.c.cmd("quit", "bye")
            cls.c.p.wait(10)
        finally:
            cls.ecu.close()
            cls.mcu2.close()

    def requests_since(self, t0):
        return [e for e in self.ecu.journal() if e.t >= t0]

    def test_1_announced_then_answered(self):
        """Each request: {2, 2} on identifier 1, then the request, one
        response with the socket's identifier and a receive stamp."""
        t0 = time.time()
        for _ in range(3):
            r, sent, rep = self.c.request("22f190")
            self.assertEqual(0, r)
            got = responses(rep)
            self.assertEqual(1, len(got))
            self.assertEqual(RESP | uds_ecu.EFF, got[0][0])
            self.assertEqual(b"\x62\xF1\x90KXBSAMPLE", got[0][1])
            self.assertGreaterEqual(got[0][2], sent - 1.0)
        reqs = self.requests_since(t0)
        self.assertEqual(3, len(reqs))
        self.assertTrue(all(e.req == b"\x22\xF1\x90" for e in reqs))
        ann = self.mcu2.announcements(since=t0 - 1.0)
        self.assertEqual({2}, {ch for _, ch in ann})
        self.assertEqual(3, len(ann))
        self.assertTrue(uds_ecu.each_announced([t for t, _ in ann], [e.t for e in reqs], 15.0),
                        (ann, [e.t for e in reqs]))

    def test_2_pending_then_data(self):
        """7F 19 78 at once, the data 4 s later: one response, the data, no
        earlier than 4 s after the request."""
        r, sent, rep = self.c.request("1902ff", 3000)
        self.assertEqual(0, r)
        got = responses(rep)
        self.assertEqual(1, len(got))
        self.assertEqual(b"\x59\x02\xFF\x01\x02\x03\x08", got[0][1])
        self.assertGreaterEqual(float(rep[2]) - sent, 3.9)
        self.assertGreaterEqual(self.c.log("again wait for 5s"), 1)

    def test_3_third_byte_78_is_an_answer(self):
        r, _, rep = self.c.request("010d")
        self.assertEqual(b"\x41\x0D\x78", responses(rep)[0][1])

    def test_4_silence_times_out(self):
        r, sent, rep = self.c.request("22f199", 2000)
        self.assertEqual(0, r)
        self.assertEqual("0", rep[1])
        self.assertGreaterEqual(float(rep[2]) - sent, 1.9)

    def test_5_refusals_time_out_at_once_without_a_request(self):
        """Power mode off, channel 2 not normal, can1 down: a report without
        responses; nothing reaches the ECU while the service knows."""
        cases = (
            ("power mode off", lambda: self.c.cmd("powermode 0", "ok"),
             lambda: self.c.cmd("powermode 1", "ok"), False),
            ("channel 2 bus-off", lambda: self.c.cmd("status 2 %d %d" % (BUSOFF, self.ifindex), "ok"),
             lambda: self.c.cmd("status 2 %d %d" % (NORMAL, self.ifindex), "ok"), False),
            ("can1 down", lambda: subprocess.run(["ip", "link", "set", "can1", "down"], check=True),
             can1_up, True),
        )
        for what, before, after, downed in cases:
            with self.subTest(what):
                t0 = time.time()
                before()
                try:
                    r, sent, rep = self.c.request("22f190", 2000)
                finally:
                    after()
                self.assertEqual(0, r)
                self.assertEqual("0", rep[1])
                self.assertEqual([], self.requests_since(t0))
                if not downed:
                    self.assertEqual([], self.mcu2.announcements(since=t0))
        self.assertGreaterEqual(self.c.log("]: current power mode is off"), 1)
        # and the service works again
        r, _, rep = self.c.request("22f190")
        self.assertEqual("1", rep[1])

    def test_6_hostile_ecu(self):
        """A 4095-byte answer whole; floods and garbage frames: every request
        is reported, the program lives, the pool's charge stays flat."""
        r, _, rep = self.c.request("22f1a2", 20000)
        self.assertEqual(BIG, responses(rep)[0][1])

        def cycle(i):
            n = len(self.ecu.journal())
            if i % 2:
                r, _, rep = self.c.request("22f1a0", 3000)
                self.assertEqual(0, r)
            else:
                sent = self.c.cmd("req 3000 22f1a1", "sent ")
                self.assertEqual("0", sent.split()[1])
                uds_ecu.hostile_raw("can1", RESP, rounds=3)
                rep = self.c.wait("report ", TIMEOUT).split()
            self.assertIn(rep[1], ("0", "1"))
            # the ECU is done with this request before the next one goes out
            self.assertTrue(wait_for(lambda: len(self.ecu.journal()) > n and
                                     self.ecu.journal()[n].answers, TIMEOUT))
            if i % 2:
                self.assertTrue(wait_for(lambda: len(self.ecu.journal()[n].answers) == 101,
                                         TIMEOUT))

        for i in range(6):
            cycle(i)
        before = self.c.pool()
        for i in range(24):
            cycle(i)
        self.assertEqual(before, self.c.pool())
        r, _, rep = self.c.request("22f190")
        self.assertEqual("1", rep[1])


if __name__ == "__main__":
    unittest.main(verbosity=2)
