#!/usr/bin/python3
"""The production line's end-of-line tester, on the box's CAN channel 2
(can1 in the test box), with python-can.

Requests are 8-byte standard frames 0x6E2; the box answers with 8-byte
extended frames 0x100006E3: data[0] = request data[0] + 0x40 (10 for the
test-mode control), data[1] echoed, the result bytes, 0xFF fill. The test
mode is unlocked with a challenge (10 00 15) and its key (10 00 16 K): K is
the first byte of HMAC-MD5 under the secret over the challenge byte.

Line commands on stdin, one answer line each:
  send HEX16 [timeout=S]   -> ok HEX16 | none | bad WHY   (one request, its answer)
  unlock                   -> ok | fail WHY
  key K [timeout=S]        -> ok HEX16 | none
  challenge [timeout=S]    -> ok C | none
  flood N HEX16            -> ok sent=N
  drain [timeout=S]        -> ok n=K frames=ID:HEX,...  (every frame until quiet)
  quit
Options: --channel can1, --secret HEX, --timeout S; --run runs every item
in the line's order (the serial number written and read back, the sleep
test 54 01 (--wake S: its wake-up within S seconds), the power cut 54 02
last), a "pass NAME ..." or "fail NAME ..." line each, exit 0 when all pass; --hostile sends wrong lengths, extended and remote frames,
unknown codes, every key in a row after three wrong ones (none unlocks; the
right key does after the 10 s wait) and a flood, and checks that only the
table answers.
"""
import argparse
import hashlib
import hmac
import os
import random
import sys
import time

import can

REQ_ID = 0x6E2
RESP_ID = 0x100006E3


class Tester:
    def __init__(self, channel, secret, timeout):
        self.bus = can.Bus(interface="socketcan", channel=channel,
                           receive_own_messages=False)
        self.secret = secret
        self.timeout = timeout
        self.challenge_value = None

    def close(self):
        self.bus.shutdown()

    def raw(self, data, ext=False, rtr=False, dlc=None):
        msg = can.Message(arbitration_id=REQ_ID, is_extended_id=ext,
                          is_remote_frame=rtr, data=b"" if rtr else bytes(data),
                          dlc=len(data) if dlc is None else dlc)
        self.bus.send(msg)

    def flush(self):
        while self.bus.recv(0) is not None:
            pass

    def answer(self, timeout=None):
        """The next answer frame's 8 bytes, or None in time."""
        end = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            m = self.bus.recv(left)
            if m is None:
                return None
            if m.is_extended_id and m.arbitration_id == RESP_ID:
                return bytes(m.data)

    def ask(self, data, timeout=None):
        self.flush()
        self.raw(data)
        return self.answer(timeout)

    @staticmethod
    def check(req, ans):
        """None when the answer is well formed for the request, else why."""
        if len(ans) != 8:
            return "length %d" % len(ans)
        want0 = 0x10 if req[0] == 0x10 else (req[0] + 0x40) & 0xFF
        if ans[0] != want0 or ans[1] != req[1]:
            return "header %02x %02x" % (ans[0], ans[1])
        return None

    def key_of(self, c):
        return hmac.new(self.secret, bytes([c]), hashlib.md5).digest()[0]

    def challenge(self, timeout=None):
        a = self.ask(bytes([0x10, 0, 0x15, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF]), timeout)
        if a is None or a[:3] != bytes([0x10, 0, 0x15]):
            return None
        self.challenge_value = a[3]
        return a[3]

    def key(self, k, timeout=None):
        return self.ask(bytes([0x10, 0, 0x16, k, 0xFF, 0xFF, 0xFF, 0xFF]), timeout)

    def unlock(self):
        c = self.challenge()
        if c is None:
            return "no challenge"
        if not 1 <= c <= 254:
            return "challenge %d" % c
        a = self.key(self.key_of(c))
        if a != bytes([0x10, 0, 0x13, 1, 0xFF, 0xFF, 0xFF, 0xFF]):
            return "key answer %s" % (a.hex() if a else "none")
        return None

    def leave(self):
        return self.ask(bytes([0x10, 0, 0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF]))


def req(*b):
    return bytes(b) + bytes([0xFF] * (8 - len(b)))


def decode(a):
    return a.hex()


def run_line(t, serial, wake=0.0):
    """Every item in the line's order; (name, ok, detail) each. wake: how
    long the box's wake-up answer (64 01) to the sleep test may take, 0 when
    the box is not to sleep (the ignition on)."""
    out = []

    def item(name, data, check=None, timeout=None):
        a = t.ask(data, timeout)
        if a is None:
            out.append((name, False, "none"))
            return None
        why = t.check(data, a)
        if why is None and check:
            why = check(a)
        out.append((name, why is None, why or decode(a)))
        return a

    why = t.unlock()
    out.append(("unlock", why is None, why or "test mode"))
    if why:
        return out
    item("switches", req(0x11, 0x01, 0xFF, 0xFF))
    for led in (0x04, 0x08, 0x10):
        item("output on %02x" % led, req(0x21, 0x01, led, 0),
             lambda a, led=led: None if a[2] == led else "mask")
        item("output off %02x" % led, req(0x21, 0x02, led, 0))
    for part in (1, 2, 3, 4):
        item("gnss %d" % part, req(0x31, 0x01, part),
             (lambda a: None if a[3] == 1 else "not 1") if part == 1 else None)
    for part in (1, 2):
        item("motion %d" % part, req(0x31, 0x04, part))
    item("modem", req(0x31, 0x05, 1))
    item("online", req(0x31, 0x05, 2))
    item("spi", req(0x34, 0x01), lambda a: None if a[2] == 1 else "loopback %d" % a[2])
    item("handshake", req(0x34, 0x02))
    item("version", req(0x42, 0x01))
    item("supply", req(0x53, 0x01))
    for code, parts in ((0x60, 4), (0x61, 3), (0x62, 3), (0x63, 2)):
        for p in range(1, parts + 1):
            item("identity %02x %02x" % (code, p), req(code, p))
    sn = serial
    item("serial 1", bytes([0x43, 1]) + sn[0:6])
    item("serial 2", bytes([0x43, 2]) + sn[6:12])
    # the last part writes the boot partition (force_ro, dd, sync), the first
    # read reads it back (dd): slow on a loaded machine, and an answer after
    # the time-out would be taken for the next item's
    slow = max(t.timeout, 30.0)
    item("serial 3", bytes([0x43, 3]) + sn[12:16] + b"\xff\xff", timeout=slow)
    back = b""
    for p in (1, 2, 3):
        a = item("serial read %d" % p, req(0x41, p), timeout=slow)
        if a:
            back += a[2:8] if p < 3 else a[2:6]
    out.append(("serial equal", back == sn, back.hex()))
    for step in (1, 2, 3, 4, 5, 6):
        item("wlan %d" % step, req(0x31, 0x03, step))
    item("radio sleep", req(0x31, 0x02, 1))
    item("radio on", req(0x31, 0x02, 2))
    # the sleep test, woken by MCU2 when the box sleeps (with the ignition on
    # it refuses after its answer), then the power cut last
    item("sleep", req(0x54, 0x01), lambda a: None if a[2] == 1 else "result %d" % a[2])
    if wake:
        a = t.answer(wake)
        out.append(("wake", a is not None and a[:2] == bytes([0x64, 1]),
                    a.hex() if a else "none"))
    item("power cut", req(0x54, 0x02), lambda a: None if a[2] == 1 else "result %d" % a[2])
    a = t.leave()
    out.append(("leave", a == req(0x10, 0, 0x13, 0), a.hex() if a else "none"))
    return out


def hostile(t):
    out = []
    t.leave()
    for n in range(8):
        t.flush()
        t.raw(bytes([0x10, 0, 0x15, 0, 0, 0, 0, 0][:n]))
        out.append(("length %d" % n, t.answer(0.3) is None, ""))
    t.flush()
    t.raw(bytes([0x10, 0, 0x15, 0, 0, 0, 0, 0]), ext=True)
    out.append(("extended", t.answer(0.3) is None, ""))
    t.flush()
    t.raw(b"", rtr=True, dlc=8)
    out.append(("remote", t.answer(0.3) is None, ""))
    out.append(("before unlock", t.ask(req(0x42, 1), 0.3) is None, ""))
    # Three wrong keys, then every key in a row, the right one first: after
    # the third wrong key no key is looked at for 10 s, so none unlocks.
    c = t.challenge()
    good = t.key_of(c) if c is not None else -1
    bad = (good ^ 0x5A) & 0xFF
    odd = 0
    # (the first odd answer ends the run: in test mode no key is answered)
    for k in [bad] * 3 + [good] + [k for k in range(256) if k != good]:
        if odd == 0 and k == good:
            sent = time.monotonic()
        if odd == 0 and t.key(k) != req(0x10, 0, 0x13, 0):
            odd += 1
    out.append(("256 keys do not unlock", odd == 0 and c is not None, "%d odd" % odd))
    # The right key after the wait does. The wait runs from the third wrong
    # key's arrival, after it was sent; keys the box took later than that
    # lengthen it, so the tester asks again until the box answers.
    a = None
    while time.monotonic() < sent + 300:
        a = t.key(good)
        if a != req(0x10, 0, 0x13, 0):
            break
        time.sleep(1)
    waited = time.monotonic() - sent
    out.append(("right key after the wait", a == req(0x10, 0, 0x13, 1) and waited >= 10,
                "%s after %.1f s" % (a.hex() if a else "none", waited)))
    for data in (req(0x31, 0x01, 5), req(0x31, 0x02, 3), req(0x21, 0x03), req(0x60, 5),
                 req(0x43, 4), req(0x41, 4), req(0xFF, 0xFF)):
        out.append(("unknown %s" % data[:3].hex(), t.ask(data, 0.3) is None, ""))
    rnd = random.Random(os.getpid())
    bad = 0
    for _ in range(200):
        d = bytes([rnd.choice([0x11, 0x21, 0x31, 0x34, 0x42, 0x53, 0x60, 0x61, 0x62, 0x63,
                               0x70, 0x99]), rnd.randrange(0, 8)] +
                  [rnd.randrange(0, 256) for _ in range(6)])
        if d[0] == 0x31 and d[1] == 0x03:
            continue
        t.flush()
        t.raw(d)
        # The box answers in order: whatever comes before the answer to a
        # version request belongs to the random one.
        t.raw(req(0x42, 1))
        got = []
        while True:
            a = t.answer(10)
            if a is None:
                bad += 1
                break
            if a[:2] == bytes([0x82, 1]) and not (d[0] == 0x42 and d[1] == 1 and not got):
                break
            got.append(a)
        if len(got) > 1 or any(t.check(d, a) is not None for a in got):
            bad += 1
    out.append(("random codes", bad == 0, "%d malformed" % bad))
    t.flush()
    for _ in range(10000):
        try:
            t.raw(req(0x10, 0, 0x17))
        except can.CanError:
            time.sleep(0.001)
    out.append(("flood", True, ""))
    time.sleep(0.5)
    t.flush()
    a = t.ask(req(0x42, 1), 5)
    out.append(("alive after flood", a is not None and a[:2] == bytes([0x82, 1]),
                a.hex() if a else "none"))
    t.leave()
    return out


def commands(t):
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        opts = dict(x.split("=", 1) for x in w[1:] if "=" in x)
        args = [x for x in w[1:] if "=" not in x]
        tmo = float(opts["timeout"]) if "timeout" in opts else None
        try:
            if w[0] == "quit":
                break
            if w[0] == "send":
                data = bytes.fromhex(args[0])
                a = t.ask(data, tmo)
                if a is None:
                    print("none")
                else:
                    why = t.check(data, a) if len(data) == 8 else None
                    print(("bad %s " % why if why else "ok ") + a.hex())
            elif w[0] == "unlock":
                why = t.unlock()
                print("fail " + why if why else "ok")
            elif w[0] == "challenge":
                c = t.challenge(tmo)
                print("none" if c is None else "ok %d" % c)
            elif w[0] == "key":
                a = t.key(int(args[0], 0), tmo)
                print("none" if a is None else "ok " + a.hex())
            elif w[0] == "flood":
                n = int(args[0])
                for _ in range(n):
                    try:
                        t.raw(bytes.fromhex(args[1]))
                    except can.CanError:
                        time.sleep(0.001)
                print("ok sent=%d" % n)
            elif w[0] == "drain":
                frames = []
                while True:
                    m = t.bus.recv(tmo or 0.5)
                    if m is None:
                        break
                    frames.append("%x:%s" % (m.arbitration_id, bytes(m.data).hex()))
                print("ok n=%d frames=%s" % (len(frames), ",".join(frames)))
            else:
                print("error unknown command")
        except (ValueError, IndexError) as e:
            print("error %s" % e)
        sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--channel", default="can1")
    ap.add_argument("--secret", required=True, help="hex")
    ap.add_argument("--timeout", type=float, default=3.0)
    ap.add_argument("--serial", default="4b58423030303030303030303030303137")
    ap.add_argument("--run", action="store_true")
    ap.add_argument("--hostile", action="store_true")
    ap.add_argument("--wake", type=float, default=0.0,
                    help="with --run: seconds to wait for the wake-up after the sleep test")
    a = ap.parse_args()
    t = Tester(a.channel, bytes.fromhex(a.secret), a.timeout)
    try:
        if a.run or a.hostile:
            results = run_line(t, bytes.fromhex(a.serial)[:16], a.wake) if a.run else hostile(t)
            ok = True
            for name, passed, detail in results:
                print("%s %s %s" % ("pass" if passed else "fail", name, detail))
                ok = ok and passed
            sys.stdout.flush()
            return 0 if ok else 1
        commands(t)
        return 0
    finally:
        t.close()


if __name__ == "__main__":
    sys.exit(main())
