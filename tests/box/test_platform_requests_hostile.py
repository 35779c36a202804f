#!/usr/bin/python3
"""The platform's requests with hostile bodies: every request id gets the
peer's malformed variants (empty, cut, random, largest, lying headers) and
a flood of them; each is refused with result 2, nothing is stored, the box
keeps answering and the pool's charge stays flat. Then the settings file
that cannot be saved, or is not there at all: result 1."""
import os
import random
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from platform_support import sys_key, tsp_peer, wait_for  # noqa: E402
from requests_support import INSPECTOR, RequestsCase, peer, probe_lines, requests_box  # noqa: E402

T = tsp_peer

# keys that a refused request must not have written (a terminal control
# cut short keeps the fields before the missing one: URL and user)
UNTOUCHED = ("apn", "ppp.password", "vyk.ftp.pwd", "vyk.ftp.host", "wland.psk",
             "powermode.wait_minutes", "vyk.remote.link", "gpsmanager.period")


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Hostile(RequestsCase):
    def pool(self):
        return self.box.pool()

    def refuse_all(self):
        for mid in T.REQUESTS:
            for name, body in T.malformed(mid):
                with self.subTest(mid=hex(mid), body=name):
                    self.assertEqual(self.p.ask(mid, body), ("result", 2))

    def test_malformed_bodies_and_a_flood(self):
        p = self.p
        before = read(INSPECTOR)
        keys = {k: sys_key(k) for k in UNTOUCHED}
        self.refuse_all()
        self.assertEqual(read(INSPECTOR), before)
        self.assertEqual({k: sys_key(k) for k in UNTOUCHED}, keys)
        self.assertEqual(probe_lines("update"), [])
        self.assertEqual(probe_lines("ctrl"), [])
        self.assertEqual(probe_lines("record"), [])
        self.assertEqual(probe_lines("timesync"), [])

        # a flood of random bodies, then one four times as long: a request
        # that kept anything would show in the pool (the link's own work
        # moves it by a few chunks at most)
        rnd = random.Random(7)
        charges = []
        for n in (150, 600):
            seqs = []
            for i in range(n):
                mid = T.REQUESTS[i % len(T.REQUESTS)]
                body = T.malformed(mid, rnd)[rnd.randrange(2)][1]
                seqs.append((p.request(mid, body), mid))
            for seq, mid in seqs:
                self.assertEqual(p.answer(seq, mid), ("result", 2), hex(mid))
            charges.append(self.pool())
        self.assertLess(charges[1] - charges[0], 16384, charges)
        self.assertEqual(read(INSPECTOR), before)
        # still answering
        kind, f = p.ask(T.ID_GET_ALL, b"")
        self.assertEqual(kind, "reply")
        T.decode_settings_reply(f.msg.body)
        self.assertTrue(self.box.k.p.poll() is None)

    def test_settings_file_that_cannot_be_saved(self):
        p = self.p
        # replaced by a directory: the save fails, result 1, the change stays
        # in memory and lands with the next good save
        os.remove(INSPECTOR)
        os.mkdir(INSPECTOR)
        try:
            self.assertEqual(p.ask(T.ID_SET_SPECIAL, T.special_body([(266, b"\x09")])), ("result", 1))
            self.assertTrue(self.box.wait_log("vyk-remote:save inspector config failed!", 10))
            self.assertEqual(p.ask(T.ID_SETTINGS, T.settings_body([(0x29, 20)])), ("result", 1))
            self.assertEqual(probe_lines("update 1"), [])
        finally:
            shutil.rmtree(INSPECTOR)
        self.assertEqual(p.ask(T.ID_SET_SPECIAL, T.special_body([(8194, b"\x00\x3c")])), ("result", 0))
        self.assertTrue(wait_for(lambda: probe_lines("update 1") == ["update 1"], 20))
        saved = read(INSPECTOR).decode()
        self.assertIn('name="remote_control_timeout">9<', saved)
        self.assertIn('name="up_period">20<', saved)
        self.assertEqual(os.stat(INSPECTOR).st_mode & 0o777, 0o600)


class NoSettingsFile(unittest.TestCase):
    def test_requests_without_the_file(self):
        p = peer()
        os.makedirs(os.path.dirname(INSPECTOR), exist_ok=True)
        box = None
        try:
            # the sample configuration is installed afresh by the set-up:
            # take the file away before the box starts
            box = requests_box(self, p, before_start=lambda: os.remove(INSPECTOR))
            self.assertTrue(box.wait_log("vyk-remote:load inspector config failed!", 10))
            wait = sys_key("powermode.wait_minutes")
            self.assertEqual(p.ask(T.ID_SET_SPECIAL, T.special_body([(264, b"\x05")])), ("result", 1))
            self.assertEqual(sys_key("powermode.wait_minutes"), wait)
            self.assertEqual(p.ask(T.ID_SETTINGS, T.settings_body([(1, 20)])), ("result", 0))
            self.assertFalse(os.path.exists(INSPECTOR))
        finally:
            if box:
                box.stop()
            p.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
