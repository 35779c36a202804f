#!/usr/bin/python3
"""A simulated MCU2 on the box's private CAN link (can1 in the test box),
written from the link's frame table.

Frames from the box:   id 1 (2 bytes: value, kind; kind 1 state command:
1 sleep, 2 wake-up, 3 shutdown, 4 enable sending; kind 2 the channel of a
diagnosis request that follows; 5 torque-limit send enable; 6 vehicle
model; 0x44 network-management echo), id 2 (the clock, 4
bytes little-endian), 29-bit 0x0C00004A torque limit, 0x14FC124A door lock,
0x18FFC64A signal lights, 0x18FF4E4A air conditioner.
Frames to the box:     id 3 (byte 0 report type, then its bytes), id 7
(byte 0 = 3: external bus-off, byte 1 its value).

As a module: Mcu2(...) records every frame with its receive time, answers
the acknowledged settings as told (ack="always" | "never" | "model_fail":
byte 2 = 1 for the model) and sends reports on request; it watches
/sys/class/gpio/gpio95/value (the heartbeat) and records its changes. The
handshake line is the "gpio-keys" input device's switch code 1, made through
/dev/uinput (or given: keys=, the box's whole switch device): high after a
wake-up command, low after sleep, or toggling.

As a program (scripts/run): prints every frame and heartbeat change.
"""
import fcntl
import os
import struct
import sys
import threading
import time

import can

TSC_EN_ACK, TIME_SYNC_ACK, CAR_MODEL_ACK = 1, 2, 3
HEART = "/sys/class/gpio/gpio95/value"

# uinput, from <linux/uinput.h> and <linux/input.h>
UI_SET_EVBIT = 0x40045564
UI_SET_SWBIT = 0x4004556D
UI_DEV_CREATE = 0x5501
UI_DEV_DESTROY = 0x5502
EV_SYN, EV_SW = 0x00, 0x05
SW_HANDSHAKE_CODE = 1


class Handshake:
    """The handshake line as a "gpio-keys" switch device: a device of its own,
    or switch code 1 of the box's whole switch device (keys, with a
    switch(code, val) method, as gpio_keys.GpioKeys has) when the program's
    switch module reads that one."""

    def __init__(self, keys=None):
        self.keys = keys
        self.level = 0
        if keys is not None:
            return
        self.fd = os.open("/dev/uinput", os.O_WRONLY | os.O_NONBLOCK)
        fcntl.ioctl(self.fd, UI_SET_EVBIT, EV_SW)
        fcntl.ioctl(self.fd, UI_SET_SWBIT, SW_HANDSHAKE_CODE)
        # struct uinput_user_dev: name[80], input_id (4 x u16), ff_effects_max,
        # then absmax/absmin/absfuzz/absflat [64] each
        dev = struct.pack("80sHHHHi", b"gpio-keys", 0x19, 1, 1, 1, 0) + b"\0" * (4 * 64 * 4)
        os.write(self.fd, dev)
        fcntl.ioctl(self.fd, UI_DEV_CREATE)
        self.level = 0

    def set(self, level):
        self.level = 1 if level else 0
        if self.keys is not None:
            self.keys.switch(SW_HANDSHAKE_CODE, self.level)
            return
        now = time.time()
        sec, usec = int(now), int((now % 1) * 1e6)
        os.write(self.fd, struct.pack("llHHi", sec, usec, EV_SW, SW_HANDSHAKE_CODE, self.level))
        os.write(self.fd, struct.pack("llHHi", sec, usec, EV_SYN, 0, 0))

    def close(self):
        if self.keys is not None:
            return
        try:
            fcntl.ioctl(self.fd, UI_DEV_DESTROY)
        finally:
            os.close(self.fd)


class Mcu2:
    def __init__(self, channel="can1", ack="always", handshake=False, keys=None):
        self.bus = can.interface.Bus(channel=channel, interface="socketcan")
        self.ack = ack
        self.frames = []        # (kernel receive time, can id with the extended flag, bytes)
        self.heart = []         # (monotonic time, value)
        self.lock = threading.Lock()
        self.stop_ev = threading.Event()
        self.hs = Handshake(keys) if handshake or keys is not None else None
        self.toggling = False
        self.quiet = False
        self.threads = [threading.Thread(target=self._rx, daemon=True),
                        threading.Thread(target=self._watch_heart, daemon=True)]
        if self.hs:
            self.threads.append(threading.Thread(target=self._toggle, daemon=True))
        for t in self.threads:
            t.start()

    # ---------------------------------------------------------------- frames
    def send(self, can_id, data, extended=False, remote=False, dlc=None):
        msg = can.Message(arbitration_id=can_id, data=bytes(data), is_extended_id=extended,
                          is_remote_frame=remote)
        if dlc is not None:
            msg.dlc = dlc
        for attempt in range(50):
            try:
                self.bus.send(msg)
                return
            except (can.CanError, OSError):
                # interface taken down and up meanwhile, or a full queue
                time.sleep(0.01)
        self.bus.send(msg)

    def report(self, *data):
        self.send(3, bytes(data))

    def _answer(self, cid, d):
        if cid == 1 and len(d) >= 2:
            kind = d[1]
            if kind == 1 and self.hs and not self.quiet:
                if d[0] == 2:
                    self.hs.set(1)
                elif d[0] == 1:
                    self.hs.set(0)
            if self.ack == "never":
                return
            if kind == 5:
                self.report(65, TSC_EN_ACK, 0)
            elif kind == 6:
                self.report(65, CAR_MODEL_ACK, 1 if self.ack == "model_fail" else 0)
        elif cid == 2 and self.ack != "never":
            self.report(65, TIME_SYNC_ACK, 0)

    def _rx(self):
        while not self.stop_ev.is_set():
            try:
                m = self.bus.recv(0.1)
            except (can.CanError, OSError):
                # the box took the interface down and up under the socket
                time.sleep(0.01)
                continue
            if m is None or m.is_error_frame:
                continue
            cid = m.arbitration_id | (0x80000000 if m.is_extended_id else 0)
            d = bytes(m.data)
            with self.lock:
                # the kernel's receive stamp: a busy peer reads late, not sooner
                self.frames.append((m.timestamp, cid, d))
            if not m.is_extended_id:
                self._answer(cid, d)

    def got(self, can_id=None, pred=None):
        with self.lock:
            return [f for f in self.frames
                    if (can_id is None or f[1] == can_id) and (pred is None or pred(f[2]))]

    def clear(self):
        with self.lock:
            self.frames = []

    def announcements(self, since=None):
        """The diagnosis announcements on identifier 1 (byte 0 the channel of
        the request that follows, byte 1 kind 2): [(kernel receive time,
        channel)], oldest first."""
        return [(t, d[0]) for t, cid, d in self.got(1)
                if len(d) == 2 and d[1] == 2 and (since is None or t >= since)]

    # ------------------------------------------------------------- heartbeat
    def _watch_heart(self):
        last = None
        while not self.stop_ev.is_set():
            try:
                with open(HEART) as f:
                    v = f.read().strip()
            except OSError:
                v = None
            if v != last:
                with self.lock:
                    self.heart.append((time.monotonic(), v))
                last = v
            time.sleep(0.02)

    def heart_values(self):
        with self.lock:
            return [v for _, v in self.heart]

    # ------------------------------------------------------------- handshake
    def _toggle(self):
        while not self.stop_ev.is_set():
            if self.toggling:
                self.hs.set(not self.hs.level)
            time.sleep(0.25)

    # ---------------------------------------------------------------- hostile
    def hostile(self, flood=200):
        """Malformed and unexpected frames: every report cut short, remote
        and extended frames with the report identifiers, unknown types and
        values, then a flood of random reports."""
        for t, n in ((1, 6), (3, 2), (4, 2), (65, 2), (65, 3)):
            for k in range(n):
                self.send(3, bytes([t, 2, 3, 4, 5, 6][:k]))
        self.send(7, b"\x03")
        self.send(3, b"", remote=True, dlc=8)
        self.send(7, b"", remote=True, dlc=2)
        self.send(3, bytes([1, 0x30, 0xD4, 0x01, 0x2C, 2, 0, 0]), extended=True)
        self.send(7, bytes([3, 1, 0, 0, 0, 0, 0, 0]), extended=True)
        for t in (0, 5, 8, 64, 66, 200, 255):
            self.send(3, bytes([t, 255, 255, 255, 255, 255, 255, 255]))
        self.send(3, bytes([3, 200]))
        self.send(3, bytes([65, 77, 9]))
        rnd = os.urandom(flood * 8)
        for i in range(flood):
            try:
                self.send(3, rnd[i * 8:i * 8 + 8])
            except can.CanError:
                time.sleep(0.01)

    def close(self):
        self.stop_ev.set()
        for t in self.threads:
            t.join(1)
        self.bus.shutdown()
        if self.hs:
            self.hs.close()


# The comfort frames' fields (bits counted from the least significant bit of
# their byte): name -> (byte, first bit, width).
SIGLIGHT_FIELDS = {
    "driver_side_rd_light": (0, 0, 2), "passeg_side_rd_light": (0, 2, 2),
    "cab_interior_light": (0, 4, 2), "search_vehicle": (0, 6, 2),
    "remote_operation_status": (1, 0, 2), "warm_air_blower": (1, 2, 2), "warm_air_temp": (1, 4, 4),
    "ac_on_off": (2, 2, 2), "ac_mode_control": (2, 4, 4),
    "ac_auto_mode": (3, 0, 2), "ac_blow_rate": (3, 2, 4), "ac_AC_mode_control": (3, 6, 2),
    "ac_circle_mode": (4, 0, 2), "park_air_on_off": (4, 2, 2), "park_air_blow_rate": (4, 4, 4),
    "regulate_ac_temp": (5, 0, 8), "park_ac_temp": (6, 0, 8),
}


def comfort_fields(can_id, data):
    """The named fields of a signal-light (0x18FFC64A) or air-conditioner
    (0x18FF4E4A) frame; temperatures in °C."""
    if (can_id & 0x1FFFFFFF) == 0x18FFC64A:
        return {k: (data[b] >> s) & ((1 << w) - 1) for k, (b, s, w) in SIGLIGHT_FIELDS.items()}
    hr, park = struct.unpack_from("<HH", data)
    return {"hr_temp_regulation_command": hr / 32.0 - 273,
            "park_ac_hr_temp_regulation_command": park / 32.0 - 273,
            "ac_ventilation_control": data[4] & 3,
            "park_ac_auto_mode_control_command": (data[4] >> 2) & 3}


def main():
    p = Mcu2(channel=sys.argv[1] if len(sys.argv) > 1 else "can1")
    seen = 0
    hseen = 0
    try:
        while True:
            time.sleep(0.2)
            with p.lock:
                new = p.frames[seen:]
                hnew = p.heart[hseen:]
            seen += len(new)
            hseen += len(hnew)
            for t, cid, d in new:
                print("mcu2: %10.3f 0x%x %s" % (t, cid & 0x1FFFFFFF, d.hex()), flush=True)
            for t, v in hnew:
                print("mcu2: %10.3f heartbeat %s" % (t, v), flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        p.close()


if __name__ == "__main__":
    main()
