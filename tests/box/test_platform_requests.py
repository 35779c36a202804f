#!/usr/bin/python3
"""The platform's requests through the simulated platform: link parameters
set and queried, attributes, terminal control, update and driving-record
requests, special settings (file, keys, clock, pass phrase, root key) and
vehicle control, with the events they post as the recorder saw them."""
import calendar
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from platform_support import CRED, ROOT_IV, ROOT_KEY, sys_key, tsp_peer, wait_for  # noqa: E402
from requests_support import RequestsCase, inspector_key, peer, probe_lines, requests_box  # noqa: E402

T = tsp_peer


class Requests(RequestsCase):
    def ask(self, mid, body):
        a = self.p.ask(mid, body)
        self.assertIsNotNone(a, "no answer to 0x%04x %s" % (mid, body.hex()))
        return a

    def result(self, mid, body):
        a = self.ask(mid, body)
        self.assertEqual(a[0], "result", a)
        return a[1]

    def wait_probe(self, line, timeout=20):
        self.assertTrue(wait_for(lambda: line in probe_lines(), timeout),
                        (line, probe_lines()))

    def test_parameters_and_attributes(self):
        p = self.p
        # all or nothing: count 2 with three items
        body = T.settings_body([(1, 30), (2, 40), (3, 5)], count=2)
        self.assertEqual(self.result(T.ID_SETTINGS, body), 2)
        self.assertEqual(sys_key("vyk.remote.keeptime"), "1")
        # the link time-out, the resend count, a backup APN and the report period
        body = T.settings_body([(2, 90), (3, 4), (0x14, "cmnet-bak"), (0x29, 45)])
        self.assertEqual(self.result(T.ID_SETTINGS, body), 0)
        self.assertEqual(sys_key("vyk.remote.tcpuottime"), "90")
        self.assertEqual(sys_key("vyk.remote.tcpresendcnt"), "4")
        self.assertEqual(sys_key("apn_bak"), "cmnet-bak")
        self.assertEqual(inspector_key("Monitor.position.up_period"), "45")
        self.wait_probe("update 0")
        self.assertEqual(probe_lines("update 1"), ["update 1"])  # the file saved once
        self.assertEqual(sys_key("vyk.remote.credential"), CRED)

        # every parameter, as the peer reads the reply
        kind, f = self.ask(T.ID_GET_ALL, b"")
        self.assertEqual(kind, "reply")
        seq, count, items = T.decode_settings_reply(f.msg.body)
        got = dict(items)
        self.assertEqual(count, len(items))
        self.assertEqual([i for i, _ in items][:3], [1, 2, 3])
        self.assertEqual((got[1], got[2], got[3]), (1, 90, 4))
        self.assertEqual(got[0x18], p.port)
        self.assertEqual(got[0x13], b"127.0.0.1")
        self.assertEqual(got[0x14], b"cmnet-bak")
        self.assertEqual((got[0x20], got[0x29]), (0, 45))
        self.assertNotIn(0x12, got)
        self.assertEqual(self.result(T.ID_GET_ALL, b"\0"), 2)

        # listed: an absent password has length 0
        kind, f = self.ask(T.ID_GET_SOME, T.get_settings_body([0x12, 0x02]))
        self.assertEqual(kind, "reply")
        self.assertEqual(T.decode_settings_reply(f.msg.body)[1:], (2, [(0x12, b""), (2, 90)]))
        for body in (T.get_settings_body([0x12], count=2), T.get_settings_body([4])):
            self.assertEqual(self.result(T.ID_GET_SOME, body), 2)

        # attributes
        kind, f = self.ask(T.ID_GET_ATTR, b"")
        self.assertEqual(kind, "reply")
        a = T.decode_attributes(f.msg.body)
        self.assertEqual((a["gnss"], a["comm"]), (1, 5))
        self.assertEqual(len(a["iccid"]), 10)

        # update, driving-record parameters and query
        self.assertEqual(self.result(T.ID_UPDATE, bytes(13)), 2)
        self.assertEqual(self.result(T.ID_UPDATE, bytes(14)), 0)
        self.wait_probe("update 2")
        self.assertEqual(self.result(T.ID_RECORD_SET, bytes(14)), 0)
        seq = p.request(T.ID_RECORD_QUERY,
                        T.record_query_body((24, 1, 2, 3, 4, 5), (24, 1, 3, 0, 0, 0), 300))
        self.wait_probe("record 240102030405 240103000000 300 %04x" % seq)
        self.assertIsNone(p.answer(seq, T.ID_RECORD_QUERY, 3))  # answered by the record store

        # terminal control: a 3-byte TCP port after four stored fields
        body = T.ctl_kxb_body(1, ["ftp://h/u.bin", "dial", "user", "pw", "h", b"\0\x15\x01"])
        self.assertEqual(self.result(T.ID_CTL_KXB, body), 2)
        self.assertEqual(sys_key("vyk.ftp.host"), "h")
        self.assertIsNone(sys_key("vyk.ftp.port"))
        body = T.ctl_kxb_body(2, [b"\x01", "NEWCRED", "apn2"])
        self.assertEqual(self.result(T.ID_CTL_KXB, body), 0)
        self.assertEqual(sys_key("vyk.remote.credential"), "NEWCRED")
        self.assertEqual(sys_key("vyk.remote.contingency_apn"), "apn2")
        # the password of 0x8103 and the key of 0x8105 stay out of the log
        self.assertEqual(self.result(T.ID_SETTINGS, T.settings_body([(0x12, "pppsecret")])), 0)
        self.assertNotIn("pppsecret", self.box.log())
        self.assertNotIn("NEWCRED", self.box.log())

    def test_special_settings_and_vehicle_control(self):
        p = self.p
        item = T.special_item(4097, bytes([0, 90, 30]))
        self.assertEqual(self.result(T.ID_SET_SPECIAL, T.special_body([item])), 0)
        self.assertEqual(inspector_key("OverSpeed.over_speed_thr"), "90")
        self.assertEqual(inspector_key("OverSpeed.over_speed_duration"), "30")
        self.assertIsNone(inspector_key("OverSpeed.voice_en"))
        self.assertTrue(self.box.wait_log("update inspector cfg success!", 10))
        item = T.special_item(4097, bytes([0, 80, 30]))
        self.assertEqual(self.result(T.ID_SET_SPECIAL, T.special_body([item])), 2)
        self.assertTrue(self.box.wait_log("vyk remote up inspector cfg id[1001]:over speed conf err!",
                                          10))
        self.assertEqual(inspector_key("OverSpeed.over_speed_thr"), "90")

        # several items in one request; a refused one after good ones
        body = T.special_body([(266, b"\x07"), (264, b"\x09"), (263, b"\x3c")])
        self.assertEqual(self.result(T.ID_SET_SPECIAL, body), 0)
        self.assertEqual(inspector_key("remote_control_timeout"), "7")
        self.assertEqual(sys_key("powermode.wait_minutes"), "9")
        self.assertEqual(sys_key("vyk.torque_limit_4g_value"), "60")
        self.wait_probe("ctrl f004 mode 0 speed 0 torque 0 seq 0 t4g 60 door 0 nav 0 param 0")
        body = T.special_body([(264, b"\x0a"), (4098, bytes([0, 31, 1]))])
        self.assertEqual(self.result(T.ID_SET_SPECIAL, body), 2)
        self.assertEqual(sys_key("powermode.wait_minutes"), "10")

        # the clock: an existing time is announced, a day past its month is not
        self.assertEqual(self.result(T.ID_SET_SPECIAL,
                                     T.special_body([(513, T.bcd((19, 8, 5, 11, 26, 46)))])), 0)
        self.wait_probe("timesync %d" % calendar.timegm((2019, 8, 5, 11, 26, 46)))
        self.assertEqual(self.result(T.ID_SET_SPECIAL,
                                     T.special_body([(513, T.bcd((19, 2, 30, 11, 26, 46)))])), 2)

        # the pass phrase: stored, announced, never logged
        for phrase, res in ((b"1234567", 2), (b"abcdefgh", 0), (b"p" * 65, 2)):
            with self.subTest(len=len(phrase)):
                self.assertEqual(self.result(T.ID_SET_SPECIAL, T.special_body([(514, phrase)])), res)
        self.assertEqual(sys_key("wland.psk"), "abcdefgh")
        self.wait_probe("ctrl f006 mode 0 speed 0 torque 0 seq 0 t4g 0 door 0 nav 0 param 0")
        self.assertNotIn("abcdefgh", self.box.log())

        # torque limit: enabled by setting 515, then 60 %
        self.assertEqual(self.result(T.ID_SET_SPECIAL, T.special_body([(515, b"\x01")])), 0)
        self.wait_probe("ctrl f001 mode 0 speed 0 torque 0 seq 0 t4g 0 door 0 nav 0 param 0")
        seq = p.request(T.ID_CAR_CTRL, T.car_ctrl_body(0xB0A1, 60))
        self.assertEqual(p.answer(seq, T.ID_CAR_CTRL), ("result", 0))
        self.wait_probe("ctrl b0a1 mode 0 speed 0 torque 60 seq %d t4g 0 door 0 nav 0 param 0" % seq)
        cases = [
            (T.car_ctrl_body(0xB0A3, 0x85), 0, "ctrl b0a3 mode 128 speed 5 torque 0"),
            (T.car_ctrl_body(0xB002), 0, "ctrl b002 mode 0 speed 0 torque 0"),
            (T.car_ctrl_body(0xB0A3, 0x51), 2, None),
            (T.car_ctrl_body(0xB003, 1), 2, None),
            (T.car_ctrl_body(0xB0A2) + b"\0\0", 2, None),
            (T.car_ctrl_body(0xC001, 2), 0, None),
        ]
        for body, res, line in cases:
            with self.subTest(body=body.hex()):
                seq = p.request(T.ID_CAR_CTRL, body)
                self.assertEqual(p.answer(seq, T.ID_CAR_CTRL), ("result", res))
                if line:
                    self.assertTrue(wait_for(lambda: any(l.startswith(line) and
                                                         (" seq %d " % seq) in l
                                                         for l in probe_lines()), 20),
                                    probe_lines())
        self.assertTrue(any(l.endswith("door 255 nav 0 param 0") for l in probe_lines("ctrl b002")))
        self.wait_probe("ota 2")

    def test_root_key_then_registration_under_it(self):
        p = self.p
        # a new host empties the credential: the next connect registers
        self.assertEqual(self.result(T.ID_SETTINGS, T.settings_body([(0x13, "127.0.0.1")])), 0)
        self.assertEqual(sys_key("vyk.remote.credential"), "")
        self.wait_probe("update 0")
        new_key, new_iv = bytes(range(0x40, 0x50)), bytes(range(0x50, 0x60))
        regs = len(p.of(0x0100))
        # the box uses the root key only to register, after the reconnect
        with p.lock:
            p.root_key, p.root_iv = new_key, new_iv
        seq = p.request(T.ID_SET_SPECIAL, T.special_body([(16, new_key + new_iv)]))
        self.assertEqual(p.answer(seq, T.ID_SET_SPECIAL), ("result", 0))
        self.wait_probe("reconnect")
        self.assertEqual(sys_key("remote.rootKey"), new_key.hex())
        self.assertEqual(sys_key("remote.iv"), new_iv.hex())
        self.assertTrue(p.wait(lambda: len(p.of(0x0100)) > regs, 60))
        reg = p.of(0x0100)[-1]
        self.assertTrue(reg.plain_ok)
        self.assertTrue(p.wait(lambda: len(p.accepted_creds) >= 2, 60))
        self.assertNotIn(new_key.hex(), self.box.log().lower())
        self.assertNotEqual(new_key, ROOT_KEY)
        self.assertNotEqual(new_iv, ROOT_IV)

    def test_plain_commands_on_an_encrypted_link(self):
        """While the box encrypts, a plain body from anyone on the path is
        refused with result 1 and not carried out; with the cipher switched
        off by setting, plain is the protocol and it is carried out."""
        speed = T.car_ctrl_body(0xB0A3, 0x85)
        keep = T.settings_body([(1, 77)])
        for enc in ("true", "false"):
            with self.subTest(enc=enc):
                if enc == "false":
                    self.box.stop()
                    self.p.close()
                    self.p = peer()
                    self.box = requests_box(self, self.p, extra={"vyk.remote.enc": "false"})
                p = self.p
                line = "ctrl b0a3 mode 128 speed 5 torque 0"
                done = lambda: len([l for l in probe_lines() if l.startswith(line)])  # noqa: E731
                before, ctrls = sys_key("vyk.remote.keeptime"), done()
                for mid, body in ((T.ID_CAR_CTRL, speed), (T.ID_SETTINGS, keep)):
                    with p.lock:
                        p.send(T.jt808.Msg(id=mid, body=body), cipher="plain")
                        seq = p.seq
                    self.assertEqual(p.answer(seq, mid), ("result", 1 if enc == "true" else 0))
                if enc == "true":
                    self.assertTrue(self.box.wait_log("on an encrypted link refused", 10))
                    self.assertEqual(sys_key("vyk.remote.keeptime"), before)
                    # the same commands sealed are carried out
                    self.assertEqual(self.result(T.ID_SETTINGS, keep), 0)
                    self.assertEqual(self.result(T.ID_CAR_CTRL, speed), 0)
                self.assertEqual(sys_key("vyk.remote.keeptime"), "77")
                self.assertTrue(wait_for(lambda: done() > ctrls, 20), probe_lines())
                self.assertEqual(done(), ctrls + 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
