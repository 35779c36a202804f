#!/usr/bin/python3
"""The modem daemon in the test box against module input: SMS commands on
the watched port (listed, unlisted and malformed senders), then garbage,
NUL bytes, a flood of lines and a "+CMT" header without its text while
online (the daemon stays up and keeps answering), then the port closing in
the middle of a line (the error ladder powers the module off for its
restart)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rild_support import online_modem, start, state_line, wait_for  # noqa: E402

KEYS = {"vyk.rild.apn_number": "1", "vyk.rild.apn1.if_public_apn": "1",
        "vyk.rild.ping_ip1": "192.0.2.1", "vyk.rild.ping_ip2": "198.51.100.1",
        "vyk.rild.sms_senders": "+4915112345678", "remote.host": "203.0.113.7"}


class Hostile(unittest.TestCase):
    def setUp(self):
        self.modem = online_modem()
        self.k, self.probe = start(KEYS)

    def tearDown(self):
        self.k.kill()
        self.modem.stop()

    def count(self, needle):
        return sum(1 for l in self.k.lines() if needle in l)

    def test_garbage_flood_and_close(self):
        self.assertTrue(self.k.wait_line(state_line("DIAL1", "PING"), 90),
                        "\n".join(self.k.lines()[-60:]))
        # an SMS command of a listed sender on the watched port is answered;
        # one of another sender, or with a sender that is no number, is not
        self.modem.request({"op": "sms", "num": "+4915199999999", "text": "wakeup"})
        self.modem.request({"op": "sms", "num": '+49151"12', "text": "wakeup"})
        self.modem.request({"op": "sms", "num": "+4915112345678", "text": "wakeup"})
        self.assertTrue(wait_for(lambda: "wakeup. Operation completed!\x1a" in self.modem.cmds(),
                                 30))
        cmgs = [c for c in self.modem.cmds() if c.startswith("AT+CMGS")]
        self.assertEqual(cmgs, ['AT+CMGS="+4915112345678"'])
        qry = self.modem.cmds().count("AT+CGREG?")
        send = lambda data: self.modem.request({"op": "send", "data": data})  # noqa: E731
        send("\x00\x00garbage\x00\xff\xfe\r\n\r\n+CGREG: \x00,1\r\n^HCSQ: \"LTE\",\x00\r\n")
        send("".join("^NETSCAN: %d,,,,,,,\r\n" % i for i in range(2000)))
        send("+CME ERROR: " + "A" * 1500 + "\r\n")
        # a header whose text never comes: the next line is no command
        send('\r\n+CMT: "+4915112345678",,"26/12/19,06:00:00+04"\r\n')
        send("^HCSQ: \"LTE\",50,40,120,20\r\n")
        # still querying, still online, nothing sent in answer to the flood
        self.assertTrue(wait_for(lambda: self.modem.cmds().count("AT+CGREG?") >= qry + 3, 60))
        self.assertEqual([c for c in self.modem.cmds() if c.startswith("AT+CMGS")], cmgs)
        self.assertEqual(self.k.p.poll(), None)
        self.assertEqual(self.count("fd err when"), 0)
        # the port goes away mid-line: a power cycle of the module
        send("+CGREG: 0,")
        self.modem.request({"op": "close"})
        self.assertTrue(self.k.wait_line("err handler level [MODEM PWR RESET], cur_cnt[1]", 30),
                        "\n".join(self.k.lines()[-60:]))
        self.assertTrue(self.k.wait_line("wait 5 minutes before restart modem"))
        self.assertTrue(wait_for(lambda: self.modem.power().startswith("ok on=0"), 30))
        self.assertEqual(self.k.p.poll(), None)


if __name__ == "__main__":
    unittest.main()
