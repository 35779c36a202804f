#!/usr/bin/python3
"""The SPI link's devices, the capture proc and the signal road end to end in the
test box, with the simulated MCU2 on the CUSE SPI devices."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from spi_box_support import (CONF, DEV_CAN, DEV_CTRL, POWERMODE, PROBE, Road, rec,  # noqa: E402
                             sig_lines, spi, wait_for)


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
        PROBE.post(DEV_CTRL, type=DEV_CAN, on=0)
        self.assertTrue(self.k.wait_line("spi rx stop"))
        time.sleep(1)
        n = len(self.reads())
        time.sleep(0.5)
        self.assertEqual(n, len(self.reads()))
        PROBE.post(DEV_CTRL, type=DEV_CAN, on=1)
        self.assertTrue(self.link.wait(lambda ls: len(self.reads()) > n + 3))

    def test_refused_ioctl_fails_prepare_and_nothing_is_read(self):
        self.link.cmd("ioctlfail WR_BITS")
        self.link.sync()
        self.start(dev_can=False, power=False)
        self.assertTrue(self.k.wait_line("can't set bits per word"))
        self.assertTrue(self.k.wait_line("proc[spi]: spi init failed!"))
        PROBE.post(DEV_CTRL, type=DEV_CAN, on=1)
        time.sleep(1)
        self.assertEqual(self.reads(), [])
        self.assertIsNone(self.k.p.poll())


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
        self.assertTrue(wait_for(lambda: any(l.startswith("law engine_speed 0 990.0")
                                             for l in sig_lines("law"))))
        self.assertTrue(any(l.startswith("signal speed %d 59.0" % (59 * 256)) for l in sig_lines("signal")))
        # a speed beyond the rule's range: the last valid value (stamped well
        # after the others, so that it is never taken for a delayed one)
        recs = [spi.record(chan, ccvs, cap.encode(chan, ccvs, {"speed": 251}), t0 + 3600, 0)]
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
        PROBE.post(POWERMODE, on=1)
        self.link.batch([spi.data_frame(1, [rec(1)])])
        self.assertTrue(self.link.wait(lambda ls: any(l.startswith("write") for l in ls)))
        time.sleep(0.3)
        self.assertEqual(sig_lines("appstatus"), [])
        self.assertEqual(sig_lines("data"), [])
        self.assertIsNone(self.k.p.poll())


if __name__ == "__main__":
    unittest.main()
