#!/usr/bin/python3
"""Key-exchange faults, phases 1 and 2: answers of the wrong length, a wrong
process id, silence; each is refused, the link pauses 3 s without its loop
being taken for dead, and the exchange begins again on a new connection.
One run of the box meets the faults one after the other."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from platform_support import (Box, IMSI, ROOT_IV, ROOT_KEY, SKEY, S_IV,  # noqa: E402
                              assert_loops_served, secrets_in, setup, sys_key, tsp_peer,
                              wait_for)

CRED = "PEERCRED42"
RESTART = "Waiting for server response time out. Return to phase 1."


def good_phase2(p):
    return (bytes([1]) + tsp_peer.ecb_enc(ROOT_KEY, p.akey) + bytes(16)
            + tsp_peer.ecb_enc(ROOT_KEY, p.a_iv) + bytes(16) + p.rand1)


def phase4(result, p, b):
    p.rand2 = b[33:49]
    return bytes([2, result]) + tsp_peer.ecb_enc(p.akey, p.rand2) + bytes(16)


def wrong_rand3(p, b):
    return (bytes([3]) + tsp_peer.ecb_enc(p.akey, p.new_skey) + bytes(16)
            + tsp_peer.ecb_enc(ROOT_KEY, p.new_s_iv) + bytes(16)
            + tsp_peer.ecb_enc(p.new_skey, bytes(16)) + bytes(16))


def good_phase6(p, b):
    p.key, p.iv = p.new_skey, p.new_s_iv
    return (bytes([3]) + tsp_peer.ecb_enc(p.akey, p.new_skey) + bytes(16)
            + tsp_peer.ecb_enc(ROOT_KEY, p.new_s_iv) + bytes(16)
            + tsp_peer.ecb_enc(p.new_skey, b[2:18]) + bytes(16))


class KeyExchangeRun(unittest.TestCase):
    # (phase, reply(platform, body) or None for silence, refusing log line)
    CASES = []

    def test_faults(self):
        if not self.CASES:
            self.skipTest("no cases here")
        p = tsp_peer.Platform(root_key=ROOT_KEY, root_iv=ROOT_IV, key=SKEY, iv=S_IV, imsi=IMSI,
                              credential=CRED.encode())
        setup(p.port, credential=CRED, zr_auth=1)
        box = Box()
        try:
            for n, (phase, reply, line, check) in enumerate(self.CASES):
                with self.subTest(phase=phase, line=line):
                    # a good exchange up to the phase under test
                    p.phase_reply = {3: lambda b: good_phase6(p, b)} if phase == 4 else {}
                    p.phase_reply[phase] = (lambda b, r=reply: r(p, b)) if reply else \
                        (lambda b: None)
                    restarts = box.count_log(RESTART)
                    seen = box.count_log(line)  # earlier cases may have logged it
                    conns = p.connections
                    if n == 0:
                        box.wake()
                    self.assertTrue(wait_for(lambda: box.count_log(line) > seen, 60),
                                    box.log()[-3000:])
                    self.assertTrue(wait_for(lambda: box.count_log(RESTART) > restarts, 30))
                    self.assertTrue(p.wait(lambda: p.connections > conns, 40))
                    if check:
                        check(self, p)
            self.assertEqual(p.accepted_creds, [])
            assert_loops_served(self, box.k.lines(), "remote")
            self.assertEqual(secrets_in(box.log()), [])
            self.assertIsNone(box.k.p.poll())
        finally:
            box.stop()
            p.close()


def skey_unchanged(t, p):
    t.assertEqual(sys_key("remote.skey"), SKEY.hex())
    t.assertEqual(sys_key("remote.s_iv"), S_IV.hex())


class Early(KeyExchangeRun):
    CASES = [
        (1, lambda p, b: good_phase2(p)[:80], "msg length not valid", None),
        (1, lambda p, b: good_phase2(p) + b"\0", "downlink body of 82 bytes", None),
        (1, lambda p, b: b"\x09" + good_phase2(p)[1:], "process id error #9#", None),
        (1, None, "--AUTH PROCESS BEGIN--", None),
    ]



if __name__ == "__main__":
    unittest.main(verbosity=2)
