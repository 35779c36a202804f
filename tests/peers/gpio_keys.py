#!/usr/bin/python3
"""The box's "gpio-keys" switch device, made through uinput (python3-evdev).

Switch codes as the board maps its lines: 0 ignition, 1 MCU2's handshake
line, 2 radio wake-up, 3 N-park, 4 ring, 5 ESR1 (EV_SW). The device also has
one key (EV_KEY KEY_POWER), so that tests can send other event types.

In a test:
    keys = GpioKeys({0: 1})      # created with ignition on, the others off
    keys.switch(0, 0)            # a change (EV_SW then EV_SYN)
    keys.key(116, 1); keys.syn() # other event types
    keys.remove()                # the device goes away

As a program (scripts/run, or a test that wants it in another process):
    gpio_keys.py [--set CODE=VAL ...] [--ready FILE] [--fifo FILE]
creates the device with those states, then touches FILE, and reads commands
from the FIFO (or standard input) one a line: "sw CODE VAL", "key CODE VAL",
"syn", "remove" (removes the device and ends).
"""
import argparse
import os
import sys

from evdev import UInput, ecodes

NAME = "gpio-keys"
SWITCHES = list(range(6))


class GpioKeys:
    def __init__(self, states=None, codes=SWITCHES):
        self.ui = UInput({ecodes.EV_SW: list(codes), ecodes.EV_KEY: [ecodes.KEY_POWER]},
                         name=NAME)
        # the kernel keeps each switch's state: set before anyone opens it
        for code, val in (states or {}).items():
            self.ui.write(ecodes.EV_SW, code, val)
        self.ui.syn()

    def switch(self, code, val):
        self.ui.write(ecodes.EV_SW, code, val)
        self.ui.syn()

    def key(self, code, val):
        self.ui.write(ecodes.EV_KEY, code, val)

    def syn(self):
        self.ui.syn()

    def remove(self):
        if self.ui is not None:
            self.ui.close()
            self.ui = None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--set", action="append", default=[], metavar="CODE=VAL")
    ap.add_argument("--ready")
    ap.add_argument("--fifo")
    a = ap.parse_args()
    states = {}
    for s in a.set:
        code, val = s.split("=")
        states[int(code)] = int(val)
    keys = GpioKeys(states)
    if a.fifo and not os.path.exists(a.fifo):
        os.mkfifo(a.fifo)
    if a.ready:
        open(a.ready, "w").close()
    # held open for writing too, so that a writer going away is no end
    src = os.fdopen(os.open(a.fifo, os.O_RDWR), "r") if a.fifo else sys.stdin
    for line in src:
        w = line.split()
        if not w:
            continue
        if w[0] == "sw" and len(w) == 3:
            keys.switch(int(w[1]), int(w[2]))
        elif w[0] == "key" and len(w) == 3:
            keys.key(int(w[1]), int(w[2]))
        elif w[0] == "syn":
            keys.syn()
        elif w[0] == "remove":
            break
    keys.remove()


if __name__ == "__main__":
    main()
