#!/usr/bin/python3
"""CAN triggered sending end to end in the test box: the simulated MCU2 drives
"speed" through the SPI link and the capture proc, and the send proc puts the
sample send file's frames on can0, seen by the CAN peer."""
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from spi_box_support import CONF, PROBE, SIG, TASK, Road, spi, wait_for  # noqa: E402

CAN_STATUS = "EVENT_APP_CAN_STATUS"
NORMAL, BUSOFF = 1, 3
TASK_SEND = TASK.replace(
    '  <module type="probe" name="probe"',
    '  <module type="can-send" name="send" loop="can" required="1"><funcid>vyk</funcid></module>\n'
    '  <module type="probe" name="probe"')


class Peer:
    """tests/peers/can_peer.py on can0, receiving every frame."""

    def __init__(self):
        self.p = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "peers", "can_peer.py")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.p.stdout.readline().strip() == "ready"
        self.h = self.ask("raw_open if=can0").split("h=")[1]

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def frames(self, n, timeout=20):
        out = []
        deadline = time.monotonic() + timeout
        while len(out) < n and time.monotonic() < deadline:
            a = self.ask("raw_recv h=%s timeout=1" % self.h)
            if a.startswith("ok "):
                out.append(dict(kv.split("=", 1) for kv in a[3:].split()))
        return out

    def stop(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


class Send(Road):
    funcid = "vehicle"

    def setUp(self):
        super().setUp()
        from entry_support import reset_conf
        reset_conf(task=TASK_SEND % self.funcid)
        SIG.write_init()
        self.peer = Peer()

    def tearDown(self):
        super().tearDown()
        self.peer.stop()

    def speed(self, values, seq=0):
        cap = spi.CaptureFile(CONF + "Lark_conf/vehicle-can-in.xml")
        (chan, ccvs), _ = cap.find("speed")
        t0 = int(time.time())
        for i, v in enumerate(values):
            recs = [spi.record(chan, ccvs, cap.encode(chan, ccvs, {"speed": v}), t0, i * 100)]
            self.link.batch([spi.data_frame(seq + i, recs)])
            time.sleep(0.1)

    def test_speed_band_sends_two_frames_twice_and_busoff_holds_them(self):
        self.start()
        PROBE.post(CAN_STATUS, channel=1, ifindex=2, status=NORMAL)
        self.assertTrue(self.k.wait_line("proc[send]: open socket success, can channel [1]"))
        self.speed([20, 50, 60])
        got = self.peer.frames(4)
        self.assertEqual([(f["id"], f["ext"], f["data"].lower()) for f in got],
                         [("0x18ff104a", "1", "0102030405060708"), ("0x18ff114a", "1", "a1a2")] * 2)
        stamps = [float(f["ts"]) for f in got]
        self.assertEqual(stamps, sorted(stamps))
        # nothing more: the group is done and the speed stays in its band
        self.assertEqual(self.peer.frames(1, timeout=1.5), [])
        # bus off: the next start holds its first frame until the channel is back
        PROBE.post(CAN_STATUS, channel=1, ifindex=2, status=BUSOFF)
        self.assertTrue(self.k.wait_line("proc[send]: can status [3]!"))
        self.speed([10, 40], seq=10)
        self.assertTrue(wait_for(lambda: self.log_count("proc can send: group send start") >= 2))
        self.assertEqual(self.peer.frames(1, timeout=1.5), [])
        PROBE.post(CAN_STATUS, channel=1, ifindex=2, status=NORMAL)
        got = self.peer.frames(4)
        self.assertEqual([f["id"] for f in got], ["0x18ff104a", "0x18ff114a"] * 2)


if __name__ == "__main__":
    unittest.main()
