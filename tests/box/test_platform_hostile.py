#!/usr/bin/python3
"""The platform link against a hostile platform: garbage, split,
back-to-back and unterminated frames, a flood during the restart pause, a
credential with a control byte, and a platform that stops reading until the
box's send buffer fills. Nothing crashes, the pool stays bounded, and no log
line holds a key or the credential."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from platform_support import (Box, CRED, assert_loops_served, jt808, peer, secrets_in,  # noqa: E402
                              setup, sys_key, wait_for)


def frame(p, mid, body):
    p.seq = (p.seq + 1) & 0xFFFF
    m = jt808.Msg(id=mid, enc=2, seq=p.seq)
    return p.seq, jt808.pack(m, jt808.cbc_encrypt(p.key, p.iv, body))


def answered(p, seq, mid):
    return [f for f in p.of(0x0001) if f.msg.body == struct.pack(">HHB", seq, mid, 2)]


class Hostile(unittest.TestCase):
    def start(self, p, **kw):
        setup(p.port, **kw)
        box = Box()
        box.wake()
        return box

    def test_frames_of_every_shape(self):
        p = peer()
        box = self.start(p, credential=CRED)
        try:
            self.assertTrue(p.wait(lambda: p.accepted_creds, 90), box.log()[-3000:])
            self.assertTrue(box.wait_active())
            before = box.pool()
            for round_ in range(3):
                p.send_raw(os.urandom(3000).replace(b"\x7e", b"\x00"))
                p.send_raw(b"\x7e" + os.urandom(40) + b"\x7e")  # bad check code
                s1, f1 = frame(p, 0x8103, b"\x01")
                s2, f2 = frame(p, 0x8104, b"")
                s3, f3 = frame(p, 0x8107, b"\x02\x03")
                p.send_raw(f1[:7])          # split
                p.send_raw(f1[7:] + f2 + f3)  # back to back
                for s, mid in ((s1, 0x8103), (s3, 0x8107)):
                    self.assertTrue(p.wait(lambda: answered(p, s, mid), 20), hex(mid))
                # a frame with a body that does not decrypt, and a plain one
                bad = jt808.pack(jt808.Msg(id=0x8103, enc=2, seq=99), os.urandom(32))
                p.send_raw(bad)
                p.send_raw(jt808.pack(jt808.Msg(id=0x8001, seq=98), b"\x00\x00\x00\x00\x00"))
            # an unterminated frame far longer than any frame
            p.send_raw(b"\x7e" + b"\x11" * 10000)
            n = len(p.of(0x0002))
            self.assertTrue(p.wait_count(0x0002, n + 3, 20), box.log()[-2000:])
            self.assertLess(box.pool() - before, 256 * 1024)
            self.assertIsNone(box.k.p.poll())
            self.assertEqual(secrets_in(box.log()), [])
            self.assertNotIn(CRED, box.log())
        finally:
            box.stop()
            p.close()

    def test_flood_during_restart_pause(self):
        p = peer()

        def refuse_and_flood(b):
            # a wrong phase-2 length: the box pauses 3 s, and the platform floods
            reply = bytes([1]) + bytes(79)
            p.send(jt808.Msg(id=0x8FB0, body=reply), "plain")
            for _ in range(200):
                p.send_raw(jt808.pack(jt808.Msg(id=0x8FB0, seq=1), bytes([1]) + bytes(80)))
            return None
        p.phase_reply[1] = refuse_and_flood
        box = self.start(p, credential=CRED, zr_auth=1)
        try:
            self.assertTrue(box.wait_log("Return to phase 1.", 60), box.log()[-3000:])
            self.assertTrue(p.wait(lambda: p.connections >= 2, 40), box.log()[-3000:])
            assert_loops_served(self, box.k.lines(), "remote")
            self.assertIsNone(box.k.p.poll())
        finally:
            box.stop()
            p.close()

    def test_control_byte_credential(self):
        p = peer()
        p.credential = b"AB\x01CD"
        box = self.start(p)
        try:
            self.assertTrue(box.wait_log("cannot be kept", 60), box.log()[-3000:])
            self.assertIsNone(sys_key("vyk.remote.credential"))
            self.assertEqual(p.of(0x0102), [])
        finally:
            box.stop()
            p.close()

    def test_platform_stops_reading(self):
        p = peer(rcvbuf=4096)
        # the guest's send buffers small, so that they fill soon
        wmem = "/proc/sys/net/ipv4/tcp_wmem"

        def set_wmem(text):
            with open(wmem, "w") as f:
                f.write(text)
        with open(wmem) as f:
            saved = f.read()
        set_wmem("4096 16384 65536")
        # heartbeats far apart: the link is to fail on its sends, not its retries
        box = self.start(p, credential=CRED, keeptime=30)
        self.addCleanup(set_wmem, saved)
        try:
            self.assertTrue(p.wait(lambda: p.accepted_creds, 90))
            self.assertTrue(wait_for(lambda: 1 in box.remote_seq(), 10))
            p.stop_reading = True
            big = bytes(range(250)) * 4
            for batch in range(20):
                box.uploads([(0x0200, struct.pack(">I", batch * 100 + i) + big)
                             for i in range(100)])
                if box.count_log("send msg failed, close fd"):
                    break
            self.assertTrue(box.wait_log("send msg failed, close fd", 60), box.log()[-3000:])
            p.stop_reading = False
            self.assertTrue(p.wait(lambda: p.connections >= 2, 40))
            self.assertTrue(p.wait(lambda: len(p.accepted_creds) >= 2, 60))
            # every frame that arrived is whole
            self.assertEqual(p.drops, [])
            for f in p.of(0x0200):
                self.assertTrue(f.plain_ok)
                self.assertEqual(f.msg.body[4:], big)
            self.assertIsNone(box.k.p.poll())
        finally:
            box.stop()
            p.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
