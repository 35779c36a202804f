#!/usr/bin/python3
"""A simulated telematics platform for the box's platform link, written from
the message formats (registration, authentication, heartbeat, general
responses, the four-phase key exchange), independently of the box's code.

It listens on TCP (loopback in the test box), answers in the cipher kind the
box uses, and records every frame with its header bits and decrypted body.
Faults are set on the object by the tests:

  silent            answer nothing at all
  withhold          set of message ids (or serials, as ("seq", n)) left
                    unacknowledged
  results           message id -> result of its general response
  refuse            accept and close every connection at once
  stop_reading      stop reading the socket (the box's send buffer fills)
  phase_reply       phase -> function(plain body) -> reply body, or None for
                    silence (the key-exchange faults)
  replies           message id -> function(platform, msg, plain body) that
                    answers in place of the platform's own answer
  credential        what a registration is answered with

and by calls: drop(), send_raw(bytes), send(Msg, cipher), set_time(tuple).

As a program: tsp_peer.py [--port N] [--root-key HEX --root-iv HEX]
[--key HEX --iv HEX] serves until killed and prints one line per frame,
and the decoded fields of every location report and driving-event record.
"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jt808  # noqa: E402
import inspector_bodies  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

ID_KEEP = 0x0002
ID_AUTH = 0x0102
ID_REG = 0x0100
ID_AUTH_UP = 0x0FB0
ID_AUTH_DOWN = 0x8FB0
ID_USUAL = 0x8001
ID_REG_RESP = 0x8100
ID_SET_SPEC = 0x8FB3
REPORTS = (0x0200, 0x0FB1, 0x0FB2)


def ecb_enc(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


def ecb_dec(key, block):
    d = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    return d.update(block) + d.finalize()


def imsi_block(imsi):
    return jt808.pad(imsi.encode())[:16]


class Frame:
    """One frame the box sent: its message (body decrypted when it could be)
    and the body as it was on the wire."""

    def __init__(self, msg, wire, plain_ok, t):
        self.msg = msg
        self.wire = wire
        self.plain_ok = plain_ok
        self.time = t

    @property
    def id(self):
        return self.msg.id

    def __repr__(self):
        return "Frame(%r)" % (self.msg,)


class Platform:
    def __init__(self, port=0, root_key=None, root_iv=None, key=None, iv=None,
                 imsi="460011234567890", credential=b"PEERCRED42", rcvbuf=0):
        self.root_key = root_key
        self.root_iv = root_iv
        self.key = key          # the session key the box uses
        self.iv = iv
        self.imsi = imsi
        self.credential = credential
        # the platform's own values of the key exchange
        self.akey = os.urandom(16)
        self.a_iv = os.urandom(16)
        self.rand1 = os.urandom(16)
        self.new_skey = os.urandom(16)
        self.new_s_iv = os.urandom(16)
        self.rand2 = None
        self.silent = False
        self.withhold = set()
        self.results = {}
        self.refuse = False
        self.stop_reading = False
        self.phase_reply = {}
        self.replies = {}
        self.frames = []
        self.drops = []
        self.connections = 0
        self.accepted_creds = []
        self.seq = 0
        self.lock = threading.RLock()
        self.conn = None
        self.srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if rcvbuf:
            # a small window, so that a platform that stops reading soon
            # fills the box's send buffer
            self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.srv.bind(("127.0.0.1", port))
        self.srv.listen(8)
        self.port = self.srv.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)
        self.thread.start()

    # ---- queries of the tests
    def of(self, mid):
        with self.lock:
            return [f for f in self.frames if f.id == mid]

    def wait(self, pred, timeout=60.0, step=0.05):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                v = pred()
            if v:
                return v
            time.sleep(step)
        with self.lock:
            return pred()

    def wait_count(self, mid, n, timeout=60.0):
        return self.wait(lambda: len(self.of(mid)) >= n, timeout)

    # ---- actions
    def close(self):
        self.running = False
        try:
            self.srv.close()
        except OSError:
            pass
        self.drop()

    def drop(self):
        with self.lock:
            c, self.conn = self.conn, None
        if c:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    def send_raw(self, data):
        with self.lock:
            c = self.conn
        if c:
            try:
                c.sendall(data)
            except OSError:
                pass

    def send(self, m, cipher="auto"):
        """Frames m; auto: the session cipher when the box uses one."""
        with self.lock:
            self.seq = (self.seq + 1) & 0xFFFF
            m.seq = self.seq
            body = m.body
            if cipher == "auto":
                cipher = "session" if (self.box_enc and m.body and self.key) else "plain"
            if cipher == "session":
                m.enc = jt808.ENC_AES128_CBC
                body = jt808.cbc_encrypt(self.key, self.iv, m.body)
            elif cipher == "root":
                m.enc = jt808.ENC_AES128_CBC
                body = jt808.cbc_encrypt(self.root_key, self.root_iv, m.body)
            else:
                m.enc = 0
            self.send_raw(jt808.pack(m, body))

    def usual(self, req, result=0):
        body = struct.pack(">HHB", req.seq, req.id, result)
        self.send(jt808.Msg(id=ID_USUAL, body=body))

    def set_time(self, bcd):
        """0x8FB3 with the one item 513 (set time), bcd six bytes."""
        body = struct.pack(">HIH", 1, 513, 6) + bytes(bcd)
        self.send(jt808.Msg(id=ID_SET_SPEC, body=body))

    # ---- serving
    box_enc = 0

    def _accept_loop(self):
        while self.running:
            try:
                c, _ = self.srv.accept()
            except OSError:
                return
            if self.refuse:
                c.close()
                continue
            self.drop()
            with self.lock:
                self.conn = c
                self.connections += 1
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        reader = jt808.Reader(jt808.Keys(), decrypt_ids_root=())
        while True:
            while self.stop_reading and self.conn is c:
                time.sleep(0.05)
            try:
                data = c.recv(4096)
            except OSError:
                data = b""
            if not data:
                break
            for m in reader.feed(data):
                self._handle(m)
            with self.lock:
                self.drops += reader.drops
            reader.drops = []
        with self.lock:
            if self.conn is c:
                self.conn = None
        c.close()

    def _decrypt(self, m):
        wire = m.body
        if not m.enc or not wire:
            return wire, True
        try:
            if m.id == ID_REG:
                return jt808.cbc_decrypt(self.root_key, self.root_iv, wire), True
            return jt808.cbc_decrypt(self.key, self.iv, wire), True
        except (ValueError, TypeError):
            return wire, False

    def _handle(self, m):
        with self.lock:
            plain, ok = self._decrypt(m)
            wire = m.body
            m.body = plain
            self.frames.append(Frame(m, wire, ok, time.monotonic()))
            if m.id != ID_AUTH_UP:
                self.box_enc = m.enc
            if self.silent:
                return
            if m.id in self.withhold or ("seq", m.seq) in self.withhold:
                return
            if m.id in self.replies:
                self.replies[m.id](self, m, plain)
            elif m.id == ID_REG:
                reply = struct.pack(">HB", m.seq, self.results.get(ID_REG, 0)) + self.credential
                self.send(jt808.Msg(id=ID_REG_RESP, body=reply),
                          "root" if m.enc else "plain")
            elif m.id == ID_AUTH:
                res = self.results.get(ID_AUTH, 0 if plain == self.credential else 1)
                if res == 0:
                    self.accepted_creds.append(plain)
                self.usual(m, res)
            elif m.id == ID_AUTH_UP:
                self._phase(m, plain)
            elif m.id in (ID_KEEP,) + REPORTS:
                self.usual(m, self.results.get(m.id, 0))

    def _phase(self, m, b):
        if not b:
            return
        phase = b[0]
        reply = None
        if phase in self.phase_reply:
            reply = self.phase_reply[phase](b)
        elif phase == 1 and len(b) == 17 and \
                ecb_dec(self.root_key, b[1:17]) == imsi_block(self.imsi):
            reply = (bytes([1]) + ecb_enc(self.root_key, self.akey) + bytes(16)
                     + ecb_enc(self.root_key, self.a_iv) + bytes(16) + self.rand1)
        elif phase == 2 and len(b) == 49 and ecb_dec(self.akey, b[1:17]) == self.rand1:
            self.rand2 = b[33:49]
            reply = bytes([2, 0]) + ecb_enc(self.akey, self.rand2) + bytes(16)
        elif phase == 3 and len(b) == 18:
            rand3 = b[2:18]
            reply = (bytes([3]) + ecb_enc(self.akey, self.new_skey) + bytes(16)
                     + ecb_enc(self.root_key, self.new_s_iv) + bytes(16)
                     + ecb_enc(self.new_skey, rand3) + bytes(16))
            # from now on the box uses the new session key
            self.key, self.iv = self.new_skey, self.new_s_iv
        elif phase == 4 and len(b) == 18 and self.key is not None and \
                ecb_dec(self.key, b[2:18]) == imsi_block(self.imsi):
            reply = bytes([4, 0])
        if reply is not None:
            self.send(jt808.Msg(id=ID_AUTH_DOWN, body=reply), "plain")


def main(argv):
    opts = {}
    i = 1
    while i + 1 < len(argv):
        opts[argv[i].lstrip("-")] = argv[i + 1]
        i += 2
    hexopt = lambda k: bytes.fromhex(opts[k]) if k in opts else None  # noqa: E731
    p = Platform(int(opts.get("port", "5000")), hexopt("root-key"), hexopt("root-iv"),
                 hexopt("key"), hexopt("iv"), opts.get("imsi", "460011234567890"))
    print("platform: listening on 127.0.0.1:%d" % p.port, flush=True)
    shown = 0
    # the inspector's bodies decoded and checked as they come
    checker = inspector_bodies.Checker()
    while True:
        time.sleep(0.2)
        with p.lock:
            new = p.frames[shown:]
            shown = len(p.frames)
        for f in new:
            print("platform: got 0x%04x seq %d enc %d resend %d len %d" % (
                f.id, f.msg.seq, f.msg.enc, f.msg.resend, len(f.msg.body)), flush=True)
            if f.id in (0x0200, 0x0FB1):
                try:
                    text, _ = checker.check(f.id, f.msg.body)
                    print("platform:   " + text, flush=True)
                except inspector_bodies.BodyError as e:
                    print("platform:   bad body: %s" % e, flush=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
