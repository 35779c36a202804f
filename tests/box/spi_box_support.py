"""Helpers of the tests of the vehicle signal road in the test box: kxb_test with the SPI link, the
capture and the plausibility procs reads MCU2's frames from the CUSE SPI
devices (tools/testbox/spi_cuse) that the simulated MCU2 (tests/peers/
mcu2_spi.py) drives. evprobe posts DEV_CTRL and POWERMODE; sigprobe records
the signal road's events."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import BIN, CONF, KXB_TEST, TEST_DIR, Kxb, reset_conf, wait_for, write  # noqa: E402
import mcu2_spi as spi  # noqa: E402

CUSE = BIN + "/tests/box/spi_cuse"
POWERMODE = "0x02010003"
DEV_CTRL = "0x0201000f"
DEV_CAN = 4

TASK = """<task>
  <module type="vyk-spi" name="spi" loop="can" required="1"><funcid>spi</funcid></module>
  <module type="can-in" name="capture" loop="can" required="1">
    <funcid>%s</funcid><timeout>3</timeout><signal-post>true</signal-post>
  </module>
  <module type="cansig-law-pro" name="law" loop="can" required="1"/>
  <module type="sigprobe" name="sig" loop="can" required="1"/>
  <module type="evprobe" name="probe" loop="main" required="1"/>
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


def command(name, line):
    fd = os.open("%s/%s.cmd" % (TEST_DIR, name), os.O_WRONLY | os.O_NONBLOCK)
    try:
        os.write(fd, (line + "\n").encode())
    finally:
        os.close(fd)


def sig_lines(kind=None):
    try:
        with open(TEST_DIR + "/sig.log") as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    return [l for l in lines if kind is None or l.split(" ", 1)[0] == kind]


def data_ids(lines):
    return [int(l.split()[2], 16) for l in lines]


def rec(i, chan=1, typ=5, sec=100, ms=250):
    return spi.record(chan, i, bytes((i + k) & 0xFF for k in range(8)), sec, ms, typ)


class Road(unittest.TestCase):
    funcid = "frames"

    def setUp(self):
        reset_conf(task=TASK % self.funcid)
        os.makedirs(CONF + "Lark_conf", exist_ok=True)
        write(CONF + "Lark_conf/frames-can-in.xml", FRAMES_CAPTURE)
        self.link = spi.Link(CUSE)
        self.k = None

    def start(self, dev_can=True, power=True):
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.assertTrue(self.k.wait_running())
        self.assertTrue(wait_for(lambda: os.path.exists(TEST_DIR + "/probe.cmd")))
        if dev_can:
            command("probe", "post %s %d 1" % (DEV_CTRL, DEV_CAN))
            self.assertTrue(self.k.wait_line("spi rx start"))
        if power:
            command("probe", "post %s 1" % POWERMODE)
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


