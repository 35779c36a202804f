"""Helpers of the tests of the platform's requests: the link with the
platform test's probe "stub" and a second probe "req" recording the events the
requests post, and readers of the files they write."""
import os
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import platform_support  # noqa: E402
from platform_support import CONF, CRED, TEST_DIR, active_box, peer  # noqa: E402,F401
from entry_support import get_key  # noqa: E402
from probe_support import Probe  # noqa: E402

INSPECTOR = CONF + "inspector_config.xml"

# the link's task with the recorder beside the stand-in
TASK = platform_support.TASK.replace(
    "<task>\n", '<task>\n  <module type="probe" name="req" loop="main" required="1" active="1"/>\n')

# The events the requests post, each as a line of the tests.
VIEWS = {
    "EVENT_APP_VYK_REMOTE_UPDATE": lambda r: "update %d" % r["up"],
    "EVENT_APP_VYK_REMOTE_CTRL": lambda r: (
        "ctrl %x mode %d speed %d torque %d seq %d t4g %d door %d nav %d param %d" %
        tuple(r[f] for f in ("id", "ctrl_mode", "speed_limit", "toroue_limit", "seq_number",
                             "torque_limit_4g", "door_control", "foresee_nav",
                             "remote_control_parameter"))),
    # seq_inx as its bytes in memory
    "EVENT_APP_ACCIDENT_DOUBT_RECORD_CHECK": lambda r: "record %s %s %d %s" % (
        r["bcd_start_time"].hex(), r["bcd_end_time"].hex(), r["block_max_cnt"],
        struct.pack("<H", r["seq_inx"]).hex()),
    "EVENT_APP_NOTIFY_CLIENT_CONNECT_OTA": lambda r: "ota %d" % r["val"],
    "EVENT_PROC_TIME_SYNC": lambda r: "timesync %d" % r["time"],
    "EVENT_PROC_REMOTE_RECONNECT": lambda r: "reconnect",
    "EVENT_PROC_ECU_UPDATE": lambda r: "ecuupdate %d" % r["id"],
    "EVENT_PROC_UPDATE_RESULT": lambda r: "upresult %d" % r["up_err"],
}
REQ = Probe("req", record=tuple(VIEWS))


def probe_lines(prefix=""):
    """What "req" recorded, as VIEWS writes it."""
    lines = (VIEWS[r.name](r) for r in REQ.records())
    return [l for l in lines if l.startswith(prefix)]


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


def requests_box(test, p, before_start=None, task=TASK, **kw):
    """The box with its link active against p and the recorder running (task:
    one holding TASK's recorder)."""
    def prepare():
        REQ.write_init()
        if before_start:
            before_start()
    return active_box(test, p, credential=CRED, task=task, before_start=prepare, **kw)
