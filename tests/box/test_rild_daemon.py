#!/usr/bin/python3
"""The modem daemon in the test box against the simulated module, commanded
by the power manager (power mode and the other events posted through the
test-only probe): radio on to PING
(state lines, AT commands, command journal, the guest's routes and resolver
file, reports), sleep and wake, a redial while asleep, the communication
lock, the radio-function reset while asleep, and the final shutdown (also
with the module already off)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rild_support import (EV_COMM_CTL, EV_CONFIRM_4G, EV_DEV_CTRL, EV_DEV_ST,  # noqa: E402
                          EV_MODEM_ST, EV_POWERMODE, EV_REDIAL, EV_RESET_CFUN, EV_SHUTDOWN,
                          online_modem,
                          journal, make_if, post, recv, sh, start, state_line, wait_for)

KEYS = {"vyk.rild.apn_number": "1", "vyk.rild.apn1.value": "cmnet",
        "vyk.rild.apn1.if_public_apn": "1", "vyk.rild.ping_ip1": "192.0.2.1",
        "vyk.rild.ping_ip2": "198.51.100.1", "remote.host": "203.0.113.7"}

TIMEOUT = 90


class Daemon(unittest.TestCase):
    def setUp(self):
        make_if("pingt", "192.0.2.1/32")
        self.modem = online_modem()
        self.k = None

    def begin(self):
        self.k, self.probe = start(KEYS)

    def tearDown(self):
        if self.k:
            self.k.kill()
        self.modem.stop()

    def count(self, needle):
        return sum(1 for l in self.k.lines() if needle in l)

    def wait_count(self, needle, n, timeout=TIMEOUT):
        ok = wait_for(lambda: self.count(needle) >= n, timeout, 0.1)
        self.assertTrue(ok, "%r x%d\n%s" % (needle, n, "\n".join(
            [l for l in self.k.lines() if "/rild" in l or "powermanager" in l][-120:])))

    def states(self):
        out = []
        for l in self.k.lines():
            i = l.find("rild state change from [")
            if i >= 0:
                out.append(l[i + len("rild state change from "):])
        return out

    def powermode(self, on):
        post(self.probe, EV_POWERMODE, on=on)

    def test_on_ping_sleep_wake_lock_shutdown(self):
        self.begin()
        # the power manager switches the radio on for the application state
        self.assertTrue(wait_for(lambda: (0, 1) in recv(self.probe, EV_DEV_CTRL), 30))
        self.wait_count(state_line("DIAL1", "PING"), 1)
        # (a redial timer that fires while the bring-up still runs enters
        # DIAL1 again)
        self.assertEqual([st for st in self.states() if st != "[DIAL1] to [DIAL1]"][:6], [
            "[NULL] to [INIT]", "[INIT] to [PWR_ON]", "[PWR_ON] to [REGISTER]",
            "[REGISTER] to [WAIT_DIAL]", "[WAIT_DIAL] to [DIAL1]", "[DIAL1] to [PING]"])
        cmds = self.modem.cmds()
        order = ["AT", "ATZ", "AT+CPIN?", "AT+CIMI", "AT^HCSQ?", "AT+CFUN=0", "AT+CFUN=1",
                 "AT+CFUN?", "AT+CGREG?", 'AT^NDISDUP=1,1,"cmnet"']
        pos = [cmds.index(c) for c in order]
        self.assertEqual(pos, sorted(pos), cmds)
        # the dial is followed by the query that finds the connection up
        self.assertIn("AT^NDISSTATQRY=1", cmds[pos[-1]:])
        j = journal()
        for line in ("ifdown lte0", "ifup lte0", "gateway.sh",
                     "iptables --table nat -A POSTROUTING -o lte0 -j MASQUERADE"):
            self.assertIn(line, j)
        self.assertLess(j.index("ifdown lte0"), j.index("ifup lte0"))
        routes = sh("/usr/libexec/testbox/real/ip route").stdout
        self.assertIn("default dev lte0", routes)
        self.assertIn("203.0.113.7 dev lte0", routes)
        with open("/etc/resolv.conf") as a, open("/etc/resolv.conf.lte0") as b:
            self.assertEqual(a.read(), b.read())
        self.assertIn((0, 1), recv(self.probe, EV_DEV_ST))
        # the report after the bring-up: powered, SIM ready, LTE at 55, online
        self.assertTrue(wait_for(lambda: (0, 1, 55, 1, 0, 4) in recv(self.probe, EV_MODEM_ST)))
        self.assertTrue(self.k.wait_line("modem status: dev_err[0] sim_ok[1] rssi[55] "
                                         "online1[1] online2[0]"))

        # power mode off: the application state lets the radio go and the
        # power manager puts it to sleep; the radio function reset, offline
        # reported, the port closed, the module kept powered to wake the box
        seen = len(self.modem.cmds())
        self.powermode(0)
        self.wait_count(state_line("PING", "SLEEP"), 1)
        self.assertTrue(wait_for(lambda: (0, 0) in recv(self.probe, EV_DEV_ST)))
        self.assertIn((0, 0), recv(self.probe, EV_DEV_CTRL))
        self.assertIn("AT+CFUN=0", self.modem.cmds()[seen:])
        self.assertEqual(recv(self.probe, EV_MODEM_ST)[-1][3:5], (0, 0))
        self.assertTrue(self.modem.on())

        # a redial while asleep is refused by the lock
        post(self.probe, EV_REDIAL)
        self.wait_count("rild idle, lock = 1, redial attempt failed", 1)

        # the radio-function reset of the sleep cycles: on, the sequence, asleep
        seen = len(self.modem.cmds())
        ons = recv(self.probe, EV_DEV_ST).count((0, 1))
        sleeps = recv(self.probe, EV_DEV_ST).count((0, 0))
        post(self.probe, EV_RESET_CFUN)
        self.wait_count("reset cfun", 1)
        self.assertTrue(wait_for(lambda: recv(self.probe, EV_DEV_ST).count((0, 0)) > sleeps, 30))
        self.assertEqual(recv(self.probe, EV_DEV_ST).count((0, 1)), ons + 1)
        self.assertEqual(self.modem.cmds()[seen:seen + 3], ["AT+CFUN=0", "AT+CFUN=1", "AT+CFUN?"])

        # power mode on: straight to PWR_ON, RILD_ON reported at once, online again
        self.powermode(1)
        self.wait_count(state_line("SLEEP", "PWR_ON"), 1)
        self.wait_count(state_line("DIAL1", "PING"), 2)

        # communication disabled: stopped, nothing reported, the sleep
        # command refused by the lock
        sleeps = recv(self.probe, EV_DEV_ST).count((0, 0))
        post(self.probe, EV_COMM_CTL, disable_tx_rx=1)
        self.wait_count("rild enter idle mode, lock = 2", 1)
        self.powermode(0)
        self.wait_count("rild idle, lock = 2, change state attempt failed", 1)
        self.assertEqual(recv(self.probe, EV_DEV_ST).count((0, 0)), sleeps)
        # enabled again: the module restarts and reports RILD_ON, and the
        # power manager repeats its sleep command
        ons = recv(self.probe, EV_DEV_ST).count((0, 1))
        post(self.probe, EV_COMM_CTL, disable_tx_rx=0)
        self.wait_count("rild exit idle mode, lock = 1", 1)
        self.assertTrue(wait_for(lambda: recv(self.probe, EV_DEV_ST).count((0, 1)) > ons, 30))
        self.assertTrue(wait_for(lambda: recv(self.probe, EV_DEV_ST).count((0, 0)) > sleeps, 60))

        # the final shutdown: off, then confirmed once
        post(self.probe, EV_SHUTDOWN, dev=0)
        self.assertTrue(wait_for(lambda: recv(self.probe, EV_CONFIRM_4G), 30))
        self.assertTrue(wait_for(lambda: self.modem.power().startswith("ok on=0"), 30))
        self.assertEqual(len(recv(self.probe, EV_CONFIRM_4G)), 1)

    def test_shutdown_with_module_off(self):
        # a module that never boots stays off while the radio is commanded on
        self.modem.request({"op": "dead"})
        self.begin()
        self.assertTrue(self.k.wait_line("checking [/dev/ctrlport], ret = 0", 30))
        post(self.probe, EV_SHUTDOWN, dev=1)  # MCU2's: ignored
        post(self.probe, EV_SHUTDOWN, dev=0)
        self.assertTrue(wait_for(lambda: recv(self.probe, EV_CONFIRM_4G), 30))
        self.assertEqual(len(recv(self.probe, EV_CONFIRM_4G)), 1)
        self.assertEqual(self.modem.power(), "ok on=0 boots=0")

if __name__ == "__main__":
    unittest.main()
