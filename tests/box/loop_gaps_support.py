"""What the box tests of the doors whose work an outsider sizes share
(tests/box/test_loop_gaps_*_box.py): kxb_test with the OTA client on a
private bus, the longest gap of a loop as the program's own watchdog tells
it, and a real MCU2 update through the OTA client after each case.

A case is a row: the door's largest hostile input, how it is fed (feed(box)
hands it over and returns once the door has answered it) and the loop that
serves that door. Box.run_row feeds it, lets the loop take one more turn
(so that the watchdog's figures of the turns before are written), and finds
the longest gap of that loop in kxb's log while the row was fed: the
watchdog's "Loop %s is dead for %f seconds!" (three seconds and more
without an idle stamp) and the loop's own "Execution time of event handlers
of the loop '%s' cost about %ds, ..." (a turn of two seconds and more, fed
or not: it served nothing else meanwhile). The gap stays far under the
watchdog's limit (it reboots after 30 dead verdicts in a row, some 33 s;
entry_support.assert_loops_served), nothing called "reboot", kxb still
runs, and then a real MCU2 update through the OTA client succeeds. A new
door is a row; a loop without a way of taking one more turn here gets one
in PINGS, or the row brings its own (ping)."""
import os
import sys
import unittest
from collections import namedtuple

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import (HELD, KXB_TEST, Kxb, assert_loops_served, longest_gap,  # noqa: E402
                           reset_conf, wait_for)
from probe_support import Probe  # noqa: E402
import mcu2_boot  # noqa: E402
import ota_client  # noqa: E402
import update_pkg as up  # noqa: E402

SELF = "SelfUpdateAPI_1"
DATA = "/data/update"
EXT = "/extdata/update"
BASE = "/extdata/base/VYK_Wren_tbox_update"
GEN = DATA + "/VYK_Wren_update.tar.gz"
INSTALLER_MODE = "/run/testbox.d/installer_mode"
# the tester's line when an answer has not come in time
P2_TIMEOUT = "Tester p2 (or star) timer response timeout."
# what one update archive may hold (its listing's bounds)
MEMBERS_MAX = 8192
NAME_MAX = 1024
DEPTH_MAX = 128

Row = namedtuple("Row", "name loop feed ping", defaults=(None,))


def task(*extra):
    """The task configuration: the diagnostic module (which flashes MCU2),
    the OTA server, the probe "ota", and the modules of extra (XML)."""
    return ("<task>\n"
            '  <module type="diagnostic" name="diagnostic" loop="diag" required="1" active="1"/>\n'
            '  <module type="dbus-server" name="dbus" loop="ota" required="1" active="1"/>\n'
            + "".join(extra) +
            '  <module type="probe" name="ota" loop="main" required="1"/>\n'
            "</task>\n")

class Box:
    """kxb_test with task, the OTA client on its bus, and the probe "ota"
    (in the task as type "probe" on loop main) recording the flash results
    and the diagnosis runner's results."""

    def __init__(self, task):
        assert os.path.exists("/run/testbox")
        for d in (DATA, EXT, "/extdata/bak", BASE):
            os.makedirs(d, exist_ok=True)
        if not os.listdir(BASE):
            up.write(BASE + "/kxb", b"old base")
        self.task = task
        self.ota = Probe("ota", record=("EVENT_PROC_ECU_UPDATE_RESULT",
                                        "EVENT_PROC_DIAG_REMOTE"))
        self.bus_pid, addr = ota_client.start_bus()
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = addr
        os.environ["KXB_TEST_NO_EVPOWER"] = "1"
        self.c = ota_client.Client(addr)
        self.k = None
        self.dcm = None
        self.figures = []  # (row, longest gap)
        self.start()

    def start(self):
        """kxb afresh, up to the point where the CAN interfaces carry a flash."""
        if self.k:
            self.k.kill()
        reset_conf(task=self.task)
        self.ota.write_init()
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        for line in ("Dbus server unix fd is", "inner can status for diag is ready"):
            assert self.k.wait_line(line, 60), self.k.stderr()[-3000:]
        assert self.ota.ready(), self.k.stderr()[-3000:]

    def close(self):
        if self.k:
            self.k.kill()

    def call(self, member, arg, timeout=None):
        """A start waits for its work's end (the client's own time-out),
        any other member 60 s."""
        return self.c.call(SELF, member, "s", [arg], ota_client.call_timeout(member, timeout, 60.0))

    def count(self, needle):
        return sum(needle in l for l in self.k.lines())

    def tail(self, n=30):
        return "\n".join(self.k.lines()[-n:])

    def settles(self, path, code, timeout=120):
        """Until getErrorCode answers code for path."""
        return wait_for(lambda: self.call("getErrorCode", path) == ("reply", [code]), timeout,
                        step=0.2)

    def refused(self, pkg, name="pkg.tar.gz", timeout=120):
        """A package for startUpdate_tbox, which refuses it: answered -20
        once its work has ended, and -20 recorded for it."""
        path = EXT + "/" + name
        up.write(path, pkg)
        r = self.call("startUpdate_tbox", path)
        assert r == ("reply", [-20]), (r, self.tail())
        assert self.settles(path, -20, timeout), self.tail()
        for f in os.listdir(EXT):
            os.unlink(os.path.join(EXT, f))

    # ---- one more turn of a loop: what the turns before it made the watchdog
    # and the loop say is written by then
    def ping_ota(self):
        assert self.c.call(SELF, "getVersions", timeout=60)[0] == "reply"

    def ping_vyk(self):
        line = "has recieved tester offline before!"
        n = self.count(line)
        self.ota.post("EVENT_PROC_DIAGNOSE_TESTER", flag=0, category=0)
        assert wait_for(lambda: self.count(line) > n, 60), self.tail()

    def ping_uds(self):
        assert self.dcm.request(bytes([0x22, 0xF1, 0x90]), 60) is not None

    PINGS = {"ota": ping_ota, "vyk": ping_vyk, "uds": ping_uds}

    def run_row(self, t, row):
        """Feeds row and checks the longest gap of its loop, the reboots and
        kxb (t: the test case)."""
        since = len(self.k.lines())
        row.feed(self)
        (row.ping or self.PINGS[row.loop])(self)
        lines = self.k.lines()[since:]
        g = longest_gap(lines, row.loop, iterations=True)
        self.figures.append((row.name, g))
        print("%s: the longest gap of loop %s was %.1f s" % (row.name, row.loop, g), flush=True)
        held = [l for l in lines if HELD.search(l)]
        if held:
            print("\n".join(held)[-3000:], flush=True)
        assert_loops_served(t, lines, row.loop, iterations=True)
        t.assertIsNone(self.k.p.poll(), self.tail())

    def flow_lines(self):
        """What kxb last logged of the flash flow and its tester."""
        return "\n".join(l for l in self.k.lines()[-600:]
                         if "ru_flow" in l or "tester" in l or "diag" in l)[-6000:]

    def mcu2_update(self, t, ends=None):
        """A real MCU2 update through the OTA client: a package handed to
        the self-update and flashed to the bootloader peer, the image as
        sent. With ends, kxb then ends with that status (the UDS server's 19
        after a successful flash); otherwise it keeps running."""
        app = bytes((i * 37) & 0xFF for i in range(5000))
        fw = mcu2_boot.package([(0x10, 0, b"\xA1\xA2\xA3\xA4", [(0x80000, app)])])
        results = len(self.ota.records("EVENT_PROC_ECU_UPDATE_RESULT"))
        since = len(self.k.lines())
        # the bootloader answers from a process of its own: this one may be
        # busy with what a row left (a peer's 30 MiB message) past MCU2's P2
        boot = mcu2_boot.BootProcess()
        done = status = None
        try:
            path = EXT + "/mcu2pkg.tar.gz"
            up.write(path, up.full([("mcu2", "mcu2.bin", fw, None)]))
            t.assertEqual(("reply", [0]), self.call("startUpdate_tbox", path), self.tail())
            if ends is None:
                done = wait_for(lambda: len(self.ota.records(
                    "EVENT_PROC_ECU_UPDATE_RESULT")) > results, 120)
            else:
                status = self.k.wait(120)
        finally:
            boot.close()
        if ends is None:
            t.assertTrue(done, self.tail())
            r = self.ota.records("EVENT_PROC_ECU_UPDATE_RESULT")[-1]
            t.assertEqual((0, 0), (r["id"], r["result"]), "%s %s\n%s" % (
                boot.log, boot.errors, self.flow_lines()))
        else:
            t.assertEqual(ends, status, "%s %s\n%s" % (boot.log, boot.errors, self.tail()))
        t.assertEqual([], boot.errors, "%s\n%s" % (boot.log, self.flow_lines()))
        # a request sent again only after its answer did not come in time
        t.assertLessEqual(len(boot.repeats), sum(
            P2_TIMEOUT in l for l in self.k.lines()[since:]), boot.repeats)
        t.assertTrue(boot.reset)
        t.assertEqual(app, boot.image.get(0x80000))
        if ends is None:
            t.assertIsNone(self.k.p.poll(), self.tail())


class RowsCase(unittest.TestCase):
    """One start of kxb with TASK for the rows of a file."""
    TASK = task()

    @classmethod
    def setUpClass(cls):
        cls.box = Box(cls.TASK)

    @classmethod
    def tearDownClass(cls):
        if cls.box.dcm:
            cls.box.dcm.close()
        cls.box.close()
