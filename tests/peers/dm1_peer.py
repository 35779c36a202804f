#!/usr/bin/python3
"""A vehicle-network peer for J1939 DM1 (PGN 0xFECA) on a raw CAN socket
(python-can), written from SAE J1939-21's transport rules and J1939-73's
DM1 layout; it takes no help from the kernel's J1939 stack.

Receiving: every DM1 on the bus, as one frame (identifier priority << 26 |
0xFECA << 8 | source) or as a broadcast announce (BAM): TP.CM, PGN 0xEC00
to 0xFF, {0x20, size (2 bytes, little-endian), packets, 0xFF, PGN 0xFECA
(3 bytes)}, then TP.DT, PGN 0xEB00 to 0xFF, numbered from 1, seven bytes
each, the last padded with 0xFF; any priority. Each message keeps the
kernel's receive stamp of its first frame and of every packet.

Sending: other ECUs' DM1, as one frame or as BAM, right or broken.

As a program (scripts/run): dm1_peer.py [--if can1] [--sa 0x4A] prints one
line per DM1 received from that source: its stamp, lamps and DTCs.
"""
import argparse
import sys
import threading
import time

import can

DM1_PGN = 0xFECA
TP_CM = 0xEC00
TP_DT = 0xEB00
BAM = 0x20


def dm1_id(sa, prio=6, pgn=DM1_PGN):
    return (prio << 26) | (pgn << 8) | sa


def decode(data):
    """Lamps (two bytes) and the DTCs in whole four-byte units:
    (lamps, [(spn, fmi, oc, cm), ...])."""
    dtcs = []
    if len(data) == 8 and data[2:6] in (b"\0\0\0\0", b"\xff\xff\xff\xff"):
        return bytes(data[:2]), dtcs
    for i in range(2, len(data) - 3, 4):
        b = data[i:i + 4]
        spn = b[0] | (b[1] << 8) | ((b[2] >> 5) << 16)
        dtcs.append((spn, b[2] & 0x1F, b[3] & 0x7F, b[3] >> 7))
    return bytes(data[:2]), dtcs


class Message:
    def __init__(self, sa, prio, data, ts, kind, packets=()):
        self.sa = sa
        self.prio = prio
        self.data = bytes(data)
        self.ts = ts              # stamp of its first frame
        self.kind = kind          # "single" or "bam"
        self.packets = list(packets)  # stamps of the TP.DT packets

    def __repr__(self):
        return "Message(sa=0x%02x %s %s)" % (self.sa, self.kind, self.data.hex())


class Peer:
    """The DM1 messages on an interface, reassembled in a thread of its own."""

    def __init__(self, channel="can1"):
        self.bus = can.Bus(interface="socketcan", channel=channel, receive_own_messages=False)
        self.lock = threading.Condition()
        self.msgs = []
        self.errors = []
        self.sessions = {}
        self.running = True
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def stop(self):
        self.running = False
        self.t.join(5)
        self.bus.shutdown()

    def _run(self):
        while self.running:
            try:
                m = self.bus.recv(0.2)
            except (OSError, can.CanError):
                # the interface taken down (the channel manager's bring-up):
                # reported once, the socket works again once it is up
                time.sleep(0.1)
                continue
            if m is None or not m.is_extended_id or m.is_error_frame:
                continue
            self._frame(m)

    def _frame(self, m):
        ident = m.arbitration_id
        prio = (ident >> 26) & 7
        pf = (ident >> 16) & 0xFF
        sa = ident & 0xFF
        data = bytes(m.data)
        if (ident >> 8) & 0x3FFFF == DM1_PGN:
            self._add(Message(sa, prio, data, m.timestamp, "single"))
            return
        if pf == 0xEC and (ident >> 8) & 0xFF == 0xFF and len(data) == 8 and data[0] == BAM:
            pgn = data[5] | (data[6] << 8) | (data[7] << 16)
            if pgn != DM1_PGN:
                return
            size = data[1] | (data[2] << 8)
            self.sessions[sa] = dict(size=size, packets=data[3], prio=prio, ts=m.timestamp,
                                     data=b"", stamps=[])
            return
        if pf == 0xEB and (ident >> 8) & 0xFF == 0xFF and sa in self.sessions:
            s = self.sessions[sa]
            seq = data[0] if data else 0
            if seq != len(s["stamps"]) + 1:
                self._error("sa 0x%02x: packet %d where %d was due" % (sa, seq, len(s["stamps"]) + 1))
                del self.sessions[sa]
                return
            s["data"] += data[1:8]
            s["stamps"].append(m.timestamp)
            if len(s["stamps"]) == s["packets"]:
                del self.sessions[sa]
                body = s["data"]
                if len(body) < s["size"]:
                    self._error("sa 0x%02x: %d bytes for size %d" % (sa, len(body), s["size"]))
                    return
                pad = body[s["size"]:]
                if pad.strip(b"\xff"):
                    self._error("sa 0x%02x: padding %s" % (sa, pad.hex()))
                self._add(Message(sa, s["prio"], body[:s["size"]], s["ts"], "bam", s["stamps"]))

    def _add(self, msg):
        with self.lock:
            self.msgs.append(msg)
            self.lock.notify_all()

    def _error(self, text):
        with self.lock:
            self.errors.append(text)
            self.lock.notify_all()

    # ---- reading
    def messages(self, sa=None):
        with self.lock:
            return [m for m in self.msgs if sa is None or m.sa == sa]

    def clear(self):
        with self.lock:
            self.msgs = []
            self.errors = []

    def wait(self, pred, timeout=30):
        """Until pred(messages) is true; its last value."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                v = pred(list(self.msgs))
                left = deadline - time.monotonic()
                if v or left <= 0:
                    return v
                self.lock.wait(min(left, 0.5))

    def next(self, sa, after=None, timeout=30):
        """The first message from sa stamped after `after` (a stamp; None:
        any from now on)."""
        n = len(self.messages())
        def pick(ms):
            for m in ms[n:] if after is None else ms:
                if m.sa == sa and (after is None or m.ts > after):
                    return m
            return None
        return self.wait(pick, timeout)

    # ---- sending
    def send_frame(self, ident, data):
        msg = can.Message(arbitration_id=ident, is_extended_id=True, data=bytes(data))
        for _ in range(50):
            try:
                self.bus.send(msg, timeout=5)
                return
            except (OSError, can.CanError):
                time.sleep(0.1)   # the interface down for a moment
        raise RuntimeError("dm1 peer: cannot send 0x%x" % ident)

    def send_dm1(self, sa, data, prio=6):
        """One frame: up to eight bytes, padded with 0xFF to eight."""
        self.send_frame(dm1_id(sa, prio), bytes(data).ljust(8, b"\xff"))

    def send_bam(self, sa, data, size=None, packets=None, drop=(), repeat=(), late=None,
                 gap=0.05, prio=7):
        """A BAM of data. size, packets: what the announce says (default:
        the truth); drop: packet numbers left out; repeat: numbers sent
        twice; late: (number, seconds) waited before that packet."""
        data = bytes(data)
        n = (len(data) + 6) // 7
        size = len(data) if size is None else size
        packets = n if packets is None else packets
        self.send_frame(dm1_id(sa, prio, TP_CM | 0xFF),
                        bytes([BAM, size & 0xFF, size >> 8, packets, 0xFF,
                               DM1_PGN & 0xFF, (DM1_PGN >> 8) & 0xFF, DM1_PGN >> 16]))
        for i in range(1, n + 1):
            chunk = data[(i - 1) * 7:i * 7].ljust(7, b"\xff")
            time.sleep(gap)
            if late and late[0] == i:
                time.sleep(late[1])
            if i in drop:
                continue
            for _ in range(2 if i in repeat else 1):
                self.send_frame(dm1_id(sa, prio, TP_DT | 0xFF), bytes([i]) + chunk)


def dtc_text(d):
    spn, fmi, oc, cm = d
    return "SPN %d FMI %d OC %d%s" % (spn, fmi, oc, " CM" if cm else "")


def main():
    ap = argparse.ArgumentParser(description="Show the DM1 messages of one J1939 source")
    ap.add_argument("--if", dest="ifname", default="can1")
    ap.add_argument("--sa", default="0x4A")
    a = ap.parse_args()
    sa = int(a.sa, 0)
    peer = Peer(a.ifname)
    print("dm1 peer: DM1 of 0x%02x on %s" % (sa, a.ifname), flush=True)
    seen = 0
    try:
        while True:
            ms = peer.wait(lambda ms: len(ms) > seen and ms, timeout=3600)
            if not ms:
                continue
            for m in ms[seen:]:
                if m.sa != sa:
                    continue
                lamps, dtcs = decode(m.data)
                print("dm1 peer: %.3f %s lamps %s %s" % (
                    m.ts, m.kind, lamps.hex(), "; ".join(map(dtc_text, dtcs)) or "no fault"),
                    flush=True)
            seen = len(ms)
    except KeyboardInterrupt:
        pass
    finally:
        peer.stop()


if __name__ == "__main__":
    sys.exit(main())
