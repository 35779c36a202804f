#!/usr/bin/python3
"""The GNSS manager in the test box against the simulated receiver: the
start (power line, the rate and the port's speed at 9600 bit/s, the port
reopened at 115200 raw 8N1), locating and located, data along the route, 5 s
of silence and the power cycle, hostile bytes, the switch-off saving the
position, repeated commands, a peer hanging up, and the creation failures."""
import os
import sys
import termios
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import CONF, sys_key  # noqa: E402
from gnss_support import (DEV_LOCATION, GPIO, PORT, TASK, UTC, Peer, Probe, gpio,  # noqa: E402
                          start_kxb, wait_true)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import gpio_lines  # noqa: E402

SETUP_OK = "gpsmanager: set gps frequncy and baudrate ok."


class Receiver(unittest.TestCase):
    def setUp(self):
        # the power line as the box starts it (an earlier run may have left
        # it switched on)
        gpio_lines.reset(GPIO)
        self.peer = Peer("--fix-after", "2")
        self.k = start_kxb()
        self.probe = Probe()
        self.assertTrue(self.probe.ready(), self.k.stderr()[-3000:])
        # a sound antenna supply, as MCU2 would report it
        self.assertEqual(self.probe.antenna_sound(), 0)

    def tearDown(self):
        self.k.kill()
        self.peer.stop()

    def switch(self, on):
        self.assertEqual(self.probe.switch(DEV_LOCATION, on), 0)

    def statuses(self):
        return self.probe.statuses()

    def start_receiver(self):
        self.switch(1)
        self.assertTrue(self.probe.wait_dev_st(2, 1))
        self.assertTrue(wait_true(lambda: self.peer.count("ubx CFG-PRT 20 9600 ok") >= 1),
                        self.peer.journal())
        self.assertTrue(self.k.wait_line(SETUP_OK, 30))

    def test_start_locate_and_release(self):
        # Created: INIT. (The application state may take the location device
        # at once, so the receiver may already be on.)
        self.assertEqual(self.statuses()[:1], [(0, 0)])
        self.start_receiver()
        # the power line an output, active low, at its active level: low on
        # the wire
        self.assertEqual(gpio("direction"), "out")
        self.assertEqual((gpio("value"), gpio("active_low")), ("1", "1"))
        self.assertEqual(gpio_lines.level(GPIO), 0)
        j = self.peer.journal()
        self.assertIn("power on", j)
        # the rate set and its poll in one write, then the port's speed, all
        # at 9600 bit/s
        ubx = [l for l in j if l.startswith("ubx ")]
        self.assertEqual(ubx[:3], ["ubx CFG-RATE 6 9600 ok", "ubx CFG-RATE 0 9600 ok",
                                   "ubx CFG-PRT 20 9600 ok"])
        self.assertIn("rate 100", j)
        self.assertIn("speed 115200", j)
        # never as our controlling terminal: its hang-up would end the test
        fd = os.open(PORT, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            attr = termios.tcgetattr(fd)
        finally:
            os.close(fd)
        self.assertEqual(attr[4], termios.B115200)
        self.assertEqual(attr[5], termios.B115200)
        self.assertEqual(attr[2] & (termios.CSIZE | termios.PARENB | termios.CSTOPB), termios.CS8)
        self.assertEqual(attr[3] & (termios.ICANON | termios.ECHO | termios.ISIG), 0)
        # locating, then located once the peer has its fix
        self.assertTrue(wait_true(lambda: (2, 0) in self.statuses()), self.statuses())
        self.assertIn((1, 0), self.statuses())
        self.assertLess(self.statuses().index((1, 0)), self.statuses().index((2, 0)))
        self.assertTrue(wait_true(lambda: len(self.probe.fixes()) >= 3))
        data = self.probe.fixes()
        for f in data:
            # the time synchronisation, before us on loop main, made it local
            self.assertTrue(UTC + 28800 <= f["gps_time"] <= UTC + 28800 + 120, f)
            self.assertAlmostEqual(f["lat"], 31.846388, places=3)
            self.assertTrue(117.19866 <= f["lon"] < 117.21, f)   # eastwards at 36 km/h
            self.assertAlmostEqual(f["speed"], 36.0, places=1)
            self.assertAlmostEqual(f["course"], 90.0, places=1)
            self.assertAlmostEqual(f["altitude"], 38.5, places=1)
            self.assertEqual((f["use_sat_num"], f["view_sat_num"]), (8, 8))
        lons = [f["lon"] for f in data]
        self.assertEqual(lons, sorted(lons))

        # A repeated command is answered too.
        self.switch(1)
        self.assertTrue(self.probe.wait_dev_st(2, 1, times=2))
        # Off: the position saved.
        last = data[-1]["lon"]
        self.switch(0)
        self.assertTrue(self.probe.wait_dev_st(2, 0))
        self.assertTrue(wait_true(lambda: abs(float(sys_key("gpsmanager.last_lon")) - last) < 0.01))
        self.assertAlmostEqual(float(sys_key("gpsmanager.last_lat")), 31.846388, places=3)
        # (the line itself is not watched here: the power manager, whose
        # holder "appsys" still wants the receiver, switches it on again at
        # once; the silence test sees the line go off and on)
        self.switch(0)
        self.assertTrue(self.probe.wait_dev_st(2, 0, times=2))

    def test_silence_cycles_the_power(self):
        self.start_receiver()
        self.assertTrue(wait_true(lambda: (2, 0) in self.statuses()))
        self.peer.control("silence")
        self.assertTrue(wait_true(lambda: (3, 0) in self.statuses(), 30), self.statuses())
        self.assertTrue(wait_true(lambda: self.peer.count("power off") >= 1))
        self.peer.control("normal")
        # 5 s off, then a new start and set-up
        self.assertTrue(wait_true(lambda: self.peer.count("power on") >= 2, 30),
                        self.peer.journal())
        self.assertTrue(wait_true(lambda: self.peer.count("ubx CFG-PRT 20 9600 ok") >= 2, 30))
        self.assertTrue(wait_true(lambda: self.statuses().count((2, 0)) >= 2, 30), self.statuses())

    def test_hostile_bytes_keep_the_fix(self):
        self.start_receiver()
        self.assertTrue(wait_true(lambda: (2, 0) in self.statuses()))
        self.peer.control("hostile")
        n = self.probe.mark()
        self.assertTrue(wait_true(lambda: len(self.probe.records("EVENT_APP_GPS_DATA", since=n))
                                  >= 3),
                        (self.k.p.poll(), self.k.stderr()[-3000:], self.peer.journal()[-10:]))
        self.assertIsNone(self.k.p.poll())
        bad = [f for f in self.probe.records("EVENT_APP_GPS_DATA", since=n) if f["st"] == 1 and
               abs(f["lat"] - 31.846388) > 0.01]
        self.assertEqual(bad, [])
        self.assertEqual(self.statuses().count((2, 0)), 1)

    def test_peer_hanging_up(self):
        self.start_receiver()
        self.assertTrue(wait_true(lambda: (2, 0) in self.statuses()))
        self.peer.control("hangup")
        self.assertTrue(self.k.wait_line("no longer watched", 30), self.k.stderr()[-2000:])
        self.assertEqual(self.probe.command("block 1"), 0)   # loop main still turns
        self.assertEqual(sum(1 for l in self.k.lines() if "no longer watched" in l), 1)
        self.assertIsNone(self.k.p.poll())


def without(keys):
    """The sample system files without the given dotted keys or arrays."""
    for name in ("sys_config.xml", "sys_config_bak.xml", "sys_config_orig.xml"):
        tree = ET.parse(CONF + name)
        for key in keys:
            parts = key.split(".")
            node = tree.getroot()
            for a in parts[:-1]:
                node = [e for e in node if e.get("name") == a][0]
            for e in [e for e in node if e.get("name") == parts[-1]]:
                node.remove(e)
        tree.write(CONF + name)


class Creation(unittest.TestCase):
    def run_kxb(self, keys, with_peer):
        peer = Peer() if with_peer else None
        from entry_support import KXB_TEST, Kxb, reset_conf
        reset_conf(task=TASK)
        Probe().write_init()
        without(keys)
        k = Kxb(("-r", "-v"), prog=KXB_TEST)
        probe = Probe()
        try:
            self.assertTrue(probe.ready())
            self.assertEqual(probe.command("block 1"), 0)
            # a request for the location device, posted on loop "main" where
            # the manager would answer inside the post: done, and no answer
            self.assertEqual(probe.switch(DEV_LOCATION, 1), 0)
            self.assertEqual([r for r in probe.records("EVENT_APP_DEV_ST")
                              if r["type"] == DEV_LOCATION], [])
            return k.lines(), probe.statuses()
        finally:
            k.kill()
            if peer:
                peer.stop()

    def test_failures_create_no_module(self):
        cases = [
            (["gpsmanager"], True, "gpsmanager: Get config failed !!!", [(0, 0)]),
            (["gpsmanager.ctrlport"], True, "gpsmanager: Get ctrlport failed.", [(0, 0)]),
            ([], False, "gpsmanager: open uart dev failed.", [(0, 0), (3, 0)]),
        ]
        for keys, with_peer, line, statuses in cases:
            with self.subTest(line=line):
                lines, got = self.run_kxb(keys, with_peer)
                self.assertTrue(any(line in l for l in lines), lines[-20:])
                self.assertEqual(got, statuses)
                # no port watched (nobody answers for the location device: above)
                self.assertFalse(any("mainloop_register_fd" in l for l in lines))


if __name__ == "__main__":
    unittest.main(verbosity=2)
