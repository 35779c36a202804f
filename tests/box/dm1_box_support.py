"""Helpers of the DM1 proc's tests in the test box: its DM1 on can1 as the DM1 peer (raw CAN,
its own BAM reassembly) sees it, its pauses, and other ECUs' DM1 through the
test-only J1939 listener, right, broken and in floods. The generic probe
"probe" posts the events the proc follows; the probe "dtc" records what it
posts."""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import CONF, KXB_TEST, TEST_DIR, Kxb, reset_conf, wait_for, write  # noqa: E402,F401
import dm1_peer  # noqa: E402
from probe_support import Probe  # noqa: E402

CAN_STATUS = "EVENT_APP_CAN_STATUS"
POWERMODE = "EVENT_APP_POWERMODE"
GPS_STATUS = "EVENT_APP_GPS_STATUS"
WLAN_ST = "EVENT_APP_WLAN_ST"
NEUTRAL = "EVENT_APP_NEUTRAL_ALERT"
POWER_UDS = "EVENT_APP_POWER_UDS"
NETWORK = "EVENT_APP_NETWORK_MANAGEMENT"
MODEM_ST = "EVENT_PROC_MODEM_ST"
COMM_CTL = "EVENT_PROC_CAN_COMM_CTL"
OTA = "EVENT_PROC_OTA_DCANCTL"
# the fields the tests' posts (IDENT, VALUE...) fill, in order
FIELDS = {
    CAN_STATUS: ("channel", "ifindex", "status", "j1939_sa"), POWERMODE: ("on",),
    GPS_STATUS: ("status", "rf_st"), WLAN_ST: ("dev_err",), NEUTRAL: ("alert",),
    POWER_UDS: ("value", "range"), NETWORK: ("state",), MODEM_ST: ("dev_err", "sim_ok"),
    COMM_CTL: ("disable_tx_rx",), OTA: ("ctl_ops",),
}
NORMAL, LISTEN_ONLY, BUSOFF, DISABLE, BUS_ERR = 1, 2, 3, 4, 5
CAN1 = 3      # can1's interface index in the test box
SA = 0x4A
NO_FAULT = "00ff00000000ffff"

# the send proc beside it, for the hostile send files
SEND_GROUP = ('<array name="g%d"><array name="condition"><key name="signal">speed</key>'
              '<key name="type">left</key><key name="val1">1</key></array>'
              '<key name="times">1</key><array name="message"><array name="100">'
              '<key name="channel">1</key><key name="interval">10</key>'
              '<key name="data">01</key></array></array></array>\n')


def send_file(n):
    return "<config>\n" + "".join(SEND_GROUP % i for i in range(n)) + "</config>\n"

TASK = """<task>
  <module type="vyk-dm1" name="dm1" loop="can" required="1"/>
  <module type="can-send" name="send" loop="can" required="1"><funcid>dm1t</funcid></module>
  <module type="j1939listen" name="listen" loop="can" required="1"/>
  <module type="probe" name="dtc" loop="main" required="1"/>
  <module type="probe" name="probe" loop="main" required="1"/>
</task>
"""


PROBE = Probe("probe")
DTC = Probe("dtc", record=("EVENT_PROC_DM1_DTC",))
LISTEN = Probe("listen")


def post_line(ident, *values):
    return PROBE.post_line(ident, dict(zip(FIELDS[ident], values)))


def lines(name, kind=None):
    """The listener's lines ("listen"), or the DM1 proc's posts ("dtc") as
    "dtc SA BIRTH GONE" (hex, "-" for none)."""
    if name == "dtc":
        ls = ["dtc %02x %s %s" % (r["sa"], (r["birth_dtc"] or b"").hex() or "-",
                                  (r["disappear_dtc"] or b"").hex() or "-")
              for r in DTC.records("EVENT_PROC_DM1_DTC")]
    else:
        ls = Probe(name).lines()
    return [l for l in ls if kind is None or l.split(" ", 1)[0] == kind]


class Dm1Case(unittest.TestCase):
    def setUp(self):
        reset_conf(task=TASK)
        DTC.write_init()
        write(CONF + "dm1t-can-out.xml", send_file(1))
        self.peer = dm1_peer.Peer("can1")
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.assertTrue(self.k.wait_running())
        self.assertTrue(PROBE.ready())
        # the GNSS manager, without its receiver here, has reported an error
        self.assertTrue(self.k.wait_line("gpsmanager: open uart dev failed."))
        self.post(GPS_STATUS, 2, 0)

    def tearDown(self):
        self.k.kill()
        self.peer.stop()

    def post(self, ident, *values):
        """Posts (the values fill FIELDS[ident]) and waits until the probe has."""
        self.assertEqual(PROBE.command(post_line(ident, *values)), 0)

    def normal(self, sa=SA, ifindex=CAN1):
        self.post(CAN_STATUS, 2, ifindex, NORMAL, sa)

    def count(self, needle):
        return sum(needle in l for l in self.k.lines())

    def wait_payload(self, hexdata, sa=SA, timeout=30):
        """The first message from sa with that payload from now on."""
        n = len(self.peer.messages())
        return self.peer.wait(lambda ms: next((m for m in ms[n:] if m.sa == sa and
                                               m.data.hex() == hexdata), None), timeout)

    def quiet(self, secs=2.5, sa=SA, timeout=60):
        """No DM1 from sa for secs (one would be due each second), from a
        moment within timeout on: one already under way when a pause was
        posted (its loop slow to take the pause on a loaded machine) starts
        the stretch again."""
        end = time.monotonic() + timeout
        n, since = len(self.peer.messages(sa)), time.monotonic()
        while time.monotonic() < end:
            time.sleep(0.1)
            m = len(self.peer.messages(sa))
            if m != n:
                n, since = m, time.monotonic()
            elif time.monotonic() - since >= secs:
                return True
        return False

    def running(self):
        self.normal()
        self.post(POWERMODE, 1)
        self.assertTrue(self.wait_payload(NO_FAULT))
