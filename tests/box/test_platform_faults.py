#!/usr/bin/python3
"""The platform link against a platform that fails: closed connections,
negative and short general responses, a general response while registering,
requests the box does not know, a reconnect request (silence and refused
connects are in test_platform_connect.py, the key-exchange faults in
test_platform_keyx*.py)."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from platform_support import (Box, CRED, active_box, jt808, peer, setup, sys_key,  # noqa: E402
                              wait_for)


class Failures(unittest.TestCase):
    def run_active(self, p, extra=None):
        return active_box(self, p, credential=CRED, extra=extra)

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

    def test_reconnect_request(self):
        p = peer()
        box = self.run_active(p)
        try:
            self.assertEqual(box.link_devices("EVENT_APP_DEV_GET"), [0])
            box.reconnect()
            self.assertTrue(p.wait(lambda: len(p.accepted_creds) >= 2, 40), box.log()[-3000:])
            self.assertEqual(p.connections, 2)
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
            # a time that does not exist: refused like a malformed request
            p.set_time((0x19, 0x02, 0x30, 0x11, 0x26, 0x46))
            seq = p.seq
            self.assertTrue(p.wait(lambda: [f for f in p.of(0x0001)
                                            if f.msg.body == struct.pack(">HHB", seq, 0x8FB3, 2)],
                                   20))
        finally:
            box.stop()
            p.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
