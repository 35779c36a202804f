#!/usr/bin/python3
"""The modem daemon's connectivity check in the test box (slow: two checks
two minutes apart): with the two ping targets on a dummy interface the first
check passes; with them gone the next one fails, APN1 is redialled after
its back-off and the connection comes back up."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rild_support import make_if, online_modem, sh, start, state_line, wait_for  # noqa: E402

KEYS = {"vyk.rild.apn_number": "1", "vyk.rild.apn1.if_public_apn": "1",
        "vyk.rild.ping_ip1": "192.0.2.1", "vyk.rild.ping_ip2": "198.51.100.1",
        "remote.host": "203.0.113.7"}


def stamp(line):
    """The log line's time stamp in seconds ("Sat Dec 19 08:07:09 2026")."""
    return time.mktime(time.strptime(line[:24], "%a %b %d %H:%M:%S %Y"))


class Ping(unittest.TestCase):
    def setUp(self):
        make_if("pingt", "192.0.2.1/32")
        sh("ip addr add 198.51.100.1/32 dev pingt")
        self.modem = online_modem()
        self.k, self.probe = start(KEYS)

    def tearDown(self):
        self.k.kill()
        self.modem.stop()

    def first(self, needle, timeout, since=0):
        """The first line holding needle among the log's lines from index
        since on (a dial that a busy machine made fail early has its own
        reset and redial lines before the check's)."""
        found = []

        def look():
            found[:] = [l for l in self.k.lines()[since:] if needle in l][:1]
            return found
        self.assertTrue(wait_for(look, timeout, 0.2), "%r\n%s" % (
            needle, "\n".join(self.k.lines()[-60:])))
        return found[0]

    def test_check_passes_then_fails_and_redials(self):
        self.first(state_line("DIAL1", "PING"), 120)
        self.first("modem online for 120s", 200)
        self.assertEqual(sum(1 for l in self.k.lines() if "ping = " in l), 0)
        # the targets gone: the next check fails on both
        since = len(self.k.lines())
        sh("ip link del pingt")
        failed = self.first("ping = ", 200, since)
        lines = self.k.lines()
        since = next(i for i in range(since, len(lines)) if "ping = " in lines[i])
        err = self.first("err handler level [APN1 RESET], cur_cnt[", 10, since)
        # the back-off index went up once with each dial: fibonacci(5) after
        # the first, 8 when a busy machine made the first dial take two tries
        wait = self.first("APN1:start redial process after ", 10, since)
        secs = int(wait.split("after ")[1].rstrip("s\n"))
        self.assertIn(secs, (5, 8, 13), wait)
        redial = self.first(state_line("PING", "DIAL1"), 60, since)
        self.assertGreaterEqual(stamp(redial) - stamp(err), secs)
        self.assertGreaterEqual(stamp(err), stamp(failed))
        # the redial brings it up again
        self.assertTrue(wait_for(lambda: sum(1 for l in self.k.lines()
                                             if state_line("DIAL1", "PING") in l) >= 2, 60))


if __name__ == "__main__":
    unittest.main()
