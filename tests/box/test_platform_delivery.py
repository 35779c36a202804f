#!/usr/bin/python3
"""Delivery of the box's reports to the simulated platform: live with kept
copies, copies sent again with bit 14 (also under a new session key), the
offline cache drained one a second with its time stamps corrected, the
time-difference and count files, and nothing lost at sleep."""
import calendar
import os
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from platform_support import (Box, CRED, active_box, cache_count, cached_records, peer,  # noqa: E402
                              secrets_in, setup, sys_key, time_diff_records, wait_for)

OLD = calendar.timegm((2000, 1, 1, 0, 5, 0))   # stamped before the clock was set
NEW = calendar.timegm((2026, 3, 4, 5, 6, 7))
DIFF = 30 * 86400 + 17


def bcd(t):
    tm = time.gmtime(t)
    return bytes(int("%02d" % v, 16) for v in (tm.tm_year % 100, tm.tm_mon, tm.tm_mday,
                                              tm.tm_hour, tm.tm_min, tm.tm_sec))


def report(mid, t, tag):
    """A report body with its time stamp where the platform expects it."""
    if mid == 0x0200:
        return bytes(22) + bcd(t) + bytes([0x01, 0x04]) + struct.pack(">I", tag)
    if mid == 0x0FB1:
        return struct.pack(">I", 1 << 3) + bytes(22) + bcd(t) + bytes(8) + struct.pack(">I", tag)
    return bcd(t) + struct.pack(">I", tag) + bytes(10)


def stamp(mid, body):
    off = {0x0200: 22, 0x0FB1: 26, 0x0FB2: 0}[mid]
    return body[off:off + 6]


class Delivery(unittest.TestCase):
    def start(self, p, zr_auth=0, wake=True):
        if wake:
            return active_box(self, p, credential=CRED, zr_auth=zr_auth)
        setup(p.port, credential=CRED, zr_auth=zr_auth)
        return Box()

    def upload(self, box, mid, body):
        box.upload(mid, body)

    def test_live_and_torque_feedback(self):
        p = peer()
        box = self.start(p)
        try:
            bodies = [(0x0200, report(0x0200, NEW, 1)), (0x0FB2, report(0x0FB2, NEW, 2))]
            for mid, b in bodies:
                self.upload(box, mid, b)
            torque = struct.pack(">I", 0x80000000) + bytes(28) + struct.pack(">II", 1, 0)
            self.upload(box, 0x0FB1, torque)
            self.assertTrue(p.wait_count(0x0FB1, 1, 20))
            for mid, b in bodies:
                got = p.of(mid)
                self.assertEqual([(f.msg.body, f.msg.resend, f.msg.enc) for f in got], [(b, 0, 2)])
            self.assertTrue(box.wait_log("torque feedback received by server", 20))
            self.assertTrue(wait_for(lambda: sys_key("vyk.torque_feedback_alert") == "1", 10))
            self.assertEqual(secrets_in(box.log()), [])
        finally:
            box.stop()
            p.close()

    def test_copies_sent_again(self):
        for zr in (0, 1):
            with self.subTest(zr_auth=zr):
                p = peer()
                box = self.start(p, zr_auth=zr)
                try:
                    p.withhold.add(0x0200)
                    body = report(0x0200, NEW, 7)
                    self.upload(box, 0x0200, body)
                    self.assertTrue(p.wait_count(0x0200, 1, 20))
                    first = p.of(0x0200)[0].msg
                    if zr:
                        # a new session key before the copy goes again
                        p.new_skey = os.urandom(16)
                        p.new_s_iv = os.urandom(16)
                        p.drop()
                        self.assertTrue(box.wait_active(2, 60), box.log()[-3000:])
                    p.withhold.clear()
                    box.proctime()
                    self.assertTrue(p.wait_count(0x0200, 2, 20), box.log()[-2000:])
                    again = p.of(0x0200)[1]
                    self.assertTrue(again.plain_ok)
                    self.assertEqual((again.msg.body, again.msg.seq, again.msg.resend),
                                     (body, first.seq, 1))
                    self.assertTrue(box.wait_log("server common resp len[1]", 10))
                finally:
                    box.stop()
                    p.close()

    def drain_case(self, with_diff):
        p = peer()
        box = self.start(p, wake=False)
        try:
            box.power(2)
            box.powermode(1)
            sent = [(0x0200, report(0x0200, OLD, 1)), (0x0FB1, report(0x0FB1, OLD, 2)),
                    (0x0FB2, report(0x0FB2, OLD, 3)), (0x0200, report(0x0200, NEW, 4))]
            for mid, b in sent:
                self.upload(box, mid, b)
            self.assertTrue(wait_for(lambda: cached_records() == 4, 20), box.log()[-3000:])
            if with_diff:
                # the clock set from an unset one (2000): the session's difference
                written = "new time_diff write success!!"
                box.timediff(DIFF, OLD)
                self.assertTrue(wait_for(lambda: box.count_log(written) >= 1, 20))
                recs = time_diff_records()
                self.assertEqual(len(recs), 1)
                self.assertEqual(recs[0][1], DIFF)
                box.timediff(DIFF, OLD)
                self.assertTrue(wait_for(lambda: box.count_log(written) >= 2, 20))
                self.assertEqual(len(time_diff_records()), 1)  # overwritten in place
                # a later re-sync of the set clock with a step of 0 keeps it
                box.timediff(0, int(time.time()))
                self.assertTrue(box.wait_log("time difference of session", 20))
                self.assertEqual([r[1] for r in time_diff_records()], [DIFF])
                # The reports stay in that session's file; the platform's clock
                # comes in a later run, when the time synchronisation's own step
                # is recorded for the new session.
                closed = "powermode off, close vyk_remote date store"
                box.powermode(0)
                self.assertTrue(wait_for(lambda: box.count_log(closed) >= 1, 20))
                box.powermode(1)
            box.modem(1)
            self.assertTrue(p.wait(lambda: p.accepted_creds, 90))
            self.assertTrue(wait_for(lambda: 1 in box.remote_seq(), 10))
            box.proctime()
            self.assertTrue(p.wait(lambda: sum(len(p.of(m)) for m in (0x0200, 0x0FB1, 0x0FB2))
                                   >= 4, 30), box.log()[-3000:])
            got = sorted([f for m in (0x0200, 0x0FB1, 0x0FB2) for f in p.of(m)],
                         key=lambda f: f.time)
            self.assertEqual([f.id for f in got], [m for m, _ in sent])
            for f, (mid, b) in zip(got, sent):
                self.assertEqual(f.msg.resend, 1)
                t = b and stamp(mid, b)
                if with_diff and t == bcd(OLD):
                    want = bcd(OLD + DIFF)
                else:
                    want = t
                self.assertEqual(stamp(mid, f.msg.body), want, hex(mid))
            # one a second
            for a, b in zip(got, got[1:]):
                self.assertGreaterEqual(b.time - a.time, 0.8)
            self.assertTrue(box.wait_log("no up caches!", 10))
            self.assertTrue(wait_for(lambda: cache_count() == 0, 10))
        finally:
            box.stop()
            p.close()

    def test_drain_with_difference(self):
        self.drain_case(True)

    def test_drain_without_difference(self):
        self.drain_case(False)

    def test_drain_waits_for_the_clock(self):
        """A drain start while the clock is unknown waits for the clock."""
        p = peer()
        real = time.time()
        t0 = time.monotonic()
        # the box starts without the time (its power mode comes at start)
        subprocess.run(["date", "-s", "@%d" % OLD], check=True, stdout=subprocess.DEVNULL)
        box = self.start(p, wake=False)
        try:
            box.power(2)
            box.powermode(1)
            box.modem(1)
            self.assertTrue(p.wait(lambda: p.accepted_creds, 90))
            self.assertTrue(wait_for(lambda: 1 in box.remote_seq(), 10))
            body = report(0x0FB1, OLD + 60, 9)
            self.upload(box, 0x0FB1, body)  # clock unknown: cached
            self.assertTrue(box.wait_log("cache real-time frame msg_id = 0x0fb1", 10),
                            box.log()[-3000:])
            box.proctime()
            self.assertFalse(p.wait(lambda: p.of(0x0FB1), 3))
            box.settime(int(real + time.monotonic() - t0))
            self.assertTrue(p.wait_count(0x0FB1, 1, 20), box.log()[-3000:])
            f = p.of(0x0FB1)[0].msg
            self.assertEqual(f.resend, 1)
            self.assertNotEqual(stamp(0x0FB1, f.body), bcd(OLD + 60))
        finally:
            box.settime(int(real + time.monotonic() - t0))
            box.stop()
            p.close()


class NothingLost(unittest.TestCase):
    def test_sleep_with_unacknowledged_reports(self):
        """Reports cached while the modem was offline and more unacknowledged
        copies than the ring has files (4 here) all come back after a sleep,
        each once."""
        for how in ("powermode", "supply"):
            with self.subTest(how=how):
                p = peer()
                box = active_box(self, p, credential=CRED)
                try:
                    p.withhold.update({0x0200, 0x0FB1})
                    box.modem(0)
                    self.assertTrue(box.wait_log("3g offline disconnect server!", 20))
                    cached = [report(0x0200, NEW, i) for i in range(2)]
                    for b in cached:
                        box.upload(0x0200, b)
                    self.assertTrue(wait_for(lambda: cached_records() == 2, 20),
                                    box.log()[-3000:])
                    box.modem(1)
                    self.assertTrue(box.wait_active(2, 60), box.log()[-3000:])
                    kept = [report(0x0200, NEW, i) for i in range(2, 8)]
                    for b in kept:
                        box.upload(0x0200, b)
                    self.assertTrue(p.wait_count(0x0200, len(kept), 20))
                    box.powermode(0) if how == "powermode" else box.power(1)
                    self.assertTrue(box.wait_log("del caches msg!", 20))
                    self.assertTrue(wait_for(lambda: box.link_devices("EVENT_APP_DEV_PUT"), 10))
                    self.assertTrue(wait_for(lambda: cached_records() == 8, 20), cached_records())
                    p.withhold.clear()
                    # the modem stays online: the wake alone brings the link back
                    box.powermode(1) if how == "powermode" else box.power(2)
                    self.assertTrue(box.wait_active(3, 60), box.log()[-3000:])
                    box.proctime()
                    self.assertTrue(p.wait(lambda: len([f for f in p.of(0x0200)
                                                        if f.msg.resend]) >= 8, 40),
                                    box.log()[-3000:])
                    self.assertTrue(box.wait_log("no up caches!", 10))
                    again = sorted(f.msg.body for f in p.of(0x0200) if f.msg.resend)
                    self.assertEqual(again, sorted(cached + kept))
                finally:
                    box.stop()
                    p.close()

    def test_platform_never_acknowledges(self):
        p = peer()
        box = active_box(self, p, credential=CRED)
        try:
            p.withhold.update({0x0200})
            before = box.pool()
            for i in range(600):
                box.upload(0x0200, report(0x0200, NEW, i))
            self.assertTrue(p.wait_count(0x0200, 600, 60))
            # 512 copies at most: the charge grows by far less than a megabyte
            self.assertLess(box.pool() - before, 1 << 20)
            # the retired ones went to the cache, as its files hold them
            self.assertTrue(wait_for(lambda: cached_records() >= 88, 20), cached_records())
        finally:
            box.stop()
            p.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
