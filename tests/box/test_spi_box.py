#!/usr/bin/python3
"""The vehicle signal road in the test box: kxb_test with the SPI link, the
capture and the plausibility procs reads MCU2's frames from the CUSE SPI
devices (tools/testbox/spi_cuse) that the simulated MCU2 (tests/peers/
mcu2_spi.py) drives. evprobe posts DEV_CTRL and POWERMODE; sigprobe records
the signal road's events."""
import os
import random
import re
import sys
import time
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


class Device(Road):
    def test_settings_access_modes_and_close_on_exec(self):
        self.start(power=False)
        opens = self.link.reports("open")
        self.assertEqual([o.split()[1] for o in opens], ["spidev0.0", "spidev1.0"])
        self.assertEqual(int(opens[0].split()[3], 16) & 3, os.O_WRONLY)
        self.assertEqual(int(opens[1].split()[3], 16) & 3, os.O_RDONLY)
        for dev in ("spidev0.0", "spidev1.0"):
            set_ = {l.split()[3]: (int(l.split()[4]), int(l.split()[5]))
                    for l in self.link.reports("ioctl") if l.split()[1] == dev}
            self.assertEqual(set_["WR_MODE"], (1, 0))
            self.assertEqual(set_["WR_BITS"], (32, 0))
            self.assertEqual(set_["WR_SPEED"], (10000000, 0))
        found = {}
        for fd in os.listdir("/proc/%d/fd" % self.k.pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (self.k.pid, fd))
            except OSError:
                continue
            if target.startswith("/dev/spidev"):
                with open("/proc/%d/fdinfo/%s" % (self.k.pid, fd)) as f:
                    flags = int(re.search(r"flags:\s+([0-7]+)", f.read()).group(1), 8)
                found[target] = flags
        self.assertEqual(sorted(found), ["/dev/spidev0.0", "/dev/spidev1.0"])
        self.assertEqual(found["/dev/spidev0.0"] & 3, os.O_WRONLY)
        self.assertEqual(found["/dev/spidev1.0"] & 3, os.O_RDONLY)
        for flags in found.values():
            self.assertTrue(flags & os.O_CLOEXEC)

    def test_read_failure_reopens_with_the_settings(self):
        self.start()
        self.link.cmd("readfail")
        self.assertTrue(self.k.wait_line("spi read fail=Input/output error"))
        self.assertTrue(self.link.wait(lambda ls: sum(l.startswith("open spidev1.0") for l in ls) == 2))
        self.assertTrue(self.link.wait(
            lambda ls: sum(l.startswith("ioctl spidev1.0") and " WR_SPEED 10000000 0" in l
                           for l in ls) == 2))
        self.link.batch([spi.data_frame(5, [rec(1)])])
        self.assertTrue(self.link.wait(lambda ls: any(l.startswith("write") for l in ls)))
        self.assertEqual(self.link.writes(), [spi.ack(5)])

    def test_short_answer_is_logged(self):
        self.start()
        self.link.cmd("writeshort 100")
        self.link.sync()
        self.link.batch([spi.data_frame(5, [rec(1)])])
        self.assertTrue(self.k.wait_line("send_ack_frame failed"))
        self.link.cmd("writefail")
        self.link.sync()
        self.link.batch([spi.data_frame(6, [rec(1)])])
        self.assertTrue(wait_for(lambda: self.log_count("send_ack_frame failed") == 2))

    def test_dev_can_off_stops_the_reads_on_restarts_them(self):
        self.start()
        self.assertTrue(self.link.wait(lambda ls: len(self.reads()) > 3))
        command("probe", "post %s %d 0" % (DEV_CTRL, DEV_CAN))
        self.assertTrue(self.k.wait_line("spi rx stop"))
        time.sleep(0.2)
        n = len(self.reads())
        time.sleep(0.5)
        self.assertEqual(n, len(self.reads()))
        command("probe", "post %s %d 1" % (DEV_CTRL, DEV_CAN))
        self.assertTrue(self.link.wait(lambda ls: len(self.reads()) > n + 3))

    def test_refused_ioctl_fails_prepare_and_nothing_is_read(self):
        self.link.cmd("ioctlfail WR_BITS")
        self.link.sync()
        self.start(dev_can=False, power=False)
        self.assertTrue(self.k.wait_line("can't set bits per word"))
        self.assertTrue(self.k.wait_line("proc[spi]: spi init failed!"))
        command("probe", "post %s %d 1" % (DEV_CTRL, DEV_CAN))
        time.sleep(1)
        self.assertEqual(self.reads(), [])
        self.assertIsNone(self.k.p.poll())


class Frames(Road):
    def setUp(self):
        super().setUp()
        self.start()

    def run_batch(self, frames):
        """Queues one batch and waits until the box has answered it (or,
        without an answer, has read again)."""
        n_w, n_r = len(self.link.reports("write")), len(self.reads())
        self.link.batch(frames)
        want, recs = spi.expect_batch(frames)
        if want is not None:
            self.assertTrue(self.link.wait(lambda ls: len(self.link.reports("write")) > n_w))
        else:
            self.assertTrue(self.link.wait(lambda ls: len(self.reads()) > n_r + 2))
        return want, recs

    def test_frame_table(self):
        def fr(code, recs, **kw):
            return spi.data_frame(code, recs, **kw)
        rows = [
            ("one record", [fr(1, [rec(0x101)])]),
            ("five records", [fr(2, [rec(0x201 + i) for i in range(5)])]),
            ("32 frames, one answer", [fr(100 + i, [rec(0x300 + i)]) for i in range(32)]),
            ("len 20", [fr(3, [], length=20)]),
            ("len 120", [fr(4, [rec(0x401 + i) for i in range(5)], length=120)]),
            ("len 121", [fr(5, [rec(0x501)], length=121)]),
            ("bad checksum second", [fr(6, [rec(0x601)]), fr(7, [rec(0x602)], bad_crc=True)]),
            ("bad layer-2 type", [fr(8, [rec(0x701)]), fr(9, [rec(0x702)], typ=3)]),
            ("bad layer-3 type", [fr(8, [rec(0x801)]), fr(9, [rec(0x802)], l3type=2)]),
            ("bad record type", [fr(10, [rec(0x901), rec(0x902, typ=10), rec(0x903, typ=6),
                                         rec(0x904)])]),
            ("rsp not 0", [fr(11, [rec(0xa01)]), fr(12, [rec(0xa02)], rsp=3)]),
            ("channels 0, 5 to 15", [fr(13, [rec(0xb00 + c, chan=c) for c in (0, 5, 9, 15, 1)])]),
            ("milliseconds of 1000 and more", [fr(14, [rec(0xc01, sec=100, ms=1000),
                                                      rec(0xc02, sec=100, ms=4294967295)])]),
            ("rsv set", [fr(15, [rec(0xd01)], rsv=5)]),
        ]
        for what, frames in rows:
            with self.subTest(what):
                before = len(sig_lines("data"))
                want, recs = self.run_batch(frames)
                if want is not None:
                    self.assertEqual(self.link.writes()[-1], want)
                want_ids = [r[1] for r in recs if 1 <= r[0] <= 4]
                self.assertTrue(wait_for(lambda: len(sig_lines("data")) >= before + len(want_ids),
                                         timeout=10))
                got = sig_lines("data")[before:]
                self.assertEqual(data_ids(got), want_ids)
        # time stamps: milliseconds carry into the seconds
        ts = {int(l.split()[2], 16): (int(l.split()[4]), int(l.split()[5]))
              for l in sig_lines("data")}
        self.assertEqual(ts[0xc01], (101, 0))
        self.assertEqual(ts[0xc02], (100 + 4294967, 295000))
        self.assertEqual(ts[0x101], (100, 250000))
        # every data event: the chan, 8 bytes, type 0 and no source
        for l in sig_lines("data"):
            p = l.split()
            self.assertEqual(len(p[3]), 16)
            self.assertEqual(p[6:], ["0", "none"])

        # a short read does nothing; a frame and a tail is one frame
        n_w = len(self.link.reports("write"))
        self.link.cmd("raw " + spi.data_frame(16, [rec(0xe01)])[:100].hex())
        self.assertTrue(self.link.wait(lambda ls: any(" 4096 100" in l for l in self.reads())))
        self.link.cmd("raw " + (spi.data_frame(17, [rec(0xe02)]) + b"\x08" * 50).hex())
        self.assertTrue(self.link.wait(lambda ls: len(self.link.reports("write")) > n_w))
        self.assertEqual(self.link.writes()[n_w:], [spi.ack(17)])
        self.assertTrue(wait_for(lambda: 0xe02 in data_ids(sig_lines("data"))))
        self.assertNotIn(0xe01, data_ids(sig_lines("data")))

    def test_drain_after_a_negative_acknowledgement(self):
        bad = [spi.data_frame(1, [], typ=0)] + [spi.data_frame(2, [rec(0x100 + i)]) for i in range(31)]
        behind = [spi.data_frame(3, [rec(0x200 + i)]) for i in range(32 * 4)]
        last = [spi.data_frame(4, [rec(0x300 + i)]) for i in range(32)]
        n_w = len(self.link.reports("write"))
        self.link.batch(bad + behind + last[:32 * 2 - 32])
        self.assertTrue(self.link.wait(lambda ls: len(self.link.reports("write")) >= n_w + 2))
        self.assertEqual(self.link.writes()[n_w:n_w + 2], [spi.nack(17), spi.ack(4)])
        self.assertTrue(wait_for(lambda: len(sig_lines("data")) >= 32))
        ids = data_ids(sig_lines("data"))
        self.assertEqual(ids, [0x300 + i for i in range(32)])
        errors, _, _ = spi.check_stream(bad + behind + last, self.link.reports())
        self.assertEqual(errors, [])

    def test_checksum_failures_log_every_hundredth(self):
        frames = [spi.data_frame(1, [rec(1)], bad_crc=True) for _ in range(250)]
        for f in frames:
            self.link.frames([f])
        self.assertTrue(self.link.wait(lambda ls: len(self.link.reports("write")) >= 250, 120))
        self.assertEqual(self.log_count("spi frame crc is invalid"), 3)
        errors, _, _ = spi.check_stream(frames, self.link.reports())
        self.assertEqual(errors, [])

    def test_hostile_flood(self):
        rnd = random.Random(16)

        def hostile():
            k = rnd.randrange(6)
            if k == 0:
                return bytes(rnd.randrange(256) for _ in range(128))
            recs = [spi.record(rnd.randrange(16), rnd.getrandbits(32),
                               bytes(rnd.randrange(256) for _ in range(8)),
                               rnd.getrandbits(32), rnd.getrandbits(32),
                               rnd.choice((5, 10, 5, 10, rnd.randrange(16))))
                    for _ in range(rnd.randrange(6))]
            return spi.data_frame(rnd.getrandbits(12), recs,
                                  length=rnd.choice((None, None, None, rnd.randrange(256))),
                                  typ=rnd.choice((8, 8, 8, 8, rnd.randrange(16))),
                                  rsp=rnd.choice((0, 0, 0, 0, 0, 0, 0, rnd.getrandbits(12))),
                                  l3type=rnd.choice((0, 0, 0, 0, 0, rnd.randrange(256))),
                                  bad_crc=rnd.randrange(10) == 0)
        status = "/proc/%d/status" % self.k.pid

        def rss():
            with open(status) as f:
                return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        sent = []
        end = time.monotonic() + 30
        rss0 = None
        while time.monotonic() < end:
            frames = [hostile() for _ in range(64)]
            sent += frames
            self.link.frames(frames)   # waits while the device's queue is full
            if rss0 is None and len(sent) > 2000:
                rss0 = rss()
        # the queue empties at the box's pace; then well-formed frames
        tail = [spi.data_frame(9, [rec(0x7700 + i, chan=1)]) for i in range(5)]
        sent += tail
        self.link.batch(tail)
        self.assertTrue(wait_for(lambda: 0x7704 in data_ids(sig_lines("data")), timeout=120))
        self.assertIsNone(self.k.p.poll())
        errors, delivered, batches = spi.check_stream(sent, self.link.reports())
        self.assertEqual(errors[:5], [])
        self.assertGreater(batches, 50)
        want = [r[1] for r in delivered if 1 <= r[0] <= 4]
        self.assertTrue(wait_for(lambda: len(sig_lines("data")) >= len(want), timeout=30))
        self.assertEqual(data_ids(sig_lines("data")), want)
        self.assertLess(rss() - rss0, 4096)
        for bad in ("Execution time of event handlers", "is dead for"):
            self.assertEqual(self.log_count(bad), 0, bad)


class EndToEnd(Road):
    funcid = "vehicle"

    def test_drive_gives_law_signals_and_a_stopped_signal_turns_default(self):
        self.start()
        cap = spi.CaptureFile(CONF + "Lark_conf/vehicle-can-in.xml")
        (chan, ccvs), _ = cap.find("speed")
        (chan2, eec1), _ = cap.find("engine_speed")
        t0 = int(time.time())
        for i in range(20):
            speed, rpm = 40 + i, 800 + 10 * i
            recs = [spi.record(chan, ccvs, cap.encode(chan, ccvs, {"speed": speed}), t0, i * 100),
                    spi.record(chan2, eec1, cap.encode(chan2, eec1, {"engine_speed": rpm}),
                               t0, i * 100 + 5)]
            self.link.batch([spi.data_frame(i, recs)])
            time.sleep(0.1)
        self.assertTrue(wait_for(lambda: any(l.startswith("law speed 0 59.0") for l in sig_lines("law"))))
        self.assertTrue(any(l.startswith("law engine_speed 0 990.0") for l in sig_lines("law")))
        self.assertTrue(any(l.startswith("signal speed %d 59.0" % (59 * 256)) for l in sig_lines("signal")))
        # a speed beyond the rule's range: the last valid value
        recs = [spi.record(chan, ccvs, cap.encode(chan, ccvs, {"speed": 251}), t0 + 3, 0)]
        self.link.batch([spi.data_frame(30, recs)])
        self.assertTrue(wait_for(lambda: any(l.startswith("law speed 1 59.0") for l in sig_lines("law"))))
        # stopped: the default after ten check periods
        self.assertTrue(wait_for(lambda: any(l.startswith("law speed 2 0.0") for l in sig_lines("law")),
                                 timeout=10))


class Capture(Road):
    funcid = "missing"

    def test_no_capture_file_fails_prepare_harmlessly(self):
        self.start(power=False)
        self.assertTrue(self.k.wait_line("proc[capture]: can filter create fail"))
        command("probe", "post %s 1" % POWERMODE)
        self.link.batch([spi.data_frame(1, [rec(1)])])
        self.assertTrue(self.link.wait(lambda ls: any(l.startswith("write") for l in ls)))
        time.sleep(0.3)
        self.assertEqual(sig_lines("appstatus"), [])
        self.assertEqual(sig_lines("data"), [])
        self.assertIsNone(self.k.p.poll())


if __name__ == "__main__":
    unittest.main()
