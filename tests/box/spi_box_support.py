"""Helpers of the tests of the vehicle signal road in the test box: kxb_test with the SPI link, the
capture and the plausibility procs reads MCU2's frames from the CUSE SPI
devices (tools/testbox/spi_cuse) that the simulated MCU2 (tests/peers/
mcu2_spi.py) drives. The generic probe "probe" posts DEV_CTRL and POWERMODE;
the probe "sig" records the signal road's events."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import BIN, CONF, KXB_TEST, TEST_DIR, Kxb, reset_conf, wait_for, write  # noqa: E402,F401
import mcu2_spi as spi  # noqa: E402
from probe_support import Probe  # noqa: E402

CUSE = BIN + "/tests/box/spi_cuse"
POWERMODE = "EVENT_APP_POWERMODE"
DEV_CTRL = "EVENT_APP_DEV_CTRL"
DEV_CAN = 4

TASK = """<task>
  <module type="vyk-spi" name="spi" loop="can" required="1"><funcid>spi</funcid></module>
  <module type="can-in" name="capture" loop="can" required="1">
    <funcid>%s</funcid><timeout>3</timeout><signal-post>true</signal-post>
  </module>
  <module type="cansig-law-pro" name="law" loop="can" required="1"/>
  <module type="probe" name="sig" loop="can" required="1"/>
  <module type="probe" name="probe" loop="main" required="1"/>
</task>
"""

# every frame of channels 1 to 4 passes
FRAMES_CAPTURE = """<?xml version="1.0"?>
<config order="intel">
  <channel index="1" all="true"/>
  <channel index="2" all="true"/>
  <channel index="3" all="true"/>
  <channel index="4" all="true"/>
</config>
"""


PROBE = Probe("probe")


def text(v):
    return v.decode() if v is not None else "none"


# The signal road's events as the tests read them, one line each:
#     data CHAN ID(hex) DATA(hex) SEC USEC TYPE SRC
#     signal NAME ORIG VALUE SEC USEC
#     law NAME ST VALUE ORIG SEC USEC
#     appstatus ID STATUS
VIEWS = {
    "EVENT_PROC_CAN_DATA": lambda r: "data %d %x %s %d %d %d %s" % (
        r["data.chan"], r["data.id"], (r["data.data"] or b"").hex(), r["data.tv.tv_sec"],
        r["data.tv.tv_usec"], r["data.type"], text(r["src_name"])),
    "EVENT_PROC_CAN_SIGNAL": lambda r: "signal %s %d %.6f %d %d" % (
        text(r["signal_name"]), r["orig"], r["value"], r["tv.tv_sec"], r["tv.tv_usec"]),
    "EVENT_PROC_CANSIG_LAW_SIGNAL": lambda r: "law %s %d %.6f %d %d %d" % (
        text(r["signal_name"]), r["st"], r["value"], r["orig"], r["tv.tv_sec"], r["tv.tv_usec"]),
    "EVENT_APP_APPSTATUS": lambda r: "appstatus %s %d" % (text(r["id"]), r["status"]),
}
SIG = Probe("sig", record=tuple(VIEWS))


def command(name, line):
    """Runs one command of a probe."""
    return Probe(name).command(line)


def sig_lines(kind=None):
    lines = [VIEWS[r.name](r) for r in SIG.records()]
    return [l for l in lines if kind is None or l.split(" ", 1)[0] == kind]


def data_ids(lines):
    return [int(l.split()[2], 16) for l in lines]


def rec(i, chan=1, typ=5, sec=100, ms=250):
    return spi.record(chan, i, bytes((i + k) & 0xFF for k in range(8)), sec, ms, typ)


class Road(unittest.TestCase):
    funcid = "frames"

    def setUp(self):
        reset_conf(task=TASK % self.funcid)
        SIG.write_init()
        os.makedirs(CONF + "Lark_conf", exist_ok=True)
        write(CONF + "Lark_conf/frames-can-in.xml", FRAMES_CAPTURE)
        self.link = spi.Link(CUSE)
        self.k = None

    def start(self, dev_can=True, power=True):
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.assertTrue(self.k.wait_running())
        self.assertTrue(PROBE.ready())
        if dev_can:
            PROBE.post(DEV_CTRL, type=DEV_CAN, on=1)
            self.assertTrue(self.k.wait_line("spi rx start"))
        if power:
            PROBE.post(POWERMODE, on=1)
            self.assertTrue(wait_for(lambda: sig_lines("appstatus")))

    def tearDown(self):
        if self.k:
            self.k.kill()
        self.link.stop()

    def log_count(self, needle):
        return sum(needle in l for l in self.k.lines())

    def reads(self):
        return [l for l in self.link.reports("read") if l.split()[1] == "spidev1.0"]

    def wait_empty(self, timeout=120):
        """Until the box has read the device's queue empty (two reads of 0
        after the last frame went in)."""
        n = len(self.link.reports())
        self.link.sync()

        def empty(ls):
            tail = [l for l in ls[n:] if l.startswith("read spidev1.0")]
            return len(tail) >= 2 and tail[-1].endswith(" 0") and tail[-2].endswith(" 0")
        return self.link.wait(empty, timeout)


