#!/usr/bin/python3
"""The platform link's connect against a platform that is not there or says
nothing: five refused connects and the redial before the sixth, and a silent
server that the link time-out drops."""
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from platform_support import Box, CRED, peer, setup, wait_for  # noqa: E402


class Connect(unittest.TestCase):
    def test_refused_connects_redial(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()  # nothing listens there
        setup(port, credential=CRED)
        box = Box()
        try:
            box.wake()
            self.assertTrue(wait_for(lambda: box.redials(), 120), box.log()[-3000:])
            self.assertGreaterEqual(box.count_log("connect to host[127.0.0.1] failed."), 5)
            # the redial comes before the sixth attempt's result
            self.assertLessEqual(box.count_log("connect to host[127.0.0.1] failed."), 6)
        finally:
            box.stop()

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
