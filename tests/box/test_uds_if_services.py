#!/usr/bin/python3
"""The box's UDS server in the test box, through the DCM peer: every
service's answers and negative answers, with "isbigend" true and absent (one
run of kxb each), and the tester presence with its plug-in and plug-out."""
import calendar
import os
import socket
import subprocess
import time
import unittest

from uds_support import (SAMPLE_DTCS, REMOTE_ADDR, ROOT_KEY, SAMPLE_VIN, SW_VERSION, VIN, OEM,
                         PRIVATE_KEY, UdsCase, wait_for)
from entry_support import WATCHDOG_LIMIT, assert_loops_served


def dtc_record(big, code, status):
    """A DTC record of ReadDTCInformation as hex text."""
    num = code.to_bytes(3, "big")
    rec = num + bytes([status]) if big else bytes([status]) + num[::-1]
    return rec.hex()


def h16(big, v):
    return ("%04x" % v) if big else ("%02x%02x" % (v & 0xFF, v >> 8))


class Services(UdsCase):
    def table(self, big):
        d = lambda v: h16(big, v)  # noqa: E731
        return [
            # request, answer
            ("10 03", "7f1012"),                      # no sessions: every service at once
            ("27 01", "7f2712"),                      # no security access
            ("aa", "7faa12"),                         # unknown service
            ("19", "7f1913"),
            ("19 81", "7f1912"),                      # the top bit is part of the sub-function
            ("19 00", "7f1912"),
            ("19 01 ff", "590109000000"),             # the sample's DTCs, none failed
            ("19 02 09", "590209"),
            ("19 0a", "590a09" + "".join(dtc_record(big, c, 0) for c in SAMPLE_DTCS)),
            ("14 ff ff ff", "54"),
            ("14 ff ff", "7f1413"),
            ("85 01", "c501"),
            ("85 02", "c502"),
            ("85 07", "c507"),
            ("85", "7f8513"),
            ("28 83 01", "6803"),
            ("28 00 01", "6800"),
            ("28 01 01", "none"),                     # only types 0 and 3 are answered
            ("28 04 01", "none"),
            ("28", "7f2813"),
            ("3e 80", "7e80"),                        # bit 7 suppresses nothing
            ("3e 00", "7e00"),
            ("3e", "7f3e13"),
            ("31 01 " + d(0xFF00) + " 44", "7101" + d(0xFF00) + "00"),
            ("31 01 " + d(0xFF00) + " 45", "7f3122"),
            ("31 01 " + d(0xFF00), "7f3122"),
            ("31 02 " + d(0xFF00), "7f3112"),
            ("31 03 " + d(0xFF01), "7f3112"),
            ("31 01 " + d(0x1234), "7f3112"),
            ("31 01 " + d(0xFF01), "7f3112"),         # no update description
            ("31 01", "7f3113"),
            ("31", "7f3113"),
            ("22", "7f2213"),
            ("22 f1", "7f2213"),
            ("22 " + d(0x4242), "7f2213"),            # not in the file
            ("22 " + d(PRIVATE_KEY), "7f2213"),       # write only
            ("2e " + d(OEM) + " 41", "7f2e13"),       # read only
            ("2e " + d(0x4242) + " 41", "7f2e13"),
            ("2e", "7f2e13"),
            ("2e " + d(PRIVATE_KEY) + " 30 82", "7f2e13"),   # DER shorter than its head
            ("2e " + d(PRIVATE_KEY) + " 30 82 00 10 01", "7f2e13"),  # DER past the request
            ("11", "7f1113"),
        ]

    def conformance(self, big):
        for req, want in self.table(big):
            with self.subTest(big=big, req=req):
                if want == "none":
                    self.assertTrue(self.unanswered(req))
                else:
                    self.assertEqual(self.ask(req), want)
        self.assertEqual([["1"], ["0"]], self.events("comm_ctl")[:2])
        # the same socket still serves
        self.assertEqual(self.dcm.read_did(VIN), SAMPLE_VIN)
        self.assertEqual(self.dcm.read_did(SW_VERSION), b"0126")
        self.assertEqual(get_sys_version(), "0126")
        self.assertIn("update software version to : 0126", self.log_text())

    def test_big_endian(self):
        self.start(isbigend=True)
        self.conformance(True)
        self.assertEqual(self.ask("22 " + h16(True, VIN)),
                         "62" + h16(True, VIN) + SAMPLE_VIN.hex())
        # the peer's command line, as the drive and a user at the console use it
        peer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", "dcm.py")
        out = subprocess.run(["/usr/bin/python3", peer, "read", "F190", "F195", "4242"],
                             capture_output=True, text=True, timeout=60).stdout.splitlines()
        self.assertEqual(out[0], "F190 %s %s" % (SAMPLE_VIN.hex(), SAMPLE_VIN.decode()))
        self.assertEqual(out[1], "F195 %s 0126" % b"0126".hex())
        self.assertEqual(out[2], "4242 7F 22 13 (incorrectMessageLengthOrInvalidFormat)")
        out = subprocess.run(["/usr/bin/python3", peer, "time", "F1D3"], capture_output=True,
                             text=True, timeout=60).stdout.strip()
        self.assertRegex(out, r"^F1D3 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        shown = calendar.timegm(time.strptime(out[5:], "%Y-%m-%d %H:%M:%S"))
        self.assertLess(abs(shown - time.time()), 120)

    def test_little_endian(self):
        self.start(isbigend=False)
        self.conformance(False)
        # a DID number travels low byte first
        self.assertEqual(self.ask("22 90 f1"), "6290f1" + SAMPLE_VIN.hex())
        self.assertEqual(self.ask("22 f1 90"), "7f2213")

    def test_tester_presence(self):
        self.start()
        self.assertEqual(self.ask("3e 00"), "7e00")
        self.assertTrue(self.wait_event("tester", ["1", "0"]))
        self.assertEqual(self.ask("3e 75"), "7e75")     # another category: told again
        self.assertTrue(self.wait_event("tester", ["1", "1"]))
        self.assertEqual(self.ask("3e 75"), "7e75")     # the same: not told
        last = time.monotonic()
        self.assertTrue(wait_for(lambda: ["0", "1"] in self.events("tester"), 60))
        self.assertGreaterEqual(time.monotonic() - last, 13)
        self.assertEqual(self.events("tester"), [["1", "0"], ["1", "1"], ["0", "1"]])
        self.assertIn("##########diagnose tester plug out", self.log_text())

        # across a clock step the wait keeps its length: a second
        # TesterPresent 5 s after the first moves the end to 15 s after it,
        # which the supervision finds only when the step was told (unshifted,
        # the first check 15 s after the first would see an hour gone)
        self.assertEqual(self.ask("3e 00"), "7e00")
        self.assertTrue(wait_for(lambda: len(self.events("tester")) == 4))
        time.sleep(5)
        self.assertEqual(self.ask("3e 00"), "7e00")
        last = time.monotonic()
        os.system("date -s @%d >/dev/null" % (int(time.time()) + 3600))
        self.assertTrue(self.probe.send("time_shift 3600"))
        self.assertTrue(wait_for(lambda: len(self.events("tester")) == 5, 60))
        self.assertGreaterEqual(time.monotonic() - last, 13)
        self.assertEqual(self.events("tester")[-1], ["0", "0"])

        # ignition off ends it at once
        self.assertEqual(self.ask("3e 00"), "7e00")
        self.assertTrue(wait_for(lambda: len(self.events("tester")) == 6))
        self.assertTrue(self.probe.send("ign 0"))
        self.assertTrue(wait_for(lambda: len(self.events("tester")) == 7, 5))
        self.assertEqual(self.events("tester")[-1][0], "0")

    def test_socket(self):
        self.start(extra_dids=[("Big", "F300", 8, "rw", None)])
        first = self.dcm
        second = self.connect()
        self.assertTrue(self.k.wait_line("client fd is exist"))
        # the newer one serves; the older one is closed and nothing on it is read
        self.assertEqual(second.read_did(VIN), SAMPLE_VIN)
        try:
            first.send(bytes.fromhex("3e00"))
            self.assertIn(first.recv(2), (b"", None))
        except OSError:
            pass
        self.dcm = second
        # 4096 bytes are one request; 5000 are two
        req = bytes.fromhex("2e" + h16(True, 0xF300)) + b"A" * 4093
        self.assertEqual(len(req), 4096)
        self.assertEqual(self.dcm.request(req).hex(), "6e" + h16(True, 0xF300))
        req = bytes.fromhex("22" + h16(True, VIN)) + b"\0" * 4093 + bytes.fromhex("3e00") + \
            b"\0" * 902
        self.assertEqual(len(req), 5000)
        self.dcm.send(req)
        got = b""
        want = bytes.fromhex("62" + h16(True, VIN)) + SAMPLE_VIN + bytes.fromhex("7e00")
        deadline = time.monotonic() + 10
        while len(got) < len(want) and time.monotonic() < deadline:
            more = self.dcm.recv(1)
            if more:
                got += more
        self.assertEqual(got, want)
        # a DCM that goes before its answer takes nothing else with it
        third = self.connect()
        self.assertTrue(self.k.wait_line("client fd is exist"))
        third.send(bytes.fromhex("22" + h16(True, REMOTE_ADDR)))
        third.close()
        fourth = self.connect()
        self.assertEqual(fourth.read_did(VIN), SAMPLE_VIN)
        # the socket is the program's user's only; a peer of another user
        # cannot connect
        st = os.stat("/tmp/uds.domain")
        self.assertEqual(st.st_mode & 0o777, 0o600)
        pid = os.fork()
        if pid == 0:
            import socket
            rc = 0
            try:
                os.setgid(65534)
                os.setuid(65534)
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(3)
                s.connect("/tmp/uds.domain")
                s.send(bytes.fromhex("22" + h16(True, ROOT_KEY)))
                rc = 1 if s.recv(100) else 2
            except PermissionError:
                rc = 0
            except Exception:
                rc = 3
            os._exit(rc)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertEqual(fourth.read_did(VIN), SAMPLE_VIN)
        self.assertIsNone(self.k.p.poll())

    def test_dcm_that_reads_late_gets_every_answer_in_order(self):
        self.start(extra_dids=[("Big", "F300", 4000, "rw", None)])
        data = b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" * 111 + b"0123"
        self.dcm.write_did(0xF300, data)
        want = bytes.fromhex("62" + h16(True, 0xF300)) + data

        def reads():
            return self.log_text().count("Recv Data  over")
        # one request at a time (two at once would be one read), none of the
        # answers read, until the socket is full and answers wait in the box;
        # then a few more
        sent, more = 0, None
        while more is None or more > 0:
            n = reads()
            self.dcm.send(bytes.fromhex("22" + h16(True, 0xF300)))
            sent += 1
            self.assertTrue(wait_for(lambda: reads() > n, 20), self.log_text()[-2000:])
            if more is None and "uds_if answers wait for the DCM" in self.log_text():
                more = 3
            elif more is not None:
                more -= 1
            self.assertLess(sent, 400)
        self.assertNotIn("uds_if drops the DCM", self.log_text())
        got = b""
        deadline = time.monotonic() + 30
        while len(got) < sent * len(want) and time.monotonic() < deadline:
            part = self.dcm.recv(2)
            if part:
                got += part
        self.assertEqual(len(got), sent * len(want))
        for i in range(sent):
            self.assertEqual(got[i * len(want):(i + 1) * len(want)], want, i)
        # nothing more, and the next request is answered as ever
        self.assertEqual(self.ask("3e 00"), "7e00")
        self.assertIsNone(self.k.p.poll())

    def test_dcm_that_never_reads_is_dropped_and_the_loop_serves_on(self):
        # 4000-byte answers fill the socket and then the box's bounded queue
        # quickly
        self.start(extra_dids=[("Big", "F300", 4000, "rw", None)])
        stalled = self.dcm
        req = bytes.fromhex("22" + h16(True, 0xF300))
        deadline = time.monotonic() + 60
        sent = 0
        while time.monotonic() < deadline and "uds_if drops the DCM" not in self.log_text():
            try:
                stalled.s.send(req, socket.MSG_DONTWAIT)
                sent += 1
            except OSError:
                pass
            time.sleep(0.02)
        self.assertTrue(self.k.wait_line("uds_if drops the DCM", 10),
                        "%d requests sent, never read: %s" % (sent, self.log_text()[-2000:]))
        # the loop is free: the next DCM is served at once
        self.dcm = self.connect()
        self.assertEqual(self.dcm.read_did(VIN), SAMPLE_VIN)
        self.assertEqual(self.ask("3e 00"), "7e00")
        assert_loops_served(self, self.log_text().splitlines(), "uds")
        self.assertIsNone(self.k.p.poll())

    def test_dcm_that_floods_and_reads_every_answer_keeps_the_loop_alive(self):
        # requests of a whole read each, sent faster than the box takes them
        # (each clear saves the file), every answer read: the socket is
        # readable for the whole flood, the loop is never idle, yet it serves
        req = bytes.fromhex("14ffffff") + b"\0" * 4092
        self.start()
        # the watchdog judges a loop once it has been stamped alive the
        # first time, one second after it runs
        self.assertEqual(self.ask("3e 00"), "7e00")
        time.sleep(3)
        # longer than the margin the watchdog's lines may show on a loaded
        # machine: a loop held for the whole flood stands out from a late stamp
        sent, got = self.dcm.flood(req, WATCHDOG_LIMIT * 2 / 3)
        self.assertGreater(sent, 100, self.log_text()[-3000:])
        self.assertGreater(got, 0)
        # what was still queued is answered, then the next request as ever
        while self.dcm.recv(2):
            pass
        self.assertEqual(self.ask("3e 00"), "7e00")
        assert_loops_served(self, self.log_text().splitlines(), "uds")
        self.assertIsNone(self.k.p.poll())


def get_sys_version():
    from uds_support import sys_key
    return sys_key("SoftwareVersionNumber")


if __name__ == "__main__":
    unittest.main(verbosity=2)
