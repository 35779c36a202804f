#!/usr/bin/python3
"""ECUs on a CAN interface of the test box, on the kernel's ISO-TP sockets
(11- or 29-bit identifiers), each answering UDS requests by a script: for a
request, a list of steps (delay in seconds, bytes to send), or nothing for
silence. Helpers give the usual steps: an answer, n response-pending
answers (7F xx 78) at a spacing, a negative answer. RawWatch sees the raw
frames (padding, flow control, the 02 02 announcement on identifier 1).

Scripted per request: Script([(prefix, [steps of the 1st such request,
steps of the 2nd, ...]), ...], default) answers the n-th request that
begins with prefix by its n-th entry (the last one repeats; None is
silence). Every ECU keeps a journal: one Entry per request with its wall
time (time.time(), the clock of the kernel's CAN receive stamps that
mcu2_peer.Mcu2 records) and every answer sent with its time; with
journal=path each entry is also appended to that file as a JSON line.
hostile_raw sends a response identifier garbage frames (ISO-TP frames out
of order, without a first frame, with impossible lengths, empty ones) and
flood() answers a request many times over.
Written from ISO 15765-2 and UDS alone."""
import json
import select
import socket
import struct
import threading
import time

EFF = socket.CAN_EFF_FLAG
SOL_CAN_ISOTP = 106
CAN_ISOTP_OPTS = 1
CAN_ISOTP_RECV_FC = 2
CAN_ISOTP_TX_PADDING = 0x004
CAN_ISOTP_RX_PADDING = 0x008


def positive(req, extra=b""):
    return bytes([req[0] + 0x40]) + bytes(req[1:3]) + extra


def pending(sid, n, spacing):
    return [(0 if i == 0 else spacing, bytes([0x7F, sid, 0x78])) for i in range(n)]


def isotp_socket(ifname, rx, tx, ext, stmin=0, bs=0, pad=0xCC):
    s = socket.socket(socket.AF_CAN, socket.SOCK_DGRAM, socket.CAN_ISOTP)
    # struct can_isotp_options: flags, frame_txtime, ext_address, txpad, rxpad, rx_ext_address
    s.setsockopt(SOL_CAN_ISOTP, CAN_ISOTP_OPTS,
                 struct.pack("=IIBBBB", CAN_ISOTP_TX_PADDING, 0, 0, pad, 0, 0))
    s.setsockopt(SOL_CAN_ISOTP, CAN_ISOTP_RECV_FC, struct.pack("=BBB", bs, stmin, 0))
    f = EFF if ext else 0
    s.bind((ifname, rx | f, tx | f))
    return s


def flood(req, n=50, size=4095):
    """n answers of size bytes each to one request, back to back."""
    return [(0, bytes([req[0] + 0x40]) + bytes(size - 1))] * n


class Script:
    """Answers by request: rules (prefix, [steps for the 1st request that
    begins with prefix, for the 2nd, ...]) in order, the first rule whose
    prefix a request begins with taking it; the last steps of a rule repeat.
    Steps of None are silence. A request that no rule takes gets default
    (a function of the request, or steps), or silence without one."""

    def __init__(self, rules, default=None):
        self.rules = [(bytes(p), list(seq)) for p, seq in rules]
        self.default = default
        self.count = {}
        self.lock = threading.Lock()

    def __call__(self, req):
        for i, (prefix, seq) in enumerate(self.rules):
            if req.startswith(prefix) and seq:
                with self.lock:
                    n = self.count.get(i, 0)
                    self.count[i] = n + 1
                return seq[min(n, len(seq) - 1)]
        if callable(self.default):
            return self.default(req)
        return self.default


class Entry:
    """One request as the ECU saw it: t (time.time()), mono (monotonic),
    req, functional, answers [(time.time(), bytes)]."""

    def __init__(self, req, functional):
        self.t = time.time()
        self.mono = time.monotonic()
        self.req = req
        self.functional = functional
        self.answers = []

    def as_json(self):
        return json.dumps({"t": self.t, "req": self.req.hex(), "functional": self.functional,
                           "answers": [[t, b.hex()] for t, b in self.answers]})


class Ecu:
    """One ECU: its physical request identifier, its response identifier, and
    the functional identifier it also listens on."""

    def __init__(self, ifname, phys, resp, func=None, ext=True, stmin=0, bs=0, script=None,
                 journal=None):
        self.script = script or (lambda req: [(0, positive(req))])
        self.requests = []      # (monotonic time, bytes, functional)
        self.entries = []       # Entry, one per request
        self.journal_path = journal
        self.jlock = threading.Lock()
        self.socks = [(isotp_socket(ifname, phys, resp, ext, stmin, bs), False)]
        if func is not None:
            self.socks.append((isotp_socket(ifname, func, resp, ext, stmin, bs), True))
        self.out = self.socks[0][0]
        self.stop = False
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while not self.stop:
            r, _, _ = select.select([s for s, _ in self.socks], [], [], 0.1)
            for s in r:
                try:
                    req = s.recv(8192)
                except OSError:
                    continue
                func = dict(self.socks)[s]
                entry = Entry(req, func)
                self.requests.append((entry.mono, req, func))
                with self.jlock:
                    self.entries.append(entry)
                steps = list(self.script(req) or []) if req else []
                # an immediate answer goes out at once, as an ECU's would: a
                # thread started first may miss a short P2 on a loaded machine
                while steps and not steps[0][0]:
                    self._answer(steps[:1], entry)
                    steps = steps[1:]
                if steps:
                    threading.Thread(target=self._answer, args=(steps, entry, True),
                                     daemon=True).start()
                else:
                    self._journal(entry)

    def _answer(self, steps, entry=None, last=False):
        for delay, data in steps:
            if delay:
                time.sleep(delay)
            try:
                self.out.send(data)
            except OSError:
                continue
            if entry is not None:
                with self.jlock:
                    entry.answers.append((time.time(), data))
        if entry is not None and last:
            self._journal(entry)

    def _journal(self, entry):
        if not self.journal_path:
            return
        with self.jlock:
            with open(self.journal_path, "a") as f:
                f.write(entry.as_json() + "\n")

    def journal(self):
        """The entries so far (copies of the list, in arrival order)."""
        with self.jlock:
            return list(self.entries)

    def close(self):
        self.stop = True
        self.t.join(2)
        for s, _ in self.socks:
            s.close()


class SlowEcu:
    """An ECU on raw CAN frames that takes its time over a long request: it
    sends each flow control (block size bs) fc_delay seconds late, so that a
    request of n bytes is on the bus for at least that many blocks' delays,
    then answers at once with answer(request) as a single frame. Requests
    whole are in requests (monotonic time of the last frame, bytes)."""

    def __init__(self, ifname, phys, resp, bs, fc_delay, answer, pad=0xCC):
        self.phys, self.resp, self.bs, self.fc_delay = phys | EFF, resp | EFF, bs, fc_delay
        self.answer, self.pad = answer, pad
        self.requests = []
        self.s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        self.s.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER,
                          struct.pack("=II", self.phys, EFF | socket.CAN_EFF_MASK))
        self.s.bind((ifname,))
        self.stop = False
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _send(self, data):
        self.s.send(struct.pack("=IB3x8s", self.resp, 8, data.ljust(8, bytes([self.pad]))))

    def _whole(self, req):
        self.requests.append((time.monotonic(), req))
        out = self.answer(req)
        if out is not None:
            self._send(bytes([len(out)]) + out)

    def _run(self):
        buf, total, sn, count = b"", 0, 0, 0
        while not self.stop:
            r, _, _ = select.select([self.s], [], [], 0.1)
            if not r:
                continue
            f = self.s.recv(16)
            dlc = f[4]
            d = f[8:8 + dlc]
            if not d:
                continue
            kind = d[0] >> 4
            if kind == 0:
                self._whole(d[1:1 + (d[0] & 0x0F)])
            elif kind == 1:
                total = ((d[0] & 0x0F) << 8) | d[1]
                buf, sn, count = d[2:8], 1, 0
                time.sleep(self.fc_delay)
                self._send(bytes([0x30, self.bs, 0]))
            elif kind == 2 and total:
                if d[0] & 0x0F != sn:
                    buf, total = b"", 0      # out of sequence: the message is lost
                    continue
                sn, count = (sn + 1) & 0x0F, count + 1
                buf += d[1:8]
                if len(buf) >= total:
                    req, buf, total = buf[:total], b"", 0
                    self._whole(req)
                elif self.bs and count % self.bs == 0:
                    time.sleep(self.fc_delay)
                    self._send(bytes([0x30, self.bs, 0]))

    def close(self):
        self.stop = True
        self.t.join(2)
        self.s.close()


def raw_send(ifname, can_id, data):
    """One raw frame (identifier with the EFF flag for 29 bits)."""
    s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    try:
        s.bind((ifname,))
        s.send(struct.pack("=IB3x8s", can_id, len(data), data.ljust(8, b"\0")))
    finally:
        s.close()


class RawWatch:
    """Every raw frame of the interface: (monotonic time, id, data)."""

    def __init__(self, ifname):
        self.s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        self.s.bind((ifname,))
        self.frames = []
        self.stop = False
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while not self.stop:
            r, _, _ = select.select([self.s], [], [], 0.1)
            if r:
                try:
                    f = self.s.recv(16)
                except OSError:   # the interface went down and up again
                    continue
                cid, dlc = struct.unpack_from("=IB", f)
                self.frames.append((time.monotonic(), cid, f[8:8 + dlc]))

    def since(self, t0):
        return [f for f in list(self.frames) if f[0] >= t0]

    def close(self):
        self.stop = True
        self.t.join(2)
        self.s.close()


def hostile_raw(ifname, resp_id, ext=True, rounds=20):
    """Garbage on the response identifier: consecutive frames without a
    first frame, out of sequence, first frames of length 0 and 1, a single
    frame claiming 15 bytes, flow controls, empty frames, random frames."""
    import os
    cid = resp_id | (EFF if ext else 0)
    frames = [b"\x21\x01\x02", b"\x10\x00", b"\x10\x01\x62", b"\x0F\x62\x01",
              b"\x30\x00\x00", b"\x31", b"", b"\x10\x20\x62\xF1\x90\x00\x00\x00",
              b"\x23\xFF", b"\x00", b"\xFF" * 8]
    for _ in range(rounds):
        for f in frames:
            raw_send(ifname, cid, f)
        raw_send(ifname, cid, os.urandom(8))


def each_announced(announcements, requests, window=5.0):
    """Whether every request time has an announcement (the time of a
    {channel, 2} frame on identifier 1) after the previous request and at
    most window seconds before it; both in time.time() seconds."""
    ann = sorted(announcements)
    prev = float("-inf")
    for t in sorted(requests):
        if not any(prev <= a <= t and t - a <= window for a in ann):
            return False
        prev = t
    return True
