#!/usr/bin/python3
"""Key-exchange faults, phases 4 to 8: a refused rand1, a wrong process id,
a wrong rand3 (the stored session key stays), a short and a negative
phase-8 answer; and a drop before phase 3, after which rand2 is stored."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from platform_support import (Box, IMSI, ROOT_IV, ROOT_KEY, SKEY, S_IV, setup, sys_key,  # noqa: E402
                              tsp_peer, wait_for)
from test_platform_keyx import KeyExchangeRun, phase4, skey_unchanged, wrong_rand3  # noqa: E402

CRED = "PEERCRED42"


class Late(KeyExchangeRun):
    CASES = [
        (2, lambda p, b: phase4(1, p, b), "Rand1(C) auth Failed,not 0 !!! ", None),
        (2, lambda p, b: bytes([7, 0]) + bytes(32), "notice downlink Auth ID not 2", None),
        (3, wrong_rand3, "Rand3 auth Failed!", skey_unchanged),
        (4, lambda p, b: b"\x04", "downlink body of 1 bytes", None),
        (4, lambda p, b: b"\x04\x05", "ZR auth Failed!  recv from TSP, Result = 5", None),
    ]


class Drop(unittest.TestCase):
    def test_drop_before_phase3(self):
        p = tsp_peer.Platform(root_key=ROOT_KEY, root_iv=ROOT_IV, key=SKEY, iv=S_IV, imsi=IMSI,
                              credential=CRED.encode())

        def drop(b):
            p.drop()
            return None
        p.phase_reply[2] = drop
        setup(p.port, credential=CRED, zr_auth=1)
        box = Box()
        try:
            box.wake()
            self.assertTrue(p.wait(lambda: [f for f in p.of(0x0FB0) if f.msg.body[0] == 2], 60))
            rand2 = [f for f in p.of(0x0FB0) if f.msg.body[0] == 2][0].msg.body[33:49]
            self.assertTrue(wait_for(lambda: sys_key("remote.rand2") == rand2.hex(), 10))
            self.assertTrue(box.wait_log("socket was closed by server", 20))
            self.assertTrue(p.wait(lambda: p.connections >= 2, 40))
        finally:
            box.stop()
            p.close()


del KeyExchangeRun

if __name__ == "__main__":
    unittest.main(verbosity=2)
