#!/usr/bin/python3
"""The box's motion sensors, in the test box: an accelerometer and a
gyroscope made through uinput (python3-evdev), each sending its samples as
EV_MSC codes 0, 1, 2 (x, y, z) and a SYN_REPORT, so that evdev hands out
whole packets. The box root's /dev/input/event0 and event1 become these two,
whatever numbers the kernel gave them (a device already there is moved
aside).

    motion_peer.py --control FIFO [--no-gyro]

Commands, one a line on the control FIFO:
    acc X Y Z / gyr X Y Z     one sample
    acc-scan X Y Z            a sample whose packet begins with another event
    remove gyr|acc            the device goes away
    quit
"""
import argparse
import os
import sys

from evdev import UInput, ecodes

CODES = [0, 1, 2, ecodes.MSC_SCAN]


def make(name, slot):
    ui = UInput({ecodes.EV_MSC: CODES}, name=name)
    real = ui.device.path
    mine = "/dev/input/kxb-%s" % name
    os.rename(real, mine)
    link = "/dev/input/event%d" % slot
    if os.path.lexists(link):
        os.rename(link, link + ".other")
    os.symlink(mine, link)
    return ui


def sample(ui, values, scan_first=False):
    if scan_first:
        ui.write(ecodes.EV_MSC, ecodes.MSC_SCAN, 1)
    for code, v in zip((0, 1, 2), values):
        ui.write(ecodes.EV_MSC, code, v)
    ui.syn()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--control", required=True)
    p.add_argument("--no-gyro", action="store_true")
    a = p.parse_args()
    if not os.path.exists(a.control):
        os.mkfifo(a.control)
    devs = {"acc": make("accel", 0)}
    if not a.no_gyro:
        devs["gyr"] = make("gyro", 1)
    elif os.path.lexists("/dev/input/event1"):
        os.rename("/dev/input/event1", "/dev/input/event1.other")
    # read-write: opening never waits for a writer, and a writer going away
    # is no end of file
    ctl = os.fdopen(os.open(a.control, os.O_RDWR), "r")
    print("ready", flush=True)
    while True:
        line = ctl.readline()
        w = line.split()
        if not w:
            continue
        if w[0] == "quit":
            break
        if w[0] == "remove" and w[1] in devs:
            devs.pop(w[1]).close()
        elif w[0] in ("acc", "gyr", "acc-scan") and w[0][:3] in devs:
            sample(devs[w[0][:3]], [int(x) for x in w[1:4]], w[0] == "acc-scan")
        print("done " + line.strip(), flush=True)
    for ui in devs.values():
        ui.close()


if __name__ == "__main__":
    sys.exit(main())
