#!/usr/bin/python3
"""The platform link's sessions against the simulated platform: registration
byte by byte, the key exchange, authentication, cipher kinds, stored keys,
the link status events and the heartbeat with its growing gaps."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from platform_support import (Box, IMSI, ROOT_IV, ROOT_KEY, SKEY, S_IV, VIN,  # noqa: E402
                              secrets_in, setup, sys_key, tsp_peer, wait_for)

ISCONNING, CONNED, DISCONNECT, AUTH_ING = 0, 1, 2, 4


def reg_body(extra):
    """The registration body the box must send for the keys of extra."""
    province = int(extra.get("province", "0"))
    city = int(extra.get("city", "0"))
    b = struct.pack(">HH", province, city)
    for key, width in (("mfrs", 5), ("productmodel", 20), ("sn", 7), ("platecolor", 1)):
        v = extra.get(key, "").encode()[:width]
        b += v + bytes(width - len(v))
    if b[36]:
        b += extra.get("plate", "").encode()
    else:
        b += VIN.encode()
    return b


class SessionRun:
    """A table of sessions (credential, zr_auth, session key) in CASES."""
    CASES = []

    def test_sessions(self):
        for c in self.CASES:
            with self.subTest(case=c):
                self.run_session(*c)

    def run_session(self, credential, zr_auth, skey, enc=None, extra=None):
        """skey: "present", "absent" or "off" (cipher switched off)."""
        p = tsp_peer.Platform(root_key=ROOT_KEY, root_iv=ROOT_IV,
                              key=SKEY if skey != "absent" else None,
                              iv=S_IV if skey != "absent" else None, imsi=IMSI)
        keys = dict(extra or {})
        if skey == "off":
            keys["vyk.remote.enc"] = "false"
        if credential == "present":
            p.credential = b"STOREDCRED"
        setup(p.port, skey=skey != "absent",
              credential={"absent": None, "empty": "", "present": "STOREDCRED"}[credential],
              zr_auth=zr_auth, extra=keys)
        box = Box()
        try:
            box.wake()
            self.assertTrue(p.wait(lambda: p.accepted_creds, 90), box.log()[-4000:])
            # heartbeats every second, acknowledged
            self.assertTrue(p.wait_count(0x0002, 3, 30), box.log()[-3000:])
            reg_enc = 2 if skey == "present" else 0
            auth_enc = 2 if skey == "present" or (skey == "absent" and zr_auth == 1) else 0
            regs = p.of(0x0100)
            if credential == "present":
                self.assertEqual(regs, [])
            else:
                self.assertEqual(len(regs), 1)
                r = regs[0]
                self.assertEqual(r.msg.body, reg_body(keys))
                self.assertEqual(r.msg.enc, reg_enc)
                self.assertTrue(r.plain_ok)
                self.assertEqual(sys_key("vyk.remote.credential"), p.credential.decode())
            auth = p.of(0x0102)[-1]
            self.assertEqual(auth.msg.enc, auth_enc)
            self.assertTrue(auth.plain_ok)
            self.assertEqual(auth.msg.body, p.credential)
            if zr_auth == 1:
                ups = p.of(0x0FB0)
                self.assertEqual([f.msg.body[0] for f in ups], [1, 2, 3, 4])
                self.assertTrue(all(f.msg.enc == 0 for f in ups))
                self.assertEqual(sys_key("remote.skey"), p.new_skey.hex())
                self.assertEqual(sys_key("remote.s_iv"), p.new_s_iv.hex())
                self.assertEqual(sys_key("remote.akey"), p.akey.hex())
                self.assertEqual(sys_key("remote.a_iv"), p.a_iv.hex())
                self.assertEqual(sys_key("remote.rand1"), p.rand1.hex())
                self.assertEqual(sys_key("remote.rand2"), p.rand2.hex())
            else:
                self.assertEqual(p.of(0x0FB0), [])
            self.assertTrue(wait_for(lambda: CONNED in box.remote_seq(), 10))
            seq = box.remote_seq()
            want = [ISCONNING] + ([AUTH_ING] if zr_auth else []) + [CONNED]
            self.assertEqual(seq, want)
            for f in p.frames:
                self.assertTrue(f.plain_ok, f)
            self.assertEqual(secrets_in(box.log()), [])
        finally:
            box.stop()
            p.close()
        if zr_auth == 1:
            # the key of the exchange was switched in for the next start too
            self.assertEqual(sys_key("remote.skey"), p.new_skey.hex())


class Session(SessionRun, unittest.TestCase):
    CASES = [
        ("absent", 0, "present"),
        ("empty", 1, "present"),
        ("present", 0, "off"),
        ("present", 1, "absent"),
        ("absent", 1, "absent"),
        ("empty", 0, "absent"),
    ]

    def test_registration_bodies(self):
        for extra in ({"platecolor": "2", "plate": "ABC123", "province": "31", "city": "1200",
                       "mfrs": "KXBMF", "sn": "SN00001"},
                      {"productmodel": "M" * 40, "mfrs": "TOOLONGNAME"},
                      {"platecolor": "2"}):
            with self.subTest(extra=extra):
                self.run_session("absent", 0, "present", extra=extra)


class Heartbeat(unittest.TestCase):
    def test_unacknowledged_gaps(self):
        p = tsp_peer.Platform(root_key=ROOT_KEY, root_iv=ROOT_IV, key=SKEY, iv=S_IV, imsi=IMSI)
        setup(p.port, credential="PEERCRED42")
        box = Box()
        try:
            p.withhold.add(0x0002)
            box.wake()
            self.assertTrue(p.wait(lambda: p.accepted_creds, 60))
            t0 = p.of(0x0102)[-1].time
            self.assertTrue(box.wait_log("vyk send maximumt!, close fd", 60), box.log()[-3000:])
            beats = [f.time - t0 for f in p.of(0x0002)][:4]
            self.assertEqual(len(beats), 4)
            # 1, 2, 4 and 7 periods after the link became active; lower bounds only
            for got, want in zip(beats, (1, 2, 4, 7)):
                self.assertGreaterEqual(got, want - 0.5)
            gaps = [b - a for a, b in zip(beats, beats[1:])]
            for got, want in zip(gaps, (1, 2, 3)):
                self.assertGreaterEqual(got, want - 0.3)
            self.assertTrue(wait_for(lambda: DISCONNECT in box.remote_seq(), 10))
        finally:
            box.stop()
            p.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
