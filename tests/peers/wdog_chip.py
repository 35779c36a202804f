#!/usr/bin/python3
"""The board's watchdog chip, in the test box: it feeds the guest's
/dev/watchdog (softdog, loaded with soft_noboot=1, so that an expiry is a
kernel log line and not a reset) at each change of the watchdog line's
value file, as the chip does at each edge of its input.

    wdog_chip.py [--gpio 101] [--timeout 2] [--journal FILE]

It journals "fed N" every tenth feed; SIGTERM stops it with the magic
close, so that softdog stops too.
"""
import argparse
import fcntl
import os
import signal
import struct
import sys
import time

WDIOC_SETTIMEOUT = 0xC0045706   # _IOWR('W', 6, int)
WDIOC_KEEPALIVE = 0x80045705    # _IOR('W', 5, int)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--gpio", type=int, default=101)
    p.add_argument("--timeout", type=int, default=2)
    p.add_argument("--journal")
    a = p.parse_args()
    journal = open(a.journal, "a", buffering=1) if a.journal else None
    value = "/sys/class/gpio/gpio%d/value" % a.gpio
    fd = os.open("/dev/watchdog", os.O_WRONLY)
    fcntl.ioctl(fd, WDIOC_SETTIMEOUT, struct.pack("i", a.timeout))
    running = [True]
    signal.signal(signal.SIGTERM, lambda *_: running.__setitem__(0, False))
    if journal:
        journal.write("started %d\n" % a.timeout)
    last, fed = None, 0
    while running[0]:
        try:
            with open(value) as f:
                v = f.read().strip()
        except OSError:
            v = None   # not a file: the line cannot change
        if v and last is not None and v != last:
            fcntl.ioctl(fd, WDIOC_KEEPALIVE, struct.pack("i", 0))
            fed += 1
            if journal and fed % 10 == 0:
                journal.write("fed %d\n" % fed)
        if v:
            last = v
        time.sleep(0.02)
    os.write(fd, b"V")
    os.close(fd)
    if journal:
        journal.write("stopped\n")


if __name__ == "__main__":
    sys.exit(main())
