"""Helpers of the DM1 proc's tests in the test box: its DM1 on can1 as the DM1 peer (raw CAN,
its own BAM reassembly) sees it, its pauses, and other ECUs' DM1 through the
test-only J1939 listener, right, broken and in floods. evprobe posts the
events the proc follows; dm1probe records what it posts."""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import CONF, KXB_TEST, TEST_DIR, Kxb, reset_conf, wait_for, write  # noqa: E402
import dm1_peer  # noqa: E402
from spi_box_support import command  # noqa: E402

CAN_STATUS = "0x02010002"
POWERMODE = "0x02010003"
GPS_STATUS = "0x02010008"
WLAN_ST = "0x02010011"
NEUTRAL = "0x02010016"
POWER_UDS = "0x02010017"
NETWORK = "0x02010021"
MODEM_ST = "0x03010010"
COMM_CTL = "0x03010014"
OTA = "0x0301003a"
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
  <module type="dm1probe" name="dtc" loop="main" required="1"/>
  <module type="evprobe" name="probe" loop="main" required="1"/>
</task>
"""


def probe(line):
    command("probe", line)


def lines(name, kind=None):
    try:
        with open("%s/%s.log" % (TEST_DIR, name)) as f:
            ls = f.read().splitlines()
    except OSError:
        return []
    return [l for l in ls if kind is None or l.split(" ", 1)[0] == kind]


class Dm1Case(unittest.TestCase):
    def setUp(self):
        reset_conf(task=TASK)
        write(CONF + "dm1t-can-out.xml", send_file(1))
        self.peer = dm1_peer.Peer("can1")
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.assertTrue(self.k.wait_running())
        self.assertTrue(wait_for(lambda: os.path.exists(TEST_DIR + "/probe.cmd")))
        self.posts = 0
        # the GNSS manager, without its receiver here, has reported an error
        self.assertTrue(self.k.wait_line("gpsmanager: open uart dev failed."))
        self.post(GPS_STATUS, 2, 0)

    def tearDown(self):
        self.k.kill()
        self.peer.stop()

    def post(self, ident, *ints):
        """Posts and waits until the probe has."""
        self.posts += 1
        probe("post %s %s" % (ident, " ".join(str(i) for i in ints)))
        n = self.posts
        self.assertTrue(wait_for(lambda: len([l for l in lines("probe")
                                              if l.startswith(("post ", "j1939 ", "pool", "cfgup"))]) >= n))

    def normal(self, sa=SA, ifindex=CAN1):
        self.post(CAN_STATUS, 2, ifindex, NORMAL, sa)

    def count(self, needle):
        return sum(needle in l for l in self.k.lines())

    def wait_payload(self, hexdata, sa=SA, timeout=30):
        """The first message from sa with that payload from now on."""
        n = len(self.peer.messages())
        return self.peer.wait(lambda ms: next((m for m in ms[n:] if m.sa == sa and
                                               m.data.hex() == hexdata), None), timeout)

    def quiet(self, secs=2.5, sa=SA):
        """No DM1 from sa for secs (one would be due each second)."""
        time.sleep(0.2)
        n = len(self.peer.messages(sa))
        time.sleep(secs)
        return len(self.peer.messages(sa)) == n

    def running(self):
        self.normal()
        self.post(POWERMODE, 1)
        self.assertTrue(self.wait_payload(NO_FAULT))
