#!/usr/bin/python3
"""The DCM: the local peer that forwards the UDS requests meant for the box
over the unix stream socket "/tmp/uds.domain" and takes the answers back.

One raw UDS request per write (service identifier, then its parameters; no
length, no framing), one raw answer per request: positive (service + 0x40,
then its data) or negative (7F, service, NRC). Some requests get no answer
at all, so a request waits a bounded time and gives None then.

The builders and checkers below follow ISO 14229 as the box speaks it: DID
numbers, routine identifiers and DTC counts are big-endian when the box's
file says "isbigend" true, little-endian otherwise (Dcm(big=...)).

Command line (for the drive and for a user at the console):
    dcm.py [--socket PATH] [--little] read DID [DID ...]   (hex numbers)
    dcm.py [--socket PATH] [--little] time DID [DID ...]   (BCD time DIDs)
    dcm.py [--socket PATH] [--little] raw HEXBYTES
prints one line per DID: "DID HEX TEXT" (TEXT when the data is printable),
"DID YYYY-MM-DD[ HH:MM:SS]" for time, "DID 7F .. (name)" for a negative
answer; raw prints the answer in hex or "none"."""
import argparse
import os
import select
import socket
import struct
import sys
import threading
import time

SOCKET = "/tmp/uds.domain"
SO_SNDBUFFORCE = 32

NRC = {
    0x12: "subFunctionNotSupported",
    0x13: "incorrectMessageLengthOrInvalidFormat",
    0x22: "conditionsNotCorrect",
    0x31: "requestOutOfRange",
    0x72: "generalProgrammingFailure",
}

RDTCI, CDTCI, CTLDTC, RESET = 0x19, 0x14, 0x85, 0x11
RDID, WDID, COMMCTL, RCTL, TESTER = 0x22, 0x2E, 0x28, 0x31, 0x3E
RDTCI, CDTCI, CTLDTC = 0x19, 0x14, 0x85

# ISO 14229 DTC status bits by name
STATUS_BITS = [
    (0x01, "testFailed"),
    (0x02, "testFailedThisOperationCycle"),
    (0x04, "pendingDTC"),
    (0x08, "confirmedDTC"),
    (0x10, "testNotCompletedSinceLastClear"),
    (0x20, "testFailedSinceLastClear"),
    (0x40, "testNotCompletedThisOperationCycle"),
    (0x80, "warningIndicatorRequested"),
]
AVAILABILITY_MASK = 0x09


def status_names(status):
    """The names of the bits set in a DTC status byte."""
    return [n for bit, n in STATUS_BITS if status & bit]


class Negative(Exception):
    def __init__(self, sid, nrc):
        super().__init__("7F %02X %02X (%s)" % (sid, nrc, NRC.get(nrc, "?")))
        self.sid = sid
        self.nrc = nrc


def connect(path=SOCKET, timeout=20.0):
    """A connected socket, retried until the box listens (None after timeout)."""
    deadline = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)


class Dcm:
    def __init__(self, path=SOCKET, big=True, timeout=20.0, sock=None):
        self.big = big
        self.path = path
        self.s = sock or connect(path, timeout)
        if self.s is None:
            raise OSError("no box listening on " + path)

    def close(self):
        if self.s:
            self.s.close()
            self.s = None

    # ---- the exchange
    def send(self, req):
        self.s.sendall(bytes(req))

    def recv(self, timeout=5.0):
        """One answer, or None when nothing comes within timeout (b"" when the
        box closed the connection)."""
        self.s.settimeout(timeout)
        try:
            return self.s.recv(65536)
        except socket.timeout:
            return None
        finally:
            self.s.settimeout(None)

    def request(self, req, timeout=5.0):
        self.send(req)
        return self.recv(timeout)

    def silent(self, timeout=1.0):
        """True when nothing arrives within timeout."""
        return self.recv(timeout) is None

    # ---- byte order
    def u16(self, v):
        return struct.pack(">H" if self.big else "<H", v)

    def get16(self, b):
        return struct.unpack(">H" if self.big else "<H", bytes(b[:2]))[0]

    # ---- answers checked
    def positive(self, sid, ans):
        if ans is None:
            raise AssertionError("no answer to service %02X" % sid)
        if len(ans) >= 3 and ans[0] == 0x7F:
            raise Negative(ans[1], ans[2])
        if not ans or ans[0] != sid + 0x40:
            raise AssertionError("answer %s to service %02X" % (ans.hex(), sid))
        return ans[1:]

    # ---- services
    def read_did(self, did, timeout=5.0):
        """The data of a DID; Negative on a negative answer."""
        body = self.positive(RDID, self.request(bytes([RDID]) + self.u16(did), timeout))
        if self.get16(body) != did:
            raise AssertionError("answer for DID %04X names %s" % (did, body[:2].hex()))
        return body[2:]

    def write_did(self, did, data, timeout=5.0):
        body = self.positive(WDID, self.request(bytes([WDID]) + self.u16(did) + bytes(data),
                                                timeout))
        if body != self.u16(did):
            raise AssertionError("write answer %s for DID %04X" % (body.hex(), did))

    def routine(self, ctl, rid, options=b"", timeout=10.0):
        body = self.positive(RCTL, self.request(bytes([RCTL, ctl]) + self.u16(rid) +
                                                bytes(options), timeout))
        if body[0] != ctl or self.get16(body[1:3]) != rid:
            raise AssertionError("routine answer %s" % body.hex())
        return body[3:]

    def dtc_count(self, mask, timeout=5.0):
        """19 01: the number of DTCs matching mask."""
        body = self.positive(RDTCI, self.request(bytes([RDTCI, 0x01, mask]), timeout))
        if len(body) != 5 or body[0] != 0x01 or body[1] != AVAILABILITY_MASK or body[2] != 0:
            raise AssertionError("answer 59 %s to 19 01" % body.hex())
        return self.get16(body[3:5])

    def dtcs(self, mask=None, timeout=5.0):
        """19 02 mask (19 0A without one): [(number, status)] in the box's
        order; a record puts the number first, high byte first, when the
        box's file is big-endian, else the status first and the number low
        byte first."""
        req = bytes([RDTCI, 0x0A]) if mask is None else bytes([RDTCI, 0x02, mask])
        body = self.positive(RDTCI, self.request(req, timeout))
        if len(body) < 2 or body[0] != req[1] or body[1] != AVAILABILITY_MASK or \
                (len(body) - 2) % 4:
            raise AssertionError("answer 59 %s to %s" % (body.hex(), req.hex()))
        out = []
        for i in range(2, len(body), 4):
            r = body[i:i + 4]
            if self.big:
                out.append((r[0] << 16 | r[1] << 8 | r[2], r[3]))
            else:
                out.append((r[3] << 16 | r[2] << 8 | r[1], r[0]))
        return out

    def clear_dtcs(self, group=0xFFFFFF, timeout=5.0):
        g = group.to_bytes(3, "big")
        self.positive(CDTCI, self.request(bytes([CDTCI]) + (g if self.big else g[::-1]),
                                          timeout))

    def control_dtc(self, kind, timeout=5.0):
        return self.positive(CTLDTC, self.request(bytes([CTLDTC, kind]), timeout))

    def tester_present(self, sub=0x00):
        return self.positive(TESTER, self.request(bytes([TESTER, sub])))

    def comm_control(self, ctl, comm=0x01, timeout=2.0):
        """The answer's type byte, or None when the box does not answer."""
        ans = self.request(bytes([COMMCTL, ctl, comm]), timeout)
        return None if ans is None else self.positive(COMMCTL, ans)

    def reset(self, kind=0x01):
        return self.positive(RESET, self.request(bytes([RESET, kind])))

    # ---- a hostile DCM
    def flood(self, req, seconds, burst=64, depth=1 << 20):
        """Sends req again and again for seconds, burst copies a write, as
        fast as the socket takes them (depth bytes of it), while reading
        every answer: the box's side of the socket stays readable
        throughout. (requests sent, answer bytes read)."""
        sent = [0]
        done = threading.Event()
        # a deep socket (as root, past the system's limit): the box has work
        # queued whenever this side is not scheduled for a while
        try:
            self.s.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, depth)
        except OSError:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, depth)

        def sender():
            end = time.monotonic() + seconds
            data = bytes(req) * burst
            try:
                while time.monotonic() < end:
                    self.s.sendall(data)
                    sent[0] += burst
            except OSError:
                pass
            done.set()
        t = threading.Thread(target=sender, daemon=True)
        t.start()
        got = 0
        # the socket stays blocking for the sender: the reader waits apart
        while not done.is_set():
            if select.select([self.s], [], [], 0.2)[0]:
                part = self.s.recv(65536)
                if not part:
                    break
                got += len(part)
        t.join()
        return sent[0], got


def nrc_of(ans):
    """(sid, nrc) of a negative answer, else None."""
    if ans and len(ans) == 3 and ans[0] == 0x7F:
        return ans[1], ans[2]
    return None


def bcd(b):
    return (b >> 4) * 10 + (b & 15)


def to_bcd(v):
    return ((v // 10) << 4) | (v % 10)


def decode_time(data, big=True):
    """(year, month, day[, hour, minute, second]) of a BCD time record of 7
    or 4 bytes: century, year, month, day, hour, minute, second (year and
    century swapped in the little-endian form)."""
    c, y = (data[0], data[1]) if big else (data[1], data[0])
    out = [bcd(c) * 100 + bcd(y)] + [bcd(b) for b in data[2:7]]
    return tuple(out)


def encode_time(t, big=True):
    """The 7 BCD bytes of (year, month, day, hour, minute, second)."""
    year, rest = t[0], t[1:]
    c, y = to_bcd(year // 100), to_bcd(year % 100)
    head = [c, y] if big else [y, c]
    return bytes(head + [to_bcd(v) for v in rest])


def der(content, tag=0x30):
    """A DER structure with a two-byte long-form length (tag, 82, len)."""
    return bytes([tag, 0x82]) + struct.pack(">H", len(content)) + bytes(content)


def main(argv):
    ap = argparse.ArgumentParser(description="the DCM: UDS requests to the box")
    ap.add_argument("--socket", default=SOCKET)
    ap.add_argument("--little", action="store_true", help="the box's file has no isbigend")
    ap.add_argument("--timeout", type=float, default=20.0)
    ap.add_argument("cmd", choices=["read", "time", "raw", "dtcs"])
    ap.add_argument("args", nargs="*")
    a = ap.parse_args(argv)
    try:
        d = Dcm(a.socket, big=not a.little, timeout=a.timeout)
    except OSError as e:
        print("dcm: %s" % e, file=sys.stderr)
        return 2
    rc = 0
    try:
        if a.cmd == "dtcs":
            mask = int(a.args[0], 16) if a.args else None
            for code, st in d.dtcs(mask):
                print("%06X %02X %s" % (code, st, ",".join(status_names(st))))
            return 0
        if a.cmd == "raw":
            ans = d.request(bytes.fromhex("".join(a.args)))
            print("none" if ans is None else ans.hex())
            return 0
        for did in a.args:
            n = int(did, 16)
            try:
                data = d.read_did(n)
                if a.cmd == "time":
                    t = decode_time(data, d.big)
                    shown = "%04d-%02d-%02d" % t[:3]
                    if len(t) == 6:
                        shown += " %02d:%02d:%02d" % t[3:]
                    print("%04X %s" % (n, shown))
                    continue
                text = data.rstrip(b"\0")
                shown = text.decode() if text and all(32 <= c < 127 for c in text) else ""
                print("%04X %s %s" % (n, data.hex(), shown))
            except Negative as e:
                print("%04X %s" % (n, e))
                rc = 1
    finally:
        d.close()
    return rc


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
