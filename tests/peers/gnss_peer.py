#!/usr/bin/python3
"""A simulated u-blox GNSS receiver on a pseudo-terminal, written from NMEA
0183 and the UBX protocol description.

It makes a raw pseudo-terminal, links it as --link (the box's "/dev/" +
ctrlport) and keeps its own slave descriptor open, so that the box closing
and reopening the port never hangs the peer up (it never reads from it).

Power: with --gpio N it runs only while /sys/class/gpio/gpioN is an output
at physical level low (value XOR active_low = 0); without, always. At each
power-up: 9600 bit/s, 1 Hz, a new fix search (--fix-after seconds).

UBX frames from the box are checked (sync, length, Fletcher checksum) and
answered: ACK-ACK for CFG-RATE, CFG-PRT and CFG-RST set messages, the
current rate for a CFG-RATE poll; CFG-RATE sets the output rate (100 ms:
10 Hz), CFG-PRT the speed (after its ACK), CFG-RST starts a new fix search.
Each message goes to the journal (--journal) as
    ubx NAME LEN SPEED ok|bad
and each change as "power on", "power off", "speed N", "rate MS", "fix".

While the terminal's speed (tcgetattr on the slave) is not the receiver's
own, it sends noise instead of sentences, as a wrong speed would show.

The scenario comes from --control, a FIFO of one-word lines:
    normal      sentences (the default)
    nofix       sentences without a fix
    silence     nothing at all
    hostile     bad checksums, overlong and broken sentences, an unclosed
                '$' and UBX bytes between good sentences
    hangup      close the pseudo-terminal and end
Positions follow a route from --start LAT,LON at --speed km/h towards
--course degrees; the UTC time starts at --utc (seconds) when the first fix
is found and advances with the peer's own clock.
"""
import argparse
import math
import os
import random
import select
import struct
import sys
import termios
import time
import tty

SPEEDS = {termios.B9600: 9600, termios.B115200: 115200, termios.B4000000: 4000000}


def ubx_checksum(body):
    a = b = 0
    for c in body:
        a = (a + c) & 0xFF
        b = (b + a) & 0xFF
    return bytes((a, b))


def ubx(cls, mid, payload=b""):
    body = bytes((cls, mid)) + struct.pack("<H", len(payload)) + payload
    return b"\xb5\x62" + body + ubx_checksum(body)


def nmea(body):
    x = 0
    for c in body.encode("latin-1"):
        x ^= c
    return ("$%s*%02X\r\n" % (body, x)).encode("latin-1")


def ddmm(value, lat):
    v = abs(value)
    d = int(v)
    m = (v - d) * 60
    if lat:
        return "%02d%07.4f" % (d, m), "N" if value >= 0 else "S"
    return "%03d%07.4f" % (d, m), "E" if value >= 0 else "W"


class Receiver:
    def __init__(self, args):
        self.a = args
        self.journal = open(args.journal, "a", buffering=1) if args.journal else None
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.set_speed_of_tty(9600)
        if os.path.lexists(args.link):
            os.unlink(args.link)
        os.symlink(os.ttyname(self.slave), args.link)
        os.set_blocking(self.master, False)
        self.ctl = None
        if args.control:
            if not os.path.exists(args.control):
                os.mkfifo(args.control)
            self.ctl = os.open(args.control, os.O_RDWR | os.O_NONBLOCK)
        self.mode = args.mode
        self.powered = False
        self.rx = b""
        self.ctl_buf = b""
        self.power_up()

    def log(self, line):
        if self.journal:
            self.journal.write(line + "\n")

    def set_speed_of_tty(self, bps):
        # the speed a real port would start with; the box sets its own
        attr = termios.tcgetattr(self.slave)
        code = {9600: termios.B9600, 115200: termios.B115200}[bps]
        attr[4] = attr[5] = code
        termios.tcsetattr(self.slave, termios.TCSANOW, attr)

    def power_up(self):
        self.speed = 9600
        self.rate_ms = 1000
        self.search_from = time.monotonic()
        self.fixed = False
        self.next_out = time.monotonic() + 0.2
        self.rx = b""

    def tty_speed(self):
        try:
            return SPEEDS.get(termios.tcgetattr(self.slave)[5], 0)
        except termios.error:
            return 0

    def power_line(self):
        if self.a.gpio is None:
            return True
        d = "/sys/class/gpio/gpio%d/" % self.a.gpio
        try:
            with open(d + "direction") as f:
                direction = f.read().strip()
            with open(d + "value") as f:
                value = f.read().strip()
            with open(d + "active_low") as f:
                low = f.read().strip()
        except OSError:
            return False
        if not direction or not value or not low:
            return self.powered   # a file caught while it is rewritten
        try:
            return direction == "out" and (int(value) ^ int(low)) == 0
        except ValueError:
            return False

    def send(self, data):
        try:
            os.write(self.master, data)
        except BlockingIOError:
            pass  # the box is not reading: a real port drops it too

    # ---- UBX from the box
    def take_ubx(self):
        while True:
            i = self.rx.find(b"\xb5\x62")
            if i < 0:
                self.rx = self.rx[-1:] if self.rx.endswith(b"\xb5") else b""
                return
            self.rx = self.rx[i:]
            if len(self.rx) < 6:
                return
            n = struct.unpack("<H", self.rx[4:6])[0]
            if n > 1024:
                self.log("ubx ? %d %d bad" % (n, self.speed))
                self.rx = self.rx[2:]
                continue
            if len(self.rx) < 8 + n:
                return
            frame, self.rx = self.rx[:8 + n], self.rx[8 + n:]
            self.on_ubx(frame[2], frame[3], frame[6:6 + n], frame[6 + n:] == ubx_checksum(frame[2:6 + n]))

    def on_ubx(self, cls, mid, payload, ok):
        names = {(6, 8): "CFG-RATE", (6, 0): "CFG-PRT", (6, 4): "CFG-RST"}
        name = names.get((cls, mid), "%02X-%02X" % (cls, mid))
        self.log("ubx %s %d %d %s" % (name, len(payload), self.speed, "ok" if ok else "bad"))
        if not ok:
            return
        if (cls, mid) == (6, 8) and len(payload) == 0:
            self.send(ubx(6, 8, struct.pack("<HHH", self.rate_ms, 1, 1)))
            return
        if (cls, mid) == (6, 8) and len(payload) == 6:
            self.send(ubx(5, 1, bytes((cls, mid))))
            self.rate_ms = struct.unpack("<H", payload[0:2])[0] or 1000
            self.log("rate %d" % self.rate_ms)
            return
        if (cls, mid) == (6, 0) and len(payload) == 20:
            self.send(ubx(5, 1, bytes((cls, mid))))
            bps = struct.unpack("<I", payload[8:12])[0]
            if bps in (9600, 115200):
                self.speed = bps
                self.log("speed %d" % bps)
            return
        if (cls, mid) == (6, 4) and len(payload) == 4:
            self.send(ubx(5, 1, bytes((cls, mid))))
            self.search_from = time.monotonic()
            self.fixed = False
            self.log("cold start")
            return
        self.send(ubx(5, 0, bytes((cls, mid))))  # ACK-NAK

    # ---- output
    def position(self, t):
        km = self.a.speed * t / 3600.0
        c = math.radians(self.a.course)
        lat = self.a.lat + km * math.cos(c) / 111.32
        lon = self.a.lon + km * math.sin(c) / (111.32 * math.cos(math.radians(self.a.lat)))
        return lat, lon

    def burst(self):
        now = time.monotonic()
        fix = self.mode != "nofix" and now - self.search_from >= self.a.fix_after
        if fix and not self.fixed:
            self.fixed = True
            self.fix_mono = now
            self.log("fix")
        if not fix:
            self.fixed = False
        t = now - self.fix_mono if fix else 0.0
        utc = self.a.utc + int(t)
        tm = time.gmtime(utc)
        hms = "%02d%02d%02d.%02d" % (tm.tm_hour, tm.tm_min, tm.tm_sec, int((t % 1) * 100))
        date = "%02d%02d%02d" % (tm.tm_mday, tm.tm_mon, tm.tm_year % 100)
        talker = "GN" if int(t) % 2 else "GP"
        out = b""
        if fix:
            lat, lon = self.position(t)
            la, ns = ddmm(lat, True)
            lo, ew = ddmm(lon, False)
            kn = self.a.speed / 1.852
            out += nmea("%sRMC,%s,A,%s,%s,%s,%s,%.2f,%.1f,%s,,,A" %
                        (talker, hms, la, ns, lo, ew, kn, self.a.course, date))
            out += nmea("%sVTG,%.1f,T,,M,%.2f,N,%.2f,K,A" % (talker, self.a.course, kn, self.a.speed))
            out += nmea("%sGGA,%s,%s,%s,%s,%s,1,08,0.9,%.1f,M,-3.2,M,," %
                        (talker, hms, la, ns, lo, ew, self.a.altitude))
            out += nmea("GPGSA,A,3,04,05,09,12,24,25,29,31,,,,,1.8,0.9,1.5")
        else:
            out += nmea("GPRMC,%s,V,,,,,,,%s,,,N" % (hms, date))
            out += nmea("GPGGA,%s,,,,,0,00,99.99,,,,,," % hms)
        sats = [(4, 40, 83, 46), (5, 17, 308, 41), (9, 7, 344, 39), (12, 22, 228, 45),
                (24, 50, 100, 30), (25, 60, 200, 0), (29, 10, 300, 20), (31, 11, 120, 21)]
        for i in range(2):
            part = ",".join("%02d,%02d,%03d,%s" % (a, b, c, ("%02d" % d) if d else "")
                            for a, b, c, d in sats[i * 4:i * 4 + 4])
            out += nmea("GPGSV,2,%d,08,%s" % (i + 1, part))
        if self.mode == "hostile":
            out = self.hostile(out)
        return out

    def hostile(self, good):
        bad = bytearray(nmea("GPRMC,000000.00,A,0000.0000,N,00000.0000,E,0,0,010180"))
        bad[-4] ^= 0x01
        return (bytes(bad) + nmea("GPRMC," + "9" * 200) + b"$GPRMC,nan,A\r\n" +
                b"$$$$\r\n" + ubx(5, 1, b"\x06\x08") + good[:20] + b"\x00\xff" + good +
                b"$" + os.urandom(40).replace(b"\r", b"x").replace(b"$", b"x"))

    def noise(self, n):
        return bytes(random.randrange(256) for _ in range(n))

    def step(self):
        now = time.monotonic()
        powered = self.power_line()
        if powered != self.powered:
            self.powered = powered
            self.log("power on" if powered else "power off")
            if powered:
                self.power_up()
        if not powered or self.mode == "silence":
            return
        if now < self.next_out:
            return
        self.next_out = now + self.rate_ms / 1000.0
        data = self.burst()
        if self.tty_speed() != self.speed:
            data = self.noise(min(len(data), 64))
        self.send(data)

    def control(self):
        try:
            self.ctl_buf += os.read(self.ctl, 256)
        except BlockingIOError:
            return True
        while b"\n" in self.ctl_buf:
            line, self.ctl_buf = self.ctl_buf.split(b"\n", 1)
            word = line.decode(errors="replace").strip()
            self.log("mode " + word)
            if word == "hangup":
                return False
            self.mode = word
        return True

    def run(self):
        while True:
            fds = [self.master] + ([self.ctl] if self.ctl is not None else [])
            r, _, _ = select.select(fds, [], [], 0.02)
            if self.master in r:
                try:
                    data = os.read(self.master, 4096)
                except (BlockingIOError, OSError):
                    data = b""
                if self.powered:
                    self.rx += data
                    self.take_ubx()
            if self.ctl in r and not self.control():
                break
            self.step()
        os.close(self.master)
        self.log("hung up")
        # the slave stays open a little, so that the box sees the hang-up,
        # not a vanished device
        time.sleep(0.5)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--link", required=True)
    p.add_argument("--gpio", type=int)
    p.add_argument("--journal")
    p.add_argument("--control")
    p.add_argument("--mode", default="normal")
    p.add_argument("--fix-after", type=float, default=2.0)
    p.add_argument("--start", default="31.846388,117.198660")
    p.add_argument("--speed", type=float, default=36.0)
    p.add_argument("--course", type=float, default=90.0)
    p.add_argument("--altitude", type=float, default=38.5)
    p.add_argument("--utc", type=int, default=1776567600)
    a = p.parse_args()
    a.lat, a.lon = (float(x) for x in a.start.split(","))
    Receiver(a).run()


if __name__ == "__main__":
    sys.exit(main())
