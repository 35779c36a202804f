#!/usr/bin/python3
"""A looping drive from the simulated MCU2 for scripts/run: the SPI devices
(spi_cuse) and, every 100 ms, one SPI frame with the vehicle's messages of a
capture file, their signals following a drive that speeds up to 90 km/h and
slows down again, over and over.

    mcu2_drive.py SPI_CUSE CAPTURE_FILE
"""
import math
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mcu2_spi as spi  # noqa: E402

if not os.path.exists("/run/testbox"):
    sys.exit("not in the test box: refusing to run")


def values(t):
    phase = (t % 120.0) / 120.0
    speed = 90.0 * math.sin(math.pi * phase)
    return {"speed": round(speed, 2), "parking_brake": 0 if speed > 1 else 1,
            "engine_speed": round(700 + speed * 15), "coolant_temperature": 85,
            "gear": min(12, int(speed / 8) + 1)}


def main():
    link = spi.Link(sys.argv[1], keep=False)
    cap = spi.CaptureFile(sys.argv[2])
    code = 0
    start = time.monotonic()
    while True:
        now = time.time()
        v = values(time.monotonic() - start)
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
