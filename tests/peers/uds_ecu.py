#!/usr/bin/python3
"""ECUs on a CAN interface of the test box, on the kernel's ISO-TP sockets
(11- or 29-bit identifiers), each answering UDS requests by a script: for a
request, a list of steps (delay in seconds, bytes to send), or nothing for
silence. Helpers give the usual steps: an answer, n response-pending
answers (7F xx 78) at a spacing, a negative answer. RawWatch sees the raw
frames (padding, flow control, the 02 02 announcement on identifier 1).
Written from ISO 15765-2 and UDS alone."""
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


class Ecu:
    """One ECU: its physical request identifier, its response identifier, and
    the functional identifier it also listens on."""

    def __init__(self, ifname, phys, resp, func=None, ext=True, stmin=0, bs=0, script=None):
        self.script = script or (lambda req: [(0, positive(req))])
        self.requests = []      # (monotonic time, bytes, functional)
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
                self.requests.append((time.monotonic(), req, func))
                steps = list(self.script(req) or []) if req else []
                # an immediate answer goes out at once, as an ECU's would: a
                # thread started first may miss a short P2 on a loaded machine
                while steps and not steps[0][0]:
                    self._answer(steps[:1])
                    steps = steps[1:]
                if steps:
                    threading.Thread(target=self._answer, args=(steps,), daemon=True).start()

    def _answer(self, steps):
        for delay, data in steps:
            if delay:
                time.sleep(delay)
            try:
                self.out.send(data)
            except OSError:
                pass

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
