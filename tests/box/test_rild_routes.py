#!/usr/bin/python3
"""The modem daemon's bring-up with two APNs in the test box: the default
route, resolver file and NAT rule chosen by the APNs' public flags (a table,
one kxb run per row), and hostile setting values (an APN text with quotes
and a second command, a platform host that is an option or shell text) that
reach no AT or shell command."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rild_support import journal, online_modem, sh, start, state_line  # noqa: E402

BASE = {"vyk.rild.apn_number": "2", "vyk.rild.apn1.value": "cmnet",
        "vyk.rild.apn2.value": "private.apn", "vyk.rild.ping_ip1": "192.0.2.1",
        "vyk.rild.ping_ip2": "198.51.100.1", "remote.host": "203.0.113.7"}


def routes():
    return sh("/usr/libexec/testbox/real/ip route").stdout


class Routes(unittest.TestCase):
    def setUp(self):
        sh("/usr/libexec/testbox/real/ip route del default 2>/dev/null")
        self.modem = online_modem((1, 2))
        self.k = None
        self.seen = len(journal())

    def tearDown(self):
        if self.k:
            self.k.kill()
        self.modem.stop()

    def run_to_ping(self, keys):
        self.k, self.probe = start(dict(BASE, **keys))
        ok = self.k.wait_line(state_line("DIAL2", "PING"), 120)
        self.assertTrue(ok, "\n".join(self.k.lines()[-60:]))

    def test_default_route_by_public_flags(self):
        rows = [  # if_public_apn1, if_public_apn2 -> interface
            ("0", "0", 1, "APN1 and apn2 are not public network APNs, default APN2"),
            ("1", "0", 0, "set default route lte0"),
            ("0", "1", 1, "set default route lte1"),
            ("1", "1", 1, "set default route lte1"),
        ]
        for pub1, pub2, i, line in rows:
            with self.subTest(pub1=pub1, pub2=pub2):
                if self.k:
                    self.k.kill()
                    self.modem.stop()
                    sh("/usr/libexec/testbox/real/ip route del default 2>/dev/null")
                    self.modem = online_modem((1, 2))
                self.seen = len(journal())
                self.run_to_ping({"vyk.rild.apn1.if_public_apn": pub1,
                                  "vyk.rild.apn2.if_public_apn": pub2})
                self.assertTrue(self.k.wait_line(line))
                self.assertIn("default dev lte%d" % i, routes())
                self.assertIn("203.0.113.7 dev lte0", routes())
                with open("/etc/resolv.conf") as a, open("/etc/resolv.conf.lte%d" % i) as b:
                    self.assertEqual(a.read(), b.read())
                j = journal()[self.seen:]
                # a check of the rule at each bring-up of APN2 (a redial timer
                # that fires while a slow bring-up runs may repeat it), the
                # rule added only when it is not there: the table, which
                # outlives kxb's runs here as the box's outlives a redial,
                # holds it once
                rule = "--table nat %s POSTROUTING -o lte%d -j MASQUERADE"
                nat = [l for l in j if l.startswith("iptables")]
                self.assertTrue(nat)
                self.assertLessEqual(set(nat), {"iptables " + rule % ("-C", i),
                                                "iptables " + rule % ("-A", i)})
                table = sh("iptables --table nat -S POSTROUTING").stdout.splitlines()
                self.assertEqual(table.count("-A POSTROUTING -o lte%d -j MASQUERADE" % i), 1,
                                 table)
                ifs = [l for l in j if l.startswith("if")]
                self.assertEqual(ifs[:4], ["ifdown lte0", "ifup lte0", "ifdown lte1", "ifup lte1"])
                checks = [l for l in nat if " -C " in l]
                self.assertLessEqual(len(checks), len([l for l in ifs if l == "ifup lte1"]))
                cmds = self.modem.cmds()
                self.assertIn('AT^NDISDUP=1,1,"cmnet"', cmds)
                self.assertIn('AT^NDISDUP=2,1,"private.apn"', cmds)

    def test_hostile_values_reach_no_command(self):
        self.run_to_ping({"vyk.rild.apn1.value": 'x",0;AT+CFUN=0;AT^NDISDUP=1,1,"y',
                          "vyk.rild.apn2.value": "apn\ttwo",
                          "remote.host": "-net 0.0.0.0/0 dev lo;reboot",
                          "vyk.rild.apn1.if_public_apn": "1"})
        lines = self.k.lines()
        self.assertTrue(any("fail to get apn1" in l for l in lines))
        self.assertTrue(any("fail to get apn2" in l for l in lines))
        cmds = self.modem.cmds()
        # the built-in APN instead; no text of the hostile ones went out
        self.assertIn('AT^NDISDUP=1,1,"cmnet"', cmds)
        self.assertIn('AT^NDISDUP=2,1,"cmnet"', cmds)
        self.assertFalse([c for c in cmds if "x\"" in c or "two" in c or c == "AT+CFUN=0;"])
        self.assertTrue(any("is not an address or host name, no host route" in l for l in lines))
        j = journal()[self.seen:]
        self.assertFalse([l for l in j if l.startswith("reboot")])
        self.assertNotIn("0.0.0.0", routes())
        self.assertNotIn("dev lo", routes())


if __name__ == "__main__":
    unittest.main()
