#!/usr/bin/python3
"""The time synchronisation in the test box: an unset guest clock set from
the receiver's fix (the clock showing local wall time, UTC+8, and the RTC
written), the step announced, a platform time recorded and not applied, and
an RTC that cannot be written (a peer holding /dev/rtc0, which takes one
holder): the step still announced, the RTC written at the next resume."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gnss_support import DEV_LOCATION, UTC, Peer, Probe, start_kxb, wait_true  # noqa: E402

UNSET = 1000000000          # below 1441036800: not set yet
LOCAL = UTC + 28800         # the fix at 03:00:00 UTC shows 11:00:00


def date():
    return subprocess.run(["date", "+%Y%m%d%H%M"], capture_output=True, text=True,
                          env={"TZ": "UTC", "PATH": "/usr/bin:/bin"}).stdout.strip()


def hwclock_read():
    r = subprocess.run(["hwclock", "-r"], capture_output=True, text=True)
    return r.returncode, r.stdout.strip()


class Clock(unittest.TestCase):
    def setUp(self):
        self.holder = None
        self.assertEqual(subprocess.run(["date", "-s", "@%d" % UNSET],
                                        capture_output=True).returncode, 0)

    def tearDown(self):
        self.k.kill()
        self.peer.stop()
        self.release_rtc()

    def release_rtc(self):
        if self.holder:
            self.holder.kill()
            self.holder.wait()
            self.holder.stdout.close()
            self.holder = None

    def start(self):
        self.peer = Peer("--fix-after", "1")
        self.k = start_kxb()
        self.probe = Probe()
        self.assertTrue(self.probe.ready())
        self.assertEqual(self.probe.antenna_sound(), 0)
        self.assertEqual(self.probe.switch(DEV_LOCATION, 1), 0)
        self.assertTrue(wait_true(lambda: self.syncs(), 60), self.k.stderr()[-2000:])
        raw, diff = self.syncs()[0]
        self.assertTrue(UNSET <= raw < UNSET + 120, raw)
        self.assertTrue(LOCAL <= raw + diff < LOCAL + 60, raw + diff)

    def syncs(self):
        return [(r["raw_time"], r["diff"]) for r in self.probe.records("EVENT_APP_TIME_SYNC")]

    def count(self, needle):
        return sum(1 for l in self.k.lines() if needle in l)

    def test_unset_clock_set_from_the_fix(self):
        self.start()
        self.assertTrue(date().startswith("2026041911"), date())
        rc, out = hwclock_read()
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.startswith("2026-04-19 11:0"), out)
        self.assertTrue(self.k.wait_line("module[timesync]: GPS sync time success"))
        # data after it carries the local time
        self.assertTrue(wait_true(lambda: any(f["gps_time"] >= LOCAL for f in self.probe.fixes())))
        # A platform time now is recorded, not applied.
        self.assertEqual(self.probe.post("EVENT_PROC_TIME_SYNC", time=LOCAL + 3600), 0)
        self.assertTrue(self.probe.wait_record("EVENT_EXPORT_CACHES_PROC", timeout=30))
        self.assertTrue(date().startswith("2026041911"), date())
        self.assertEqual(len(self.syncs()), 1)
        self.assertTrue(self.k.wait_line("module[timesync]: p->syn_time = "))
        # ... and the RTC written at power mode off.
        n = self.count("hwclock -w normal termination, exit rt = 0")
        self.assertEqual(self.probe.post("EVENT_APP_POWERMODE", on=0), 0)
        self.assertTrue(wait_true(lambda: self.count("hwclock -w normal termination, exit rt = 0")
                                  > n))

    def test_rtc_that_cannot_be_written(self):
        # /dev/rtc0 takes one holder: hwclock fails for real while it is held
        self.holder = subprocess.Popen(
            ["/usr/bin/python3", "-c",
             "import os,sys,time; fd=os.open('/dev/rtc0', os.O_RDONLY); "
             "print('held', flush=True); time.sleep(600)"], stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.holder.stdout.readline().strip(), "held")
        self.start()
        self.assertTrue(self.k.wait_line("set rtc clock failed!!"))
        self.assertTrue(self.k.wait_line("rtc sync by gps failed!!"))
        self.assertTrue(date().startswith("2026041911"), date())
        # The RTC kept its old time; once free it is written at the resume.
        self.release_rtc()
        self.assertEqual(self.probe.post("EVENT_APP_RESUME"), 0)
        self.assertTrue(wait_true(lambda: self.count("hwclock -w normal termination, exit rt = 0")
                                  >= 1), self.k.stderr()[-2000:])
        rc, out = hwclock_read()
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.startswith("2026-04-19 11:0"), out)
        # nothing more is announced
        self.assertEqual(len(self.syncs()), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
