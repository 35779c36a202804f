#!/usr/bin/python3
"""The motion sensors in the test box, two uinput devices of the sensor
peer: nothing before the end-of-line test starts; TEST_START writing the
five attributes and opening each device once; accelerometer samples alone
posting nothing, then one EVENT_PROC_GYRO with the latest of each; a read
beginning with another event; a second TEST_START; a removed device; a
missing gyroscope."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gnss_support import SRC, Probe, start_kxb, wait_true  # noqa: E402

PEER = SRC + "/tests/peers/motion_peer.py"
CONTROL = "/tmp/motion_peer.ctl"
SPI = "/sys/bus/spi/devices/spi2.0/input/"
ATTRS = ["input0/accel/polling_rate", "input1/gyro/polling_rate", "input1/gyro/scale",
         "input0/accel/enable", "input1/gyro/enable"]

TASK = """<task>
  <module type="probe" name="probe" loop="main" required="1" active="1"/>
  <module type="gyro" name="gyro" loop="main" required="1" active="1">
    <polling_rate>10</polling_rate>
  </module>
</task>
"""


def attrs():
    out = []
    for a in ATTRS:
        with open(SPI + a) as f:
            out.append(f.read().strip())
    return out


class Sensors(unittest.TestCase):
    def start(self, *peer_args):
        for a in ATTRS:
            with open(SPI + a, "w") as f:
                f.write("0\n")
        if os.path.exists(CONTROL):
            os.unlink(CONTROL)
        self.peer = subprocess.Popen(["/usr/bin/python3", PEER, "--control", CONTROL] +
                                     list(peer_args), stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.peer.stdout.readline().strip(), "ready")
        self.k = start_kxb(task=TASK)
        self.probe = Probe()
        self.assertTrue(self.probe.ready())

    def tearDown(self):
        self.send("quit", wait=False)
        self.peer.wait()
        self.peer.stdout.close()
        self.k.kill()

    def send(self, line, wait=True):
        with open(CONTROL, "w") as f:
            f.write(line + "\n")
        if wait:
            self.assertEqual(self.peer.stdout.readline().strip(), "done " + line)
            # what the device had is read on loop main, where the probe is
            self.assertEqual(self.probe.command("block 50"), 0)
            self.assertEqual(self.probe.command("block 1"), 0)

    def gyro(self):
        return [[r[f] for f in ("acc_x", "acc_y", "acc_z", "gyr_x", "gyr_y", "gyr_z")]
                for r in self.probe.records("EVENT_PROC_GYRO")]

    def opened(self, n):
        return sum(1 for l in self.k.lines()
                   if "proc[gyro]: Open file /dev/input/event%d succeed" % n in l)

    def test_samples(self):
        self.start()
        self.assertTrue(self.k.wait_line("proc[gyro]: polling_rate : 10"))
        self.send("acc 1 2 3")
        self.send("gyr 4 5 6")
        self.assertEqual(self.gyro(), [])
        self.assertEqual(attrs(), ["0"] * 5)
        # the test starts
        self.assertEqual(self.probe.post("EVENT_PROC_EOL", item=3, start=1), 0)
        self.assertEqual(attrs(), ["10", "10", "2000", "1", "1"])
        self.assertEqual((self.opened(0), self.opened(1)), (1, 1))
        self.send("acc 10 11 12")
        self.send("acc -20 21 -22")
        self.assertEqual(self.gyro(), [])
        self.send("gyr 30 -31 32")
        self.assertTrue(wait_true(lambda: self.gyro()), self.k.stderr()[-2000:])
        self.assertEqual(self.gyro(), [[-20, 21, -22, 30, -31, 32]])
        # both start again
        self.send("gyr 1 1 1")
        self.assertEqual(len(self.gyro()), 1)
        # a read that begins with another event leaves that buffer invalid
        self.send("acc-scan 5 5 5")
        self.send("gyr 2 2 2")
        self.assertEqual(len(self.gyro()), 1)
        self.send("acc 7 8 9")
        self.assertTrue(wait_true(lambda: len(self.gyro()) == 2))
        self.assertEqual(self.gyro()[1], [7, 8, 9, 2, 2, 2])
        # a second start opens nothing
        self.assertEqual(self.probe.post("EVENT_PROC_EOL", item=3, start=1), 0)
        self.assertEqual((self.opened(0), self.opened(1)), (1, 1))
        # a removed device is no longer watched
        self.send("remove gyr")
        self.assertTrue(self.k.wait_line("no longer watched"))
        self.send("acc 1 2 3")
        self.assertEqual(sum(1 for l in self.k.lines() if "no longer watched" in l), 1)
        self.assertIsNone(self.k.p.poll())

    def test_missing_gyroscope(self):
        self.start("--no-gyro")
        self.assertEqual(self.probe.post("EVENT_PROC_EOL", item=3, start=1), 0)
        self.assertTrue(self.k.wait_line("proc[gyro]: Open file /dev/input/event1 failed!"))
        self.assertEqual(self.opened(0), 1)
        self.send("acc 1 2 3")
        self.assertEqual(self.gyro(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
