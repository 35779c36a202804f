#!/usr/bin/python3
"""Decoder and checker of the inspector's platform bodies: the location
report 0x0200, the driving-event record 0x0FB1 and the period statistics
0x0FB2 (big-endian throughout).

decode(msg_id, body) gives (text, fields) in the one-line form the oracle
prints; Checker().check(msg_id, body) raises BodyError for a body that breaks
the layout: exact length, valid BCD time, alarm bits 4-7 only, status bits
0-3 and 18 only (18 always set), the items of 0x0200 in their order with
their lengths and nothing after, one event bit in 0x0FB1 (or the extended
flag and at most one bit in one reserve), the data length of the event, and
0x0FB1's alarm and status words equal to the last 0x0200's.

As a program: "inspector_bodies.py FILE" reads recorded lines
("up <ms> <id hex> <body hex>", "doubt <ms> <record hex>" for the
accident-doubt record, others passed as they are), checks every body and
prints the decoded lines; exit status 1 on the first bad body.
"""
import struct
import sys


class BodyError(Exception):
    pass


ITEMS = [(0x01, 4), (0x03, 2), (0x30, 1), (0x31, 1), (0xE1, 1), (0xE2, 1), (0xE3, 1),
         (0xE4, 1), (0xE5, 1), (0xE6, None), (0xE7, 1), (0xE8, 1), (0xE9, 4), (0xEA, 2)]

# Data bytes of each driving event; None: computed (event 19).
STANDARD = {0: 0, 1: 0, 2: 4, 3: 0, 4: 0, 5: 4, 6: 0, 7: 0, 8: 0, 9: 2, 10: 0, 11: 2,
            12: 0, 13: 0, 14: 0, 15: 2, 16: 0, 17: 6, 19: None, 24: 4, 25: 4, 27: 1,
            28: 1, 29: 1}
EXT1 = {0: 2, 2: 6, 3: 1, 4: 12, 8: 0}
EXT1.update({n: 1 for n in range(21, 32)})
EXT2 = {0: 1, 1: 1, 6: 1, 7: 1, 2: 8, 3: 8, 10: 6, 16: 1}
OTA_REPORT_LEN = 2  # an OTA report may take any bit of reserve2, or none
DM1_MAX = 39


def bcd_text(b):
    out = ""
    for i, v in enumerate(b):
        hi, lo = v >> 4, v & 15
        if hi > 9 or lo > 9:
            raise BodyError("time byte %d is not BCD: %02x" % (i, v))
        out += "%d%d" % (hi, lo)
    mon, day, hour, minute, sec = [int(out[i:i + 2]) for i in range(2, 12, 2)]
    if not (1 <= mon <= 12 and 1 <= day <= 31 and hour < 24 and minute < 60 and sec < 60):
        raise BodyError("time out of range: " + out)
    return out


def bits(word):
    return [n for n in range(32) if word >> n & 1]


def decode_0200(b):
    if len(b) < 28:
        raise BodyError("0x0200 of %d bytes" % len(b))
    alarm, status, lat, lon, alt, gspeed, course = struct.unpack(">IIIIHHH", b[:22])
    if alarm & ~0xF0:
        raise BodyError("alarm bits outside 4-7: %08x" % alarm)
    if status & ~0x4000F or not status & (1 << 18):
        raise BodyError("status word %08x" % status)
    f = dict(alarm="%08x" % alarm, status="%08x" % status, lat=lat, lon=lon, alt=alt,
             gspeed=gspeed, course=course, time=bcd_text(b[22:28]))
    pos = 28
    vals = {}
    for ident, length in ITEMS:
        if pos + 2 > len(b):
            raise BodyError("item %02x missing" % ident)
        if b[pos] != ident:
            raise BodyError("item %02x where %02x belongs" % (b[pos], ident))
        n = b[pos + 1]
        if length is not None and n != length:
            raise BodyError("item %02x of length %d" % (ident, n))
        if pos + 2 + n > len(b):
            raise BodyError("item %02x cut short" % ident)
        vals[ident] = b[pos + 2:pos + 2 + n]
        pos += 2 + n
    if pos != len(b):
        raise BodyError("%d bytes after the last item" % (len(b) - pos))
    t = vals[0xE6]
    if len(t) == 0:
        tires = "-"
    else:
        if (len(t) - 1) % 6 or t[0] != (len(t) - 1) // 6:
            raise BodyError("tire item of %d bytes with count %d" % (len(t), t[0]))
        ent = []
        for k in range(t[0]):
            num, temp, pres, ext = struct.unpack(">BHBH", t[1 + 6 * k:7 + 6 * k])
            ent.append("%d/%d/%d/%d" % (num, temp, pres, ext))
        tires = ",".join(ent)
    u = lambda i: int.from_bytes(vals[i], "big")
    f.update(dist="%08x" % u(0x01), vspeed=u(0x03), rssi=u(0x30), sats=u(0x31), rpm=u(0xE1),
             coolant=u(0xE2), imp=u(0xE3), imt=u(0xE4), oil=u(0xE5), tires=tires,
             cat=u(0xE7), level=u(0xE8), fuel=u(0xE9), economy=u(0xEA))
    return f


def decode_0fb1(b):
    if len(b) < 40:
        raise BodyError("0x0FB1 of %d bytes" % len(b))
    flag, alert, status, lat, lon, alt, speed, course = struct.unpack(">IIIIIHHH", b[:26])
    r1, r2 = struct.unpack(">II", b[32:40])
    data = b[40:]
    if len(data) > 200:
        raise BodyError("%d data bytes" % len(data))
    f = dict(flag="%08x" % flag, alert="%08x" % alert, status="%08x" % status, lat=lat,
             lon=lon, alt=alt, speed=speed, course=course, time=bcd_text(b[26:32]),
             r1="%08x" % r1, r2="%08x" % r2, data=data.hex() if data else "-")
    if flag != 0x80000000:
        if len(bits(flag)) != 1 or r1 or r2:
            raise BodyError("standard flag %08x with reserves %08x %08x" % (flag, r1, r2))
        n = bits(flag)[0]
        if n not in STANDARD:
            raise BodyError("standard event %d" % n)
        want = STANDARD[n]
        if n == 19:
            if len(data) < 3 or data[0] != 1:
                raise BodyError("fault record head")
            count = data[2]
            if count > DM1_MAX:
                raise BodyError("fault record of %d faults" % count)
            want = 3 + 5 * count
            for k in range(count):
                if 3 + 5 * k < len(data) and data[3 + 5 * k] not in (0, 1):
                    raise BodyError("fault entry %d flag" % k)
        if len(data) != want:
            raise BodyError("event %d with %d data bytes (want %d)" % (n, len(data), want))
        return f
    if (r1 and r2) or len(bits(r1)) > 1 or len(bits(r2)) > 1:
        raise BodyError("extended flag with reserves %08x %08x" % (r1, r2))
    if r1:
        n = bits(r1)[0]
        if n not in EXT1 or len(data) != EXT1[n]:
            raise BodyError("extended 1 event %d with %d data bytes" % (n, len(data)))
    else:
        n = bits(r2)[0] if r2 else None
        allowed = {OTA_REPORT_LEN}
        if n in EXT2:
            allowed.add(EXT2[n])
        if len(data) not in allowed:
            raise BodyError("extended 2 event %s with %d data bytes" % (n, len(data)))
    return f


LAMP_IDS = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15}
SWITCH_IDS = {1, 2} | set(range(5, 25))
MIRROR_IDS = set(range(1, 7))


def decode_0fb2(b):
    if len(b) < 18:
        raise BodyError("0x0FB2 of %d bytes" % len(b))
    m, a = b[6], b[7]
    hs, hr, fuel, brake, ret = struct.unpack(">HHHHH", b[8:18])
    pos = 18

    def take(n, what):
        nonlocal pos
        if pos + n > len(b):
            raise BodyError("0x0FB2 cut short in %s" % what)
        v = b[pos:pos + n]
        pos += n
        return v

    cells, last = [], None
    for _ in range(m):
        e, sp, c = struct.unpack(">BBH", take(4, "cells"))
        if c == 0:
            raise BodyError("empty cell %d/%d" % (sp, e))
        if last is not None and (sp, e) <= last:
            raise BodyError("cell %d/%d out of order" % (sp, e))
        last = (sp, e)
        cells.append("%d/%d/%d" % (e, sp, c))
    aps, last = [], None
    for _ in range(a):
        sg, c = struct.unpack(">BH", take(3, "accelerator"))
        if c == 0:
            raise BodyError("empty accelerator segment %d" % sg)
        if last is not None and sg <= last:
            raise BodyError("accelerator segment %d out of order" % sg)
        last = sg
        aps.append("%d/%d" % (sg, c))
    combined = struct.unpack(">H", take(2, "combined distance"))[0]

    def records(size, fmt, ids, what):
        n = take(1, what)[0]
        out, seen = [], set()
        for _ in range(n):
            r = struct.unpack(fmt, take(size, what))
            if r[0] not in ids or r[0] in seen:
                raise BodyError("%s id %d" % (what, r[0]))
            seen.add(r[0])
            out.append("/".join(str(x) for x in r))
        return ",".join(out) if out else "-"

    lamps = records(5, ">BBBH", LAMP_IDS, "lamp")
    switches = records(5, ">BHH", SWITCH_IDS, "switch")
    mirrors = records(7, ">BHHH", MIRROR_IDS, "mirror")
    if pos != len(b):
        raise BodyError("%d bytes after the mirror switches" % (len(b) - pos))
    return dict(time=bcd_text(b[:6]), hs=hs, hr=hr, fuel=fuel, brake=brake, ret=ret,
                cells=",".join(cells) if cells else "-", ap=",".join(aps) if aps else "-",
                both=combined, lamps=lamps, switches=switches, mirrors=mirrors)


def decode_accident_doubt(b):
    """The 241-byte accident-doubt record: marks 0x55 0x7A, command 0x10,
    length 234, reserve 0, BCD time, 18 zero bytes, 100 samples {speed,
    status} with status bits 0 to 2 clear, signed longitude and latitude in
    units of 0.0001 minute, altitude, the exclusive or of the rest."""
    if len(b) != 241:
        raise BodyError("accident-doubt record of %d bytes" % len(b))
    if b[0:3] != b"\x55\x7a\x10" or struct.unpack(">H", b[3:5])[0] != 234 or b[5] != 0:
        raise BodyError("accident-doubt head %s" % b[:6].hex())
    t = bcd_text(b[6:12])
    if any(b[12:30]):
        raise BodyError("driver licence bytes not zero")
    samples = []
    for k in range(100):
        sp, stv = b[30 + 2 * k], b[31 + 2 * k]
        if stv & 0x07:
            raise BodyError("sample %d status %02x" % (k, stv))
        samples.append("%d/%02x" % (sp, stv))
    x = 0
    for v in b[:240]:
        x ^= v
    if x != b[240]:
        raise BodyError("check byte %02x, want %02x" % (b[240], x))
    lon, lat = struct.unpack(">ii", b[230:238])
    alt = struct.unpack(">H", b[238:240])[0]
    return dict(time=t, samples=",".join(samples), lon=lon, lat=lat, alt=alt)


ORDER = {0x0200: ["alarm", "status", "lat", "lon", "alt", "gspeed", "course", "time", "dist",
                  "vspeed", "rssi", "sats", "rpm", "coolant", "imp", "imt", "oil", "tires",
                  "cat", "level", "fuel", "economy"],
         0x0FB1: ["flag", "alert", "status", "lat", "lon", "alt", "speed", "course", "time",
                  "r1", "r2", "data"],
         0x0FB2: ["time", "hs", "hr", "fuel", "brake", "ret", "cells", "ap", "both", "lamps",
                  "switches", "mirrors"]}


def text_of(msg_id, f):
    return "%04X " % msg_id + " ".join("%s=%s" % (k, f[k]) for k in ORDER[msg_id])


class Checker:
    """Checks bodies in the order they were sent. words: the alarm and status
    words a 0x0FB1 must carry before the first 0x0200 (None: not known, as for
    a part of the stream that starts after earlier reports)."""

    def __init__(self, words=("00000000", "00000000")):
        self.words = words

    def check(self, msg_id, body):
        if msg_id == 0x0200:
            f = decode_0200(body)
            self.words = (f["alarm"], f["status"])
        elif msg_id == 0x0FB1:
            f = decode_0fb1(body)
            if self.words is not None and (f["alert"], f["status"]) != self.words:
                raise BodyError("0x0FB1 words %s %s, last 0x0200 %s %s" %
                                (f["alert"], f["status"], self.words[0], self.words[1]))
        elif msg_id == 0x0FB2:
            f = decode_0fb2(body)
        else:
            raise BodyError("message %04x" % msg_id)
        return text_of(msg_id, f), f


def main(argv):
    chk = Checker()
    with open(argv[1]) as fh:
        for line in fh:
            w = line.split()
            if len(w) == 3 and w[0] == "doubt":
                try:
                    f = decode_accident_doubt(bytes.fromhex(w[2]))
                except BodyError as e:
                    print("bad record at %s: %s" % (w[1], e), file=sys.stderr)
                    return 1
                print("doubt %s " % w[1] + " ".join("%s=%s" % kv for kv in f.items()))
            elif len(w) == 4 and w[0] == "up":
                try:
                    text, _ = chk.check(int(w[2], 16), bytes.fromhex(w[3]))
                except BodyError as e:
                    print("bad body at %s: %s (%s)" % (w[1], e, w[3]), file=sys.stderr)
                    return 1
                print("up %s %s" % (w[1], text))
            else:
                print(line.rstrip("\n"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
