"""Helpers of the tests of the platform's requests: the link with the
stand-in "platstub" and the recorder "reqprobe" of the events the requests
post, and readers of the files they write."""
import os
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import platform_support  # noqa: E402
from platform_support import CONF, CRED, TEST_DIR, active_box, peer  # noqa: E402,F401
from entry_support import get_key  # noqa: E402

INSPECTOR = CONF + "inspector_config.xml"

# the link's task with the recorder beside the stand-in
TASK = platform_support.TASK.replace(
    "<task>\n", '<task>\n  <module type="reqprobe" name="req" loop="main" required="1" active="1"/>\n')


def probe_lines(prefix=""):
    try:
        with open(TEST_DIR + "/req.log") as f:
            return [l for l in f.read().splitlines() if l.startswith(prefix)]
    except OSError:
        return []


def inspector_key(key):
    """A dotted key of the platform settings file as the box saved it, or None."""
    try:
        return get_key(INSPECTOR, key)
    except (OSError, ET.ParseError):
        return None


class RequestsCase(unittest.TestCase):
    """Each test with the box's link active against a fresh platform."""

    def setUp(self):
        self.p = peer()
        self.box = requests_box(self, self.p)

    def tearDown(self):
        self.box.stop()
        self.p.close()


def requests_box(test, p, **kw):
    """The box with its link active against p and the recorder running."""
    return active_box(test, p, credential=CRED, task=TASK, **kw)
