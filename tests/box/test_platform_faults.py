#!/usr/bin/python3
"""The platform link against a platform that fails: key-exchange answers that
are wrong, silence, dropped, refused and closed connections, negative and
short general responses, and requests the box does not know."""
import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from platform_support import (IMSI, ROOT_IV, ROOT_KEY, S_IV, SKEY, Box, jt808,  # noqa: E402
                              secrets_in, setup, sys_key, tsp_peer, wait_for)

CRED = "PEERCRED42"


def peer(**kw):
    return tsp_peer.Platform(root_key=ROOT_KEY, root_iv=ROOT_IV, key=SKEY, iv=S_IV, imsi=IMSI,
                             credential=CRED.encode(), **kw)


def good_phase2(p):
    return (bytes([1]) + tsp_peer.ecb_enc(ROOT_KEY, p.akey) + bytes(16)
            + tsp_peer.ecb_enc(ROOT_KEY, p.a_iv) + bytes(16) + p.rand1)


class KeyExchange(unittest.TestCase):
    """Each case: the answer to one phase, the log line that refuses it."""

    def run_case(self, phase, reply, line, check=None):
        p = peer()
        p.phase_reply[phase] = lambda b: reply(p, b)
        setup(p.port, credential=CRED, zr_auth=1)
        box = Box()
        try:
            box.wake()
            self.assertTrue(box.wait_log(line, 60), box.log()[-3000:])
            self.assertTrue(box.wait_log("Waiting for server response time out. Return to phase 1.",
                                         30))
            # the exchange begins again on a new connection
            self.assertTrue(p.wait(lambda: p.connections >= 2, 40), box.log()[-2000:])
            self.assertTrue(p.wait(lambda: len([f for f in p.of(0x0FB0) if f.msg.body[0] == 1])
                                   >= 2, 30))
            self.assertEqual(p.accepted_creds, [])
            self.assertEqual(box.count_log("is dead for"), 0)
            if check:
                check(self, p)
            self.assertEqual(secrets_in(box.log()), [])
        finally:
            box.stop()
            p.close()

    def test_faults(self):
        def skey_unchanged(t, p):
            t.assertEqual(sys_key("remote.skey"), SKEY.hex())
            t.assertEqual(sys_key("remote.s_iv"), S_IV.hex())

        def wrong_rand3(p, b):
            return (bytes([3]) + tsp_peer.ecb_enc(p.akey, p.new_skey) + bytes(16)
                    + tsp_peer.ecb_enc(ROOT_KEY, p.new_s_iv) + bytes(16)
                    + tsp_peer.ecb_enc(p.new_skey, bytes(16)) + bytes(16))

        def phase4(result, p, b):
            p.rand2 = b[33:49]
            return bytes([2, result]) + tsp_peer.ecb_enc(p.akey, p.rand2) + bytes(16)

        cases = [
            (1, lambda p, b: good_phase2(p)[:80], "msg length not valid", None),
            (1, lambda p, b: good_phase2(p) + b"\0", "msg length not valid", None),
            (1, lambda p, b: b"\x09" + good_phase2(p)[1:], "process id error #9#", None),
            (2, lambda p, b: phase4(1, p, b), "Rand1(C) auth Failed,not 0 !!! ", None),
            (2, lambda p, b: bytes([7, 0]) + bytes(32), "notice downlink Auth ID not 2", None),
            (3, wrong_rand3, "Rand3 auth Failed!", skey_unchanged),
            (4, lambda p, b: b"\x04", "msg length not valid", None),
            (4, lambda p, b: b"\x04\x05", "ZR auth Failed!  recv from TSP, Result = 5", None),
            (1, lambda p, b: None, "--AUTH PROCESS BEGIN--", None),
        ]
        for phase, reply, line, check in cases:
            with self.subTest(phase=phase, line=line):
                if phase == 4:
                    self.run_case_4(reply, line)
                else:
                    self.run_case(phase, reply, line, check)

    def run_case_4(self, reply, line):
        p = peer()
        p.phase_reply[4] = lambda b: reply(p, b)
        setup(p.port, credential=CRED, zr_auth=1)
        box = Box()
        try:
            box.wake()
            self.assertTrue(box.wait_log(line, 60), box.log()[-3000:])
            self.assertTrue(box.wait_log("Return to phase 1.", 30))
            self.assertTrue(p.wait(lambda: p.connections >= 2, 40))
            self.assertEqual(p.accepted_creds, [])
            # the new session key stays: phase 6 had succeeded
            self.assertEqual(sys_key("remote.skey"), p.new_skey.hex())
        finally:
            box.stop()
            p.close()

    def test_drop_before_phase3(self):
        p = peer()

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


class Failures(unittest.TestCase):
    def test_refused_connects_redial(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()  # nothing listens there
        setup(port, credential=CRED)
        box = Box()
        try:
            box.wake()
            self.assertTrue(wait_for(lambda: box.stub_lines("redial"), 120), box.log()[-3000:])
            self.assertGreaterEqual(box.count_log("connect to host[127.0.0.1] failed."), 5)
            # the redial comes before the sixth attempt's result
            self.assertLessEqual(box.count_log("connect to host[127.0.0.1] failed."), 6)
        finally:
            box.stop()

    def run_active(self, p, extra=None):
        setup(p.port, credential=CRED, extra=extra)
        box = Box()
        box.wake()
        self.assertTrue(p.wait(lambda: p.accepted_creds, 60), box.log()[-3000:])
        self.assertTrue(wait_for(lambda: 1 in box.remote_seq(), 10))
        return box

    def test_silent_server(self):
        p = peer()
        p.silent = True
        setup(p.port, credential=CRED, extra={"vyk.remote.tcpuottime": "3"})
        box = Box()
        try:
            box.wake()
            self.assertTrue(box.wait_log("vyk link timer outtime!", 60), box.log()[-3000:])
            self.assertTrue(p.wait(lambda: p.connections >= 2, 40))
        finally:
            box.stop()
            p.close()

    def test_closed_socket(self):
        p = peer()
        box = self.run_active(p)
        try:
            p.drop()
            self.assertTrue(box.wait_log("socket was closed by server", 20))
            self.assertTrue(wait_for(lambda: 2 in box.remote_seq(), 10))
            self.assertTrue(p.wait(lambda: len(p.accepted_creds) >= 2, 40))
        finally:
            box.stop()
            p.close()

    def test_bad_general_responses(self):
        cases = [
            (lambda p, m, b: p.usual(m, 1), "wrong keep resp [1]"),
            (lambda p, m, b: p.send(jt808.Msg(id=0x8001, body=struct.pack(">HH", m.seq, m.id))),
             "common resp len err"),
        ]
        for reply, line in cases:
            with self.subTest(line=line):
                p = peer()
                box = self.run_active(p)
                try:
                    p.replies[0x0002] = reply
                    self.assertTrue(box.wait_log(line, 20), box.log()[-3000:])
                    self.assertTrue(wait_for(lambda: 2 in box.remote_seq(), 10))
                    self.assertTrue(p.wait(lambda: p.connections >= 2, 40))
                finally:
                    box.stop()
                    p.close()

    def test_general_response_while_registering(self):
        p = peer()
        p.replies[0x0100] = lambda p, m, b: p.usual(m, 0)
        setup(p.port, extra={"vyk.remote.tcpuottime": "600"})
        box = Box()
        try:
            box.wake()
            self.assertTrue(p.wait_count(0x0100, 1, 60))
            self.assertTrue(box.wait_log("*******************remote state 2", 10))
            # dropped: no authentication, no link error
            self.assertFalse(p.wait(lambda: p.of(0x0102), 5))
            self.assertEqual(box.count_log("link timer outtime"), 0)
            self.assertIsNone(sys_key("vyk.remote.credential"))
        finally:
            box.stop()
            p.close()

    def test_unknown_request(self):
        p = peer()
        box = self.run_active(p)
        try:
            for mid in (0x8103, 0x8FB3, 0x1234):
                p.send(jt808.Msg(id=mid, body=b"\x00\x01\x02"))
                seq = p.seq
                self.assertTrue(p.wait(lambda: [f for f in p.of(0x0001)
                                                if f.msg.body == struct.pack(">HHB", seq, mid, 2)],
                                       20), (hex(mid), p.of(0x0001)))
            p.set_time((0x19, 0x08, 0x05, 0x11, 0x26, 0x46))
            seq = p.seq
            self.assertTrue(p.wait(lambda: [f for f in p.of(0x0001)
                                            if f.msg.body == struct.pack(">HHB", seq, 0x8FB3, 2)],
                                   20))
        finally:
            box.stop()
            p.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
