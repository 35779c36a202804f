#!/usr/bin/python3
"""The generic test-only proc "probe" of kxb_test: what one instance posts
reaches another in another loop field for field (through the catalogue's
copies), for every kind of field; lines it cannot carry out are refused
with nothing posted; records asked for in the init file see start-up;
answers by rule: conditions, fields copied, the first rule that matches,
rules dropped."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import KXB_TEST, Kxb, reset_conf  # noqa: E402
from probe_support import From, Probe, ProbeError  # noqa: E402

# (identifier, fields posted, fields expected in the record: those posted,
# unless given)
CASES = (
    # flat integers, negative and hexadecimal
    ("EVENT_APP_CAN_STATUS", {"channel": 7, "ifindex": -3, "status": "0x10", "j1939_sa": 0xfe},
     {"channel": 7, "ifindex": -3, "status": 16, "j1939_sa": 254}),
    # float and double, and a value that only reads back in its shortest form
    ("EVENT_APP_POWER", {"value": 24.5, "range": 2}, None),
    ("EVENT_APP_VOLTAGE", {"power_voltage": 0.1, "gps_rf_voltage": -1e-300}, None),
    # byte strings of a DEEP record: text with blanks, quotes and a
    # backslash, binary bytes, and the empty string
    ("EVENT_APP_WLAN_ST", {"dev_err": -1, "mode": 2, "ap": 'my "ap" \\ 1', "mac": b"\x00\xff\n",
                           "rssi": -70},
     {"dev_err": -1, "mode": 2, "ap": b'my "ap" \\ 1', "mac": b"\x00\xff\n", "rssi": -70}),
    ("EVENT_APP_VIN", {"vin": "", "change": 1}, {"vin": b"", "change": 1}),
    # a null byte string stays null
    ("EVENT_APP_VIN", {"vin": None, "change": 2}, None),
    # a nested structure holding a byte string, and its time stamp
    ("EVENT_PROC_CAN_DATA", {"src_name": "can0", "data.chan": 1, "data.id": 0x98feca00,
                             "data.data": b"\x01\x02\xff", "data.tv.tv_sec": 5,
                             "data.tv.tv_usec": 999999},
     {"src_name": b"can0", "data.chan": 1, "data.id": 0x98feca00, "data.data": b"\x01\x02\xff",
      "data.tv.tv_sec": 5, "data.tv.tv_usec": 999999, "data.type": 0}),
    # two byte strings, the second absent
    ("EVENT_PROC_DM1_DTC", {"sa": 0x21, "birth_dtc": b"\x12\x34\x56\x78"},
     {"sa": 0x21, "birth_dtc": b"\x12\x34\x56\x78", "disappear_dtc": None}),
    # a byte array, shorter than the array, and one byte of it
    ("EVENT_APP_VYK_TORQUE_LIMIT", {"limit_en": 1, "data": b"\x01\x02", "data[7]": 0x80},
     {"limit_en": 1, "data": b"\x01\x02\x00\x00\x00\x00\x00\x80"}),
    # an array of structures, and a large time (no fix: the clock stays)
    ("EVENT_APP_GPS_DATA", {"st": 0, "gps_time": 4102444800, "lon": 116.3975, "sats[3].snr": 40,
                            "sats[15].id": 65535},
     {"st": 0, "gps_time": 4102444800, "lon": 116.3975, "sats[3].snr": 40, "sats[15].id": 65535,
      "sats[0].snr": 0}),
    # bit-fields
    ("EVENT_PROC_DTC", {"dtc.code": 0x123456, "dtc.cur_st": 1, "dtc.history_st": 1}, None),
    # an array of numbers
    ("EVENT_PROC_OTA_CREATE_LOGICAL_LINK", {"interface_id": 9, "iso_15765_2[19]": 0xffffffff},
     {"interface_id": 9, "iso_15765_2[19]": 0xffffffff, "iso_15765_2[0]": 0}),
    # a pointer the poster keeps
    ("EVENT_PROC_HTTP_RESULT", {"c": None}, None),
    # no fields at all
    ("EVENT_APP_MCU2_WAKE", {}, None),
    ("EVENT_PROC_REMOTE_RECONNECT", {}, None),
)

# lines the probe refuses, each with nothing posted
REFUSED = (
    "post EVENT_NO_SUCH",
    "post EVENT_APP_VIN nosuch=1",
    "post EVENT_APP_VIN change=twelve",
    "post EVENT_APP_VIN change",
    'post EVENT_APP_VIN vin="unterminated',
    "post EVENT_APP_VIN vin=hex:123",
    "post EVENT_APP_VIN vin=hex:zz",
    "post EVENT_APP_VYK_TORQUE_LIMIT data=hex:010203040506070809",
    "post EVENT_APP_VYK_TORQUE_LIMIT data[8]=1",
    "post EVENT_APP_GPS_DATA sats.snr=1",
    "post EVENT_APP_GPS_DATA sats[16].snr=1",
    "post EVENT_PROC_CAN_DATA data=1",
    "post EVENT_PROC_HTTP_RESULT c=0x1234",
    "post EVENT_APP_MCU2_WAKE x=1",
    "record EVENT_NO_SUCH",
    "nosuchcommand",
    # answers that could never be made
    "answer EVENT_NO_SUCH post EVENT_APP_VIN",
    "answer EVENT_APP_WLAN_ST nosuch=1 post EVENT_APP_VIN",
    "answer EVENT_APP_WLAN_ST mode=2",
    "answer EVENT_APP_WLAN_ST post EVENT_APP_VIN nosuch=1",
    "answer EVENT_APP_WLAN_ST post EVENT_APP_VIN change=@nosuch",
    "answer EVENT_APP_WLAN_ST post EVENT_APP_VIN change=@ap",
    "answer EVENT_APP_VYK_TORQUE_LIMIT data[2]=1 post EVENT_APP_VIN",
)
REFUSED_NAMES = ("EVENT_APP_VIN", "EVENT_APP_VYK_TORQUE_LIMIT", "EVENT_APP_GPS_DATA",
                 "EVENT_PROC_CAN_DATA", "EVENT_PROC_HTTP_RESULT", "EVENT_APP_MCU2_WAKE")


class Probes(unittest.TestCase):
    """Probe "a" in loop main posts; probe "b" in loop can records."""

    @classmethod
    def setUpClass(cls):
        cls.a = Probe("a")
        names = sorted({c[0] for c in CASES})
        cls.b = Probe("b", record=["EVENT_APP_STARTUP"] + names)
        reset_conf(task="<task>\n" + cls.a.module("main") + cls.b.module("can") + "</task>\n")
        cls.a.write_init()
        cls.b.write_init()
        cls.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        assert cls.a.ready() and cls.b.ready(), cls.k.stderr()[-3000:]

    @classmethod
    def tearDownClass(cls):
        cls.k.kill()

    def test_every_kind_of_field_arrives_as_posted(self):
        for name, posted, want in CASES:
            with self.subTest(name, posted=posted):
                want = want if want is not None else posted
                mark = self.b.mark()
                self.assertEqual(self.a.post(name, posted), 0)
                # the real modules may post the same identifiers meanwhile
                r = self.b.wait_record(name, lambda r: all(
                    r.get(p, "absent") == v for p, v in want.items()), since=mark)
                self.assertIsNotNone(r, [l for l in self.b.lines()[mark:] if name in l])
                self.assertEqual(r.thread, "can")
                for path, v in want.items():
                    self.assertEqual(type(r[path]), type(v), r)

    def test_the_record_lists_every_field_in_order(self):
        mark = self.b.mark()
        self.a.post("EVENT_APP_SW", code=3, val=1)
        self.b.record("EVENT_APP_SW")
        self.a.post("EVENT_APP_SW", code=4, val=0)
        r = self.b.wait_record("EVENT_APP_SW", lambda r: r["code"] == 4, since=mark)
        self.assertIsNotNone(r)
        self.assertEqual(list(r.fields), ["code", "val"])
        # recorded from the command on, and once however often asked
        self.b.record("EVENT_APP_SW", "0x02010006")
        self.a.post("EVENT_APP_SW", code=5, val=0)
        self.assertTrue(self.b.wait_record("EVENT_APP_SW", lambda r: r["code"] == 5, since=mark))
        codes = [r["code"] for r in self.b.records("EVENT_APP_SW", since=mark)]
        self.assertEqual([c for c in codes if c in (3, 4, 5)], [4, 5])
        gps = self.b.records("EVENT_APP_GPS_DATA")[-1]
        self.assertEqual(list(gps.fields)[:3], ["st", "gps_time", "lon"])
        self.assertEqual(len([f for f in gps.fields if f.startswith("sats[")]), 16 * 4)

    def test_refused_lines_post_nothing(self):
        for line in REFUSED:
            with self.subTest(line):
                mark = self.b.mark()
                with self.assertRaises(ProbeError):
                    self.a.command(line)
                # the next good post is the first thing b records
                self.assertEqual(self.a.post("EVENT_APP_VIN", vin="after", change=99), 0)
                self.assertTrue(self.b.wait_record("EVENT_APP_VIN", lambda r: r["change"] == 99,
                                                   since=mark))
                got = [r.line for r in self.b.records(since=mark) if r.name in REFUSED_NAMES]
                self.assertEqual(len(got), 1, got)

    def test_send_skips_the_senders_own_handlers(self):
        self.a.record("EVENT_APP_NEUTRAL")
        ma, mb = self.a.mark(), self.b.mark()
        self.b.record("EVENT_APP_NEUTRAL")
        self.assertEqual(self.a.send("EVENT_APP_NEUTRAL", neutral_st=7), 0)
        self.assertTrue(self.b.wait_record("EVENT_APP_NEUTRAL", since=mb))
        self.assertEqual(self.a.post("EVENT_APP_NEUTRAL", neutral_st=8), 0)
        self.assertTrue(self.a.wait_record("EVENT_APP_NEUTRAL", since=ma))
        self.assertEqual([r["neutral_st"] for r in self.a.records("EVENT_APP_NEUTRAL", since=ma)],
                         [8])

    def test_the_init_file_records_start_up(self):
        r = self.b.wait_record("EVENT_APP_STARTUP")
        self.assertIsNotNone(r, self.b.lines()[:5])
        self.assertEqual(r.fields, {})
        self.assertTrue(self.b.lines()[0].startswith("done record 0"))
        self.assertEqual(self.b.lines()[1], "prepare kxb_test")

    def test_answers(self):
        """b answers what a posts; a records the answers."""
        self.a.record("EVENT_APP_VIN", "EVENT_APP_NEUTRAL")
        ma = self.a.mark()
        # a byte string and a negative number copied; a condition on a field
        self.b.answer("EVENT_APP_WLAN_ST", {"mode": 2}, "post", "EVENT_APP_VIN",
                      vin=From("ap"), change=From("dev_err"))
        # the rule after it: every other WLAN state, sent from b
        self.b.answer("EVENT_APP_WLAN_ST", {}, "send", "EVENT_APP_NEUTRAL",
                      neutral_st=From("rssi"))
        self.b.answer("EVENT_APP_SW", {"code": 9}, "post", "EVENT_APP_VIN", change=97)

        def vins(change):
            return self.a.records("EVENT_APP_VIN", lambda r: r["change"] == change, since=ma)

        self.a.post("EVENT_APP_WLAN_ST", mode=2, ap='my "ap" 1', dev_err=-5, rssi=-40)
        r = self.a.wait_record("EVENT_APP_VIN", lambda r: r["change"] == -5, since=ma)
        self.assertIsNotNone(r, self.a.lines()[ma:])
        self.assertEqual(r["vin"], b'my "ap" 1')
        self.a.post("EVENT_APP_WLAN_ST", mode=1, rssi=-70)
        self.assertTrue(self.a.wait_record("EVENT_APP_NEUTRAL", lambda r: r["neutral_st"] == -70,
                                           since=ma))
        # the first rule that matched answered alone
        self.a.post("EVENT_APP_SW", code=9, val=0)
        self.assertTrue(self.a.wait_record("EVENT_APP_VIN", lambda r: r["change"] == 97, since=ma))
        self.assertEqual(self.a.records("EVENT_APP_NEUTRAL", lambda r: r["neutral_st"] == -40,
                                        since=ma), [])
        # dropped: no answer, while the other trigger's rule still answers
        self.b.answer_off("EVENT_APP_WLAN_ST")
        m2 = self.a.mark()
        self.a.post("EVENT_APP_WLAN_ST", mode=2, dev_err=-6)
        self.a.post("EVENT_APP_SW", code=9, val=0)
        self.assertTrue(self.a.wait_record("EVENT_APP_VIN", lambda r: r["change"] == 97, since=m2))
        self.assertEqual(vins(-6), [])
        self.assertFalse([l for l in self.b.lines() if l.startswith("answer ")])

    def test_pool_and_block(self):
        self.assertGreater(self.a.command("pool"), 0)
        self.assertEqual(self.a.command("block 10"), 0)


if __name__ == "__main__":
    unittest.main()
