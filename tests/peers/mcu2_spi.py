"""The simulated MCU2 on the SPI frame link, written from the SPI frame
tables, sharing nothing with the box's code.

MCU2 sends 128-byte frames on /dev/spidev1.0 and the box answers each batch
(the frames of one read) on /dev/spidev0.0. In the test box both devices are
served by tools/testbox/spi_cuse, which this peer starts and drives over its
unix socket; every open, ioctl, read and write of the box comes back as a
report line, in order.

Frame (little-endian 32-bit layer-2 word: type 4 bits, rsv 4, rsp 12,
code 12), layer-3 type (0) and length (at most 120), records of 21 bytes
(type | channel << 4, identifier big-endian, 8 data bytes, seconds and
milliseconds little-endian), then the inverted 16-bit sum of the bytes
before it, little-endian. Answers: the layer-2 word and the inverted sum of
its 4 bytes, zeros to 128 bytes; acknowledgement type 9 with rsp = the last
frame's code; negative acknowledgement type 10, rsp 1, code 1 (length),
2 (checksum) or 17 (a type).
"""
import os
import socket
import struct
import subprocess
import threading
import time
import xml.etree.ElementTree as ET

FRAME = 128
ACK, NACK, DATA = 9, 10, 8
ERR_LEN, ERR_CRC, ERR_TYPE = 1, 2, 17


def l2_word(typ, rsp, code, rsv=0):
    return struct.pack("<I", (typ & 0xF) | (rsv & 0xF) << 4 | (rsp & 0xFFF) << 8 |
                       (code & 0xFFF) << 20)


def inv_sum(b):
    return (~sum(b)) & 0xFFFF


def record(chan, can_id, data=b"", sec=0, ms=0, typ=5):
    data = bytes(data)[:8].ljust(8, b"\0")
    return bytes([(typ & 0xF) | (chan & 0xF) << 4]) + struct.pack(">I", can_id) + data + \
        struct.pack("<II", sec & 0xFFFFFFFF, ms & 0xFFFFFFFF)


def data_frame(code, records=(), length=None, typ=DATA, rsp=0, l3type=0, bad_crc=False, rsv=0):
    body = b"".join(records)
    n = len(body) if length is None else length
    f = bytearray(l2_word(typ, rsp, code, rsv) + bytes([l3type & 0xFF, n & 0xFF]) + body)
    f = f[:FRAME].ljust(FRAME, b"\0")
    if n <= 120:
        s = inv_sum(f[:6 + n]) ^ (1 if bad_crc else 0)
        f[6 + n:8 + n] = struct.pack("<H", s)
    return bytes(f)


def answer(typ, rsp, code):
    h = l2_word(typ, rsp, code)
    return (h + struct.pack("<H", inv_sum(h))).ljust(FRAME, b"\0")


def ack(code):
    return answer(ACK, code, 0)


def nack(code):
    return answer(NACK, 1, code)


class Link:
    """spi_cuse started and connected; reports collected as they come."""

    def __init__(self, binary, sock="/tmp/spi_cuse.sock", timeout=120, keep=True):
        self.keep = keep
        self.proc = subprocess.Popen([binary, sock], stdin=subprocess.DEVNULL)
        self.lines = []
        self.cv = threading.Condition()
        self.n_sync = 0
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.s.connect(sock)
                break
            except OSError:
                self.s.close()
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("spi_cuse did not come up")
                time.sleep(0.05)
        threading.Thread(target=self._reader, daemon=True).start()
        while not (os.path.exists("/dev/spidev0.0") and os.path.exists("/dev/spidev1.0")):
            if time.monotonic() > deadline:
                raise RuntimeError("no SPI device nodes")
            time.sleep(0.05)

    def _reader(self):
        buf = b""
        while True:
            try:
                d = self.s.recv(65536)
            except OSError:
                return
            if not d:
                return
            buf += d
            *done, buf = buf.split(b"\n")
            if not self.keep:
                continue
            with self.cv:
                self.lines.extend(l.decode() for l in done)
                self.cv.notify_all()

    def cmd(self, line):
        self.s.sendall(line.encode() + b"\n")

    def frames(self, frames):
        """Queue frames (waits while the device's queue is full)."""
        self.s.sendall(b"".join(b"frame " + f.hex().encode() + b"\n" for f in frames))

    def batch(self, frames):
        """Queue frames together, for one read to take (at most 256)."""
        self.s.sendall(b"frames " + b"".join(frames).hex().encode() + b"\n")

    def sync(self, timeout=30):
        self.n_sync += 1
        tok = "sync %d" % self.n_sync
        self.cmd(tok)
        return self.wait(lambda ls: tok in ls, timeout)

    def wait(self, pred, timeout=30):
        deadline = time.monotonic() + timeout
        with self.cv:
            while not pred(self.lines):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cv.wait(left)
            return True

    def reports(self, kind=None):
        with self.cv:
            return [l for l in self.lines if kind is None or l.split(" ", 1)[0] == kind]

    def writes(self):
        """The box's answers as bytes, in order."""
        return [bytes.fromhex(l.split()[5]) if len(l.split()) > 5 else b""
                for l in self.reports("write")]

    def stop(self):
        try:
            self.s.close()
        except OSError:
            pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class CaptureFile:
    """The signals of a capture file, to encode physical values into frames
    as the vehicle's ECUs would (written from the file's format)."""

    def __init__(self, path):
        root = ET.parse(path).getroot()
        self.intel = root.get("order") == "intel"
        self.messages = {}   # (channel, id) -> [signal dict]
        for ch in root:
            if ch.tag.lower() != "channel":
                continue
            chan = int(ch.get("index"))
            for m in ch:
                if m.tag.lower() != "message":
                    continue
                mid = int(m.get("id"), 16)
                sigs = []
                for s in m:
                    if s.tag.lower() == "signal":
                        sigs.append(dict(name=s.get("name"), start=int(s.get("startbit")),
                                         bits=int(s.get("bitlen")),
                                         offset=float(s.get("offset", "0")),
                                         factor=float(s.get("factor", "0")),
                                         signed=int(float(s.get("signed", "0"))) != 0))
                self.messages[(chan, mid)] = sigs

    def find(self, name):
        for key, sigs in self.messages.items():
            for s in sigs:
                if s["name"] == name:
                    return key, s
        return None, None

    def encode(self, chan, mid, values, base=b"\0" * 8):
        """8 data bytes with each named signal set to its physical value."""
        if self.intel:
            word = int.from_bytes(base, "little")
        else:
            word = int.from_bytes(base, "big")
        for s in self.messages[(chan, mid)]:
            if s["name"] not in values:
                continue
            raw = round((values[s["name"]] - s["offset"]) / s["factor"])
            mask = (1 << s["bits"]) - 1
            raw &= mask
            # bit positions count from 1: the least significant bit of
            # byte 0 (intel) or the most significant bit of byte 0 (motorola)
            shift = s["start"] - 1 if self.intel else 65 - s["start"] - s["bits"]
            word = (word & ~(mask << shift)) | (raw << shift)
        return word.to_bytes(8, "little" if self.intel else "big")

    def fields(self, chan, mid, data):
        """Each signal of the message in the file's order: (name, raw value,
        physical value)."""
        word = int.from_bytes(data, "little" if self.intel else "big")
        out = []
        for s in self.messages[(chan, mid)]:
            shift = s["start"] - 1 if self.intel else 65 - s["start"] - s["bits"]
            raw = (word >> shift) & ((1 << s["bits"]) - 1)
            v = raw - (1 << s["bits"]) if s["signed"] and raw >> (s["bits"] - 1) else raw
            out.append((s["name"], raw, s["offset"] + v * s["factor"]))
        return out

    def decode(self, chan, mid, data):
        return {name: v for name, _, v in self.fields(chan, mid, data)}


def expect_batch(frames):
    """What the box must do with the frames of one read: the answer (bytes,
    or None for none) and the records it delivers, in order, as
    (channel, identifier, data, seconds, milliseconds)."""
    recs = []
    last = None
    for f in frames:
        w = struct.unpack("<I", f[:4])[0]
        typ, rsp, code = w & 0xF, (w >> 8) & 0xFFF, w >> 20
        if typ != DATA:
            return nack(ERR_TYPE), recs
        if rsp != 0:
            return None, recs
        if f[4] != 0:
            return nack(ERR_TYPE), recs
        n = f[5]
        if n > 120:
            return nack(ERR_LEN), recs
        if struct.unpack("<H", f[6 + n:8 + n])[0] != inv_sum(f[:6 + n]):
            return nack(ERR_CRC), recs
        for i in range(n // 21):
            r = f[6 + 21 * i:27 + 21 * i]
            if r[0] & 0xF not in (5, 10):
                return nack(ERR_TYPE), recs
            sec, ms = struct.unpack("<II", r[13:21])
            recs.append((r[0] >> 4, struct.unpack(">I", r[1:5])[0], r[5:13], sec, ms))
        last = code
    return ack(last), recs


def check_stream(sent, reports):
    """Replays the device's reports against the frames queued, in order:
    every batch the box read answered as the tables say, a negative
    acknowledgement only after at most four drain reads. Returns (errors,
    records delivered, batches read)."""
    q = list(sent)
    errors, delivered = [], []
    state, want, drains, last_zero, batches = "poll", None, 0, False, 0
    last_zero_prev = False
    for line in reports:
        p = line.split()
        if p[0] == "read" and p[1] == "spidev1.0":
            r = int(p[4])
            if r < 0:
                continue
            k = r // FRAME
            batch, q = q[:k], q[k:]
            if state == "drain":
                drains += 1
                last_zero = r == 0
                if drains > 4 or (drains > 1 and last_zero_prev):
                    errors.append("a drain read too many: " + line)
                last_zero_prev = last_zero
                continue
            if state == "answer":
                errors.append("a read before the answer: " + line)
            if k == 0:
                continue
            batches += 1
            want, recs = expect_batch(batch)
            delivered += recs
            if want is None:
                continue
            if want[0] == NACK:
                state, drains, last_zero, last_zero_prev = "drain", 0, False, False
            else:
                state = "answer"
        elif p[0] == "write" and p[1] == "spidev0.0":
            got = bytes.fromhex(p[5]) if len(p) > 5 else b""
            if state == "poll":
                errors.append("an answer to nothing: " + line)
            elif state == "drain" and not (drains == 4 or last_zero):
                errors.append("answered before the drain ended: " + line)
            elif got != want:
                errors.append("answer %s, want %s" % (got[:6].hex(), want[:6].hex()))
            state = "poll"
    return errors, delivered, batches
