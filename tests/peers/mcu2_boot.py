#!/usr/bin/python3
"""MCU2's bootloader as the box's flash flow sees it over UDS on can1 (kernel
ISO-TP sockets through uds_ecu.Ecu): a state machine that takes the
programming sequence only in its order (extended session, DTC setting off,
communication off, programming session, seed, key, fingerprint, erase,
RequestDownload, TransferData with counters, TransferExit, integrity check,
dependency check, reset), checks block counters and lengths, refuses a
download to flash that no erase covered (RAM ranges, where a flash driver
goes, need none), keeps the image per download address and records every
violation. The key is the first 4
bytes of HMAC-MD5 over the level byte and the seed under the secret; faults
on command (an NRC or silence at a step, a routine status, a seed length, a
maximum-block field). Functional requests (on FUNC) are taken as physical
ones are. A request of the session, DTC setting, communication or seed steps
sent again right after it (the flash flow tries those again when their
answer has not come in time, as on a busy machine) is answered as it was,
in the state it left, and noted in repeats, not as an error. Once reset,
MCU2 runs its application, which this peer does not play: it answers
nothing more. Also builds flash packages in their file layout.

BootProcess is the same bootloader in a process of its own, for a caller
whose interpreter is busy with other peers: the flash flow gives each answer
its P2 (150 ms in the sample), which a thread waiting for a busy caller's
interpreter lock can miss on a loaded machine. Run as a program, this file
is that process: Boot's arguments as JSON in argv[1], "ready" once it
listens, and at a line "report" (or the end of its input) what it was asked
as one JSON line."""
import hashlib
import hmac
import json
import os
import struct
import subprocess
import sys
import time

import uds_ecu

PHYS, RESP, FUNC = 0x18DA4AF1, 0x18DAF14A, 0x18DB33F1
SECRET = bytes.fromhex("6B78622D6D6375322D746573742D6B6579")
SEED, MAX_BLOCK = b"\x5a\xa5\x12\x34", b"\x20\x0f\xff"


def package(files, version=1):
    """files: (type, driver, checksum bytes, [(address, data)]). The package."""
    base = 8 + 16 * len(files)
    recs, blocks = b"", b""
    for typ, drv, cs, segs in files:
        blk = cs + b"".join(struct.pack("<II", a, len(d)) for a, d in segs)
        blk += b"".join(d for _, d in segs)
        recs += struct.pack("<BBHIIHH", typ, 0, drv, base + len(blocks), len(blk), len(segs),
                            len(cs))
        blocks += blk
    return struct.pack("<IBBH", base + len(blocks), version, 0, len(files)) + recs + blocks


class Boot:
    ORDER = [b"\x10\x03", b"\x85\x02", b"\x28\x03\x03", b"\x10\x02", b"\x27\x01", b"\x27\x02"]
    # the steps whose request the flow may send more than once (the key is
    # sent once)
    REPEATABLE = 5

    def __init__(self, ifname="can1", secret=SECRET, seed=SEED, max_block=MAX_BLOCK, ram=()):
        self.secret, self.seed, self.max_block = secret, seed, max_block
        self.faults = {}       # request prefix -> answer bytes (b"" silence)
        self.step = 0          # position in ORDER
        self.unlocked = False
        self.erased = []
        self.ram = list(ram)   # [(from, to)]: writable without an erase
        self.ranges = []       # erased [(from, to)]
        self.image = {}        # download address -> bytes
        self.addr = None
        self.remaining = 0
        self.seq = 1
        self.errors = []
        self.repeats = []      # requests sent again after their step, as hex
        self.log = []          # every physical request's first bytes
        self.reset = False
        self.reset_at = None   # time.monotonic() of the reset's answer
        self.ecu = uds_ecu.Ecu(ifname, PHYS, RESP, FUNC, script=self.script)

    def close(self):
        self.ecu.close()

    def key(self):
        return hmac.new(self.secret, b"\x01" + self.seed, hashlib.md5).digest()[:4]

    def nrc(self, sid, code):
        return [(0, bytes([0x7F, sid, code]))]

    def step_answer(self, req):
        """The positive answer to a request of the steps before the key."""
        sid = req[0]
        if sid == 0x10:
            return [(0, bytes([0x50, req[1], 0x00, 0x32, 0x01, 0xF4]))]
        if sid == 0x27 and req[1] == 1:
            return [(0, b"\x67\x01" + self.seed)]
        return [(0, bytes([sid + 0x40]) + req[1:2])]

    def script(self, req):
        if self.reset:
            return None
        for prefix, ans in self.faults.items():
            if req.startswith(prefix):
                return [(0, ans)] if ans else None
        sid = req[0]
        if sid == 0x3E:
            return None if len(req) > 1 and req[1] & 0x80 else [(0, b"\x7E\x00")]
        self.log.append(bytes(req[:2]))
        if self.step < len(self.ORDER):
            want = self.ORDER[self.step]
            if not req.startswith(want):
                if 0 < self.step <= self.REPEATABLE and req.startswith(self.ORDER[self.step - 1]):
                    self.repeats.append(req[:3].hex())
                    return self.step_answer(req)
                self.errors.append("out of order: %s at step %d" % (req[:3].hex(), self.step))
                return self.nrc(sid, 0x24)
            self.step += 1
            if sid == 0x27 and req[1] == 2:
                if req[2:] != self.key():
                    self.step -= 1
                    return self.nrc(0x27, 0x35)
                self.unlocked = True
            return self.step_answer(req)
        if sid == 0x2E:
            return [(0, b"\x6E" + req[1:3])]
        if sid == 0x31:
            if req[2:4] == b"\xFF\x00":
                self.erased.append(bytes(req[4:]))
                if len(req) >= 13 and req[4] == 0x44:
                    start, length = struct.unpack(">II", req[5:13])
                    self.ranges.append((start, start + length))
            return [(0, b"\x71" + req[1:4] + b"\x00")]
        if sid == 0x34:
            addr, size = struct.unpack(">II", req[3:11])
            if not any(a <= addr and addr + size <= b for a, b in self.ranges + self.ram):
                self.errors.append("download to %x..%x where nothing was erased" % (
                    addr, addr + size))
                return self.nrc(0x34, 0x70)
            self.addr, self.remaining = addr, size
            self.image.setdefault(self.addr, b"")
            self.seq = 1
            return [(0, b"\x74" + self.max_block)]
        if sid == 0x36:
            if self.addr is None or req[1] != self.seq & 0xFF:
                self.errors.append("block %d where %d was due" % (req[1], self.seq & 0xFF))
                return self.nrc(0x36, 0x73)
            data = bytes(req[2:])
            if len(data) > self.remaining:
                self.errors.append("more data than requested")
                return self.nrc(0x36, 0x71)
            self.image[self.addr] += data
            self.remaining -= len(data)
            self.seq += 1
            return [(0, b"\x76" + req[1:2])]
        if sid == 0x37:
            if self.remaining:
                self.errors.append("transfer exit with %d bytes due" % self.remaining)
            self.addr = None
            return [(0, b"\x77")]
        if sid == 0x11:
            self.reset = True
            self.reset_at = time.monotonic()
            return [(0, b"\x51\x01")]
        return self.nrc(sid, 0x11)


def _state(boot):
    return {"errors": boot.errors, "reset": boot.reset, "reset_at": boot.reset_at,
            "repeats": boot.repeats,
            "image": {str(a): d.hex() for a, d in boot.image.items()},
            "erased": [e.hex() for e in boot.erased], "log": [q.hex() for q in boot.log]}


class BootProcess:
    """Boot (same arguments) served by a child process; after close() it
    holds what Boot would: errors, reset, reset_at, repeats, image, erased,
    log."""

    def __init__(self, ifname="can1", secret=SECRET, seed=SEED, max_block=MAX_BLOCK, ram=()):
        args = {"ifname": ifname, "secret": secret.hex(), "seed": seed.hex(),
                "max_block": max_block.hex(), "ram": [list(r) for r in ram]}
        self.errors, self.reset, self.image, self.erased, self.log = [], False, {}, [], []
        self.reset_at, self.repeats = None, []
        self.p = subprocess.Popen([sys.executable, os.path.abspath(__file__), json.dumps(args)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        # as long as the child takes: it ends at once when it cannot start
        if self.p.stdout.readline().strip() != "ready":
            self.p.wait()
            raise RuntimeError("the bootloader did not start (status %s)" % self.p.returncode)

    def close(self):
        if self.p is None:
            return
        p, self.p = self.p, None
        try:
            p.stdin.write("report\n")
            p.stdin.close()
            st = json.loads(p.stdout.readline() or "{}")
        except (OSError, ValueError):
            st = {}
        p.stdout.close()
        p.wait()
        self.errors = st.get("errors", ["no report from the bootloader's process"])
        self.reset = st.get("reset", False)
        self.reset_at = st.get("reset_at")
        self.repeats = st.get("repeats", [])
        self.image = {int(a): bytes.fromhex(d) for a, d in st.get("image", {}).items()}
        self.erased = [bytes.fromhex(e) for e in st.get("erased", [])]
        self.log = [bytes.fromhex(q) for q in st.get("log", [])]


def main():
    a = json.loads(sys.argv[1])
    boot = Boot(a["ifname"], bytes.fromhex(a["secret"]), bytes.fromhex(a["seed"]),
                bytes.fromhex(a["max_block"]), [tuple(r) for r in a["ram"]])
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() == "report":
            break
    boot.close()
    print(json.dumps(_state(boot)), flush=True)


if __name__ == "__main__":
    main()
