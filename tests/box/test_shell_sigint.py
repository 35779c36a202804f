#!/usr/bin/python3
"""A SIGINT while a loop runs a command through system_ex still stops kxb with
status 0: running a command leaves the program's signal handling alone."""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import KXB_TEST, Kxb, reset_conf, wait_for  # noqa: E402
from probe_support import Probe  # noqa: E402

TASK = ('<task><module type="probe" name="sh" loop="%s" required="1" active="1"/>'
        '</task>')


class SigintDuringACommand(unittest.TestCase):
    def test_stops_with_status_0(self):
        # (the command's loop, its time-out): on a loop of its own the stop
        # comes at once; on "main", which takes SIGINT, once the command ends
        for loop, seconds in (("can", 30), ("can", 0), ("main", 3)):
            with self.subTest(loop=loop, seconds=seconds):
                reset_conf(task=TASK % loop)
                k = Kxb(("-r",), prog=KXB_TEST)
                self.addCleanup(k.kill)
                self.assertTrue(k.wait_running())
                sh = Probe("sh")
                self.assertTrue(sh.ready())
                marker = "/tmp/shell_sigint_%s_%d" % (loop, seconds)
                # the command says when it runs, then outlives the test
                sh.write("shell %d touch %s; exec sleep 60" % (seconds, marker))
                self.assertTrue(wait_for(lambda: os.path.exists(marker)))
                self.assertIn("shell start", sh.lines())
                k.signal(signal.SIGINT)
                self.assertEqual(k.wait(), 0, k.stderr()[-2000:])


if __name__ == "__main__":
    unittest.main()
