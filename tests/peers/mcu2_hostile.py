#!/usr/bin/python3
"""Hostile neighbours of MCU2 on can1, for the box's flash while an OTA
client is at work on the same bus.

TrapBoot is MCU2's bootloader (mcu2_boot.Boot underneath) that, at chosen
steps of the programming sequence, holds its answer: a 0x78 first, then
stray answers on MCU2's own response identifier (other sub-functions,
block counters, routine identifiers, services: what a confused or
replaying node sends), the very answer from other nodes on their own
identifiers and on MCU2's response identifier at other priorities, and
only after a pause the real answer. It notes when the real answer went
out, so that a request of the box's that comes earlier shows an answer
taken that was not MCU2's. It hears its identifiers at every priority (a
J1939-style receiver ignores the priority bits) and records every request
that is not the box's sequence (functional ones other than TesterPresent,
and any on another priority) without acting on it. When told to, it
answers the box's suppressed TesterPresent anyway (sloppy bootloaders do).

MarkedEcu is a client's ECU whose answers carry a mark and are journalled;
HeldEcu answers 0x78 for as long as it is held. Written from UDS, ISO
15765-2 and the MCU2 link's frames alone."""
import threading
import time

import mcu2_boot
import uds_ecu

EFF = uds_ecu.EFF
PRIO_MASK = 0x1C000000


def at_priority(can_id, prio):
    """A 29-bit identifier with its three priority bits set to prio."""
    return (can_id & ~PRIO_MASK & 0x1FFFFFFF) | (prio << 26)


def single_frame(data, pad=0xAA):
    """An ISO-TP single frame of up to 7 bytes, padded to 8."""
    return (bytes([len(data)]) + bytes(data)).ljust(8, bytes([pad]))


class Trap:
    """The nth request of the box's that begins with prefix is answered 0x78
    at once, then strays on MCU2's response identifier, then the real
    answer from the other nodes and on MCU2's response identifier at the
    other priorities, then after the pause the real answer itself."""

    def __init__(self, name, prefix, strays=(), nth=1):
        self.name = name
        self.prefix = bytes(prefix)
        self.strays = [bytes(s) for s in strays]
        self.nth = nth
        self.seen = 0
        self.req = None
        self.req_at = None      # monotonic time of the trapped request
        self.real = None        # the answer held back
        self.real_at = None     # monotonic time just before it went out
        self.done = threading.Event()


class TrapBoot(mcu2_boot.Boot):
    def __init__(self, traps=(), others=(), tp_answers=(), pause=0.4, ifname="can1", **kw):
        self.traps = list(traps)
        self.others = list(others)          # ISO-TP sockets of other nodes
        self.tp_answers = [bytes(a) for a in tp_answers]
        self.pause = pause
        self.ifname = ifname
        self.tp = []                        # (monotonic, request, functional)
        self.foreign = []                   # (monotonic, request, how)
        self.tp_sent = []                   # (monotonic, answer)
        self.send_lock = threading.Lock()
        super().__init__(ifname=ifname, **kw)
        # the same identifiers at the other seven priorities: (socket, how)
        self.blind = {}
        for base, how in ((mcu2_boot.PHYS, "phys"), (mcu2_boot.FUNC, "func")):
            for p in range(8):
                cid = at_priority(base, p)
                if cid == base:
                    continue
                s = uds_ecu.isotp_socket(ifname, cid, mcu2_boot.RESP, True)
                self.blind[s] = "%s@%d" % (how, p)
        self.stop_blind = False
        self.bt = threading.Thread(target=self._blind_run, daemon=True)
        self.bt.start()

    def _blind_run(self):
        import select
        socks = list(self.blind)
        while not self.stop_blind:
            r, _, _ = select.select(socks, [], [], 0.1)
            for s in r:
                try:
                    req = s.recv(8192)
                except OSError:
                    continue
                self.foreign.append((time.monotonic(), req, self.blind[s]))

    def close(self):
        self.stop_blind = True
        self.bt.join(2)
        for s in self.blind:
            s.close()
        super().close()

    def _functional(self, req):
        ecu = getattr(self, "ecu", None)
        if ecu is None or not ecu.requests:
            return False
        t, r, func = ecu.requests[-1]
        return func if r is req else False

    def _send(self, sock, data):
        with self.send_lock:
            try:
                sock.send(data)
            except OSError:
                pass

    def script(self, req):
        now = time.monotonic()
        func = self._functional(req)
        if req[:1] == b"\x3e" and len(req) > 1 and req[1] & 0x80:
            self.tp.append((now, bytes(req), func))
            if self.reset or not self.tp_answers:
                return None
            ans = self.tp_answers[len(self.tp) % len(self.tp_answers)]
            threading.Thread(target=self._late, args=(0.02, ans), daemon=True).start()
            return None
        if func:
            self.foreign.append((now, bytes(req), "func"))
            return None
        out = super().script(req)
        if not out:
            return out
        trap = None
        for t in self.traps:
            if t.real is None and req.startswith(t.prefix):
                t.seen += 1
                if t.seen == t.nth and trap is None:
                    trap = t
        if trap is None:
            return out
        trap.req, trap.req_at, trap.real = bytes(req), now, out[0][1]
        threading.Thread(target=self._spring, args=(trap,), daemon=True).start()
        return [(0, bytes([0x7F, req[0], 0x78]))]

    def _late(self, delay, ans):
        time.sleep(delay)
        self.tp_sent.append((time.monotonic(), ans))
        self._send(self.ecu.out, ans)

    def _spring(self, trap):
        time.sleep(0.05)
        for s in trap.strays:
            self._send(self.ecu.out, s)
            time.sleep(0.03)
        for o in self.others:
            self._send(o, trap.real)
            time.sleep(0.03)
        if len(trap.real) <= 7:
            for p in (0, 3, 7):
                uds_ecu.raw_send(self.ifname, at_priority(mcu2_boot.RESP, p) | EFF,
                                 single_frame(trap.real))
        time.sleep(self.pause)
        trap.real_at = time.monotonic()
        self._send(self.ecu.out, trap.real)
        trap.done.set()

    def box_requests(self):
        """The box's physical requests other than TesterPresent: (monotonic, bytes)."""
        return [(t, r) for t, r, f in list(self.ecu.requests)
                if not f and r[:1] != b"\x3e"]

    def window(self):
        """(first request of the box's sequence, its ECU reset), monotonic."""
        reqs = self.box_requests()
        return (reqs[0][0] if reqs else None), self.reset_at

    def trap_verdict(self, trap):
        """None when the box waited for the real answer, else what it did."""
        if trap.real_at is None:
            return "never sprung (seen %d of %d)" % (trap.seen, trap.nth)
        nxt = [(t, r) for t, r in self.box_requests() if t > trap.req_at]
        if nxt and nxt[0][0] < trap.real_at:
            return "next request %s came %.3f s before the real answer %s" % (
                nxt[0][1][:4].hex(), trap.real_at - nxt[0][0], trap.real.hex())
        return None


class MarkedEcu(uds_ecu.Ecu):
    """A client's ECU: each answer is the positive one with mark behind it
    (none to a suppressed request), journalled in answers."""

    def __init__(self, ifname, phys, resp, func, mark, **kw):
        self.mark = bytes(mark)
        self.answers = []
        super().__init__(ifname, phys, resp, func, script=self._answer_for, **kw)

    def _answer_for(self, req):
        if len(req) > 1 and req[1] & 0x80 and req[0] in (0x10, 0x11, 0x19, 0x27, 0x28, 0x31,
                                                         0x3E, 0x85):
            return None
        ans = bytes([(req[0] + 0x40) & 0xFF]) + bytes(req[1:3]) + self.mark
        self.answers.append(ans)
        return [(0, ans)]


class HeldEcu(uds_ecu.Ecu):
    """A client's ECU that answers every request 0x78, and again each period
    while held; release() sends the final answer (service + 0x40, the
    request's next two bytes, mark) for the last request."""

    def __init__(self, ifname, phys, resp, func, mark, period=1.0, **kw):
        self.mark = bytes(mark)
        self.period = period
        self.last = None
        self.held = threading.Event()
        self.finals = []
        super().__init__(ifname, phys, resp, func, script=self._hold, **kw)
        self.kt = threading.Thread(target=self._keep, daemon=True)
        self.kt.start()

    def _hold(self, req):
        if len(req) > 1 and req[1] & 0x80 and req[0] == 0x3E:
            return None
        self.last = bytes(req)
        self.held.set()
        return [(0, bytes([0x7F, req[0], 0x78]))]

    def _keep(self):
        while not self.stop:
            time.sleep(self.period)
            if self.held.is_set() and self.last:
                try:
                    self.out.send(bytes([0x7F, self.last[0], 0x78]))
                except OSError:
                    pass

    def release(self):
        self.held.clear()
        if self.last:
            ans = bytes([(self.last[0] + 0x40) & 0xFF]) + self.last[1:3] + self.mark
            self.finals.append(ans)
            self.out.send(ans)
            return ans
        return None


class FcWaitEcu:
    """A client's ECU on raw frames that holds a long request on the bus: it
    answers each first frame on phys with flow-control WAIT every period
    while held (the sender's flow-control timer starts again at each); on
    release() it sends clear-to-send (no block size), takes the rest and
    answers (service + 0x40, mark) in a single frame. requests: the
    requests it had whole."""

    def __init__(self, ifname, phys, resp, mark, period=0.3, pad=0xCC):
        import socket
        import struct
        self.struct = struct
        self.phys, self.resp, self.mark, self.period, self.pad = (phys | EFF, resp | EFF,
                                                                  bytes(mark), period, pad)
        self.s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        self.s.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER,
                          struct.pack("=II", self.phys, EFF | socket.CAN_EFF_MASK))
        self.s.bind((ifname,))
        self.held = threading.Event()
        self.first = threading.Event()
        self.requests = []
        self.waits = 0
        self.stop = False
        self.buf, self.total = b"", 0
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()
        self.k = threading.Thread(target=self._keep, daemon=True)
        self.k.start()

    def _send(self, data):
        self.s.send(self.struct.pack("=IB3x8s", self.resp, 8, data.ljust(8, bytes([self.pad]))))

    def _keep(self):
        while not self.stop:
            time.sleep(self.period)
            if self.held.is_set():
                self.waits += 1
                self._send(b"\x31\x00\x00")

    def _run(self):
        import select
        while not self.stop:
            r, _, _ = select.select([self.s], [], [], 0.1)
            if not r:
                continue
            f = self.s.recv(16)
            d = f[8:8 + f[4]]
            if not d:
                continue
            kind = d[0] >> 4
            if kind == 1:
                self.total = ((d[0] & 0x0F) << 8) | d[1]
                self.buf = d[2:8]
                self.held.set()
                self.first.set()
                self._send(b"\x31\x00\x00")
            elif kind == 2 and self.total:
                self.buf += d[1:8]
                if len(self.buf) >= self.total:
                    req, self.buf, self.total = self.buf[:self.total], b"", 0
                    self.requests.append(req)
                    ans = bytes([(req[0] + 0x40) & 0xFF]) + self.mark
                    self._send(bytes([len(ans)]) + ans)

    def release(self):
        self.held.clear()
        self._send(b"\x30\x00\x00")

    def close(self):
        self.stop = True
        self.t.join(2)
        self.k.join(2)
        self.s.close()
