#!/usr/bin/python3
"""A looping drive from the simulated MCU2 for scripts/run: the SPI devices
(spi_cuse) and, every 100 ms, one SPI frame with the vehicle's messages of a
capture file, their signals following a drive that speeds up to 90 km/h and
slows down again, over and over.

    mcu2_drive.py SPI_CUSE CAPTURE_FILE [--control FIFO]

The control FIFO takes "stop" (the vehicle brakes at 20 km/h a second and
stands, parking brake on) and "go" (it drives off from standstill again).
"""
import math
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mcu2_spi as spi  # noqa: E402
from control_fifo import control  # noqa: E402

if not os.path.exists("/run/testbox"):
    sys.exit("not in the test box: refusing to run")


def values(t):
    phase = (t % 120.0) / 120.0
    speed = 90.0 * math.sin(math.pi * phase)
    return {"speed": round(speed, 2), "parking_brake": 0 if speed > 1 else 1,
            "engine_speed": round(700 + speed * 15), "coolant_temperature": 85,
            "gear": min(12, int(speed / 8) + 1)}


class Stops:
    """The control's stop and go: while stopped the speed falls to 0 and
    stays there; a go starts the drive again from standstill."""

    BRAKE = 20.0  # km/h per second

    def __init__(self):
        self.lock = threading.Lock()
        self.stopped_at = None   # (monotonic time, speed then)
        self.start = time.monotonic()

    def command(self, word):
        with self.lock:
            now = time.monotonic()
            if word == "stop" and self.stopped_at is None:
                self.stopped_at = (now, values(now - self.start)["speed"])
            elif word == "go" and self.stopped_at is not None:
                self.stopped_at = None
                self.start = now

    def values(self):
        with self.lock:
            now = time.monotonic()
            if self.stopped_at is None:
                return values(now - self.start)
            t, v0 = self.stopped_at
            v = values(0.0)
            speed = max(0.0, v0 - self.BRAKE * (now - t))
            v.update(speed=round(speed, 2), parking_brake=0 if speed > 1 else 1,
                     engine_speed=round(700 + speed * 15), gear=min(12, int(speed / 8) + 1))
            return v


def main():
    link = spi.Link(sys.argv[1], keep=False)
    # MCU2 sends back the end-of-line test's loopback block
    link.cmd("echo on")
    cap = spi.CaptureFile(sys.argv[2])
    stops = Stops()
    if len(sys.argv) > 4 and sys.argv[3] == "--control":
        control(sys.argv[4], stops.command)
    code = 0
    while True:
        now = time.time()
        v = stops.values()
        recs = []
        for (chan, mid), sigs in cap.messages.items():
            names = {s["name"] for s in sigs}
            if names:
                data = cap.encode(chan, mid, {k: x for k, x in v.items() if k in names})
                recs.append(spi.record(chan, mid, data, int(now), int(now * 1000) % 1000))
        frames = [spi.data_frame(code + i, recs[k:k + 5]) for i, k in
                  enumerate(range(0, len(recs), 5))]
        code = (code + len(frames)) & 0xFFF
        link.batch(frames)
        time.sleep(0.1)


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError, ConnectionError):
        pass
