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
  read_pace         bytes a second read from the socket (0: all that comes),
                    as behind a slow radio link
  phase_reply       phase -> function(plain body) -> reply body, or None for
                    silence (the key-exchange faults)
  replies           message id -> function(platform, msg, plain body) that
                    answers in place of the platform's own answer
  credential        what a registration is answered with

and by calls: drop(), send_raw(bytes), send(Msg, cipher), set_time(tuple),
request(id, body) and answer(seq, id) (or ask(id, body)) for the platform's
requests, whose bodies the module's encoders build (settings_body,
special_body, ...) and whose replies its decoders read; malformed(id) lists the
bodies the box must refuse.

As a program: tsp_peer.py [--host ADDR] [--port N] [--imsi DIGITS] [--root-key HEX --root-iv HEX]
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
ID_SET_SPECIAL = 0x8FB3
REPORTS = (0x0200, 0x0FB1, 0x0FB2)
# the box's transfers the platform acknowledges (results[id] chooses the result)
ID_UP_RET = 0x0108
ID_RECORD_UP = 0x0700
ID_DIAG_UP = 0x0FB5
ID_MULTI_REQ = 0x8003
ID_DIAG = 0x8FB5
TRANSFERS = (ID_UP_RET, ID_RECORD_UP, ID_DIAG_UP)


def ecb_enc(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


def ecb_dec(key, block):
    d = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    return d.update(block) + d.finalize()


def imsi_block(imsi):
    return jt808.pad(imsi.encode())[:16]


def terminal_number(imsi):
    """The header's terminal number of a box with this IMSI: its last 12
    digits, two to a byte, a shorter one right-aligned behind zeros."""
    digits = ("0" * 12 + (imsi or ""))[-12:]
    try:
        return bytes.fromhex(digits)
    except ValueError:
        return None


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
                 imsi="460011234567890", credential=b"PEERCRED42", rcvbuf=0,
                 host="127.0.0.1"):
        self.root_key = root_key
        self.root_iv = root_iv
        self.key = key          # the session key the box uses
        self.iv = iv
        self.imsi = imsi
        # the box's terminal number: the IMSI's last 12 digits in BCD; a
        # frame with another is recorded and left unanswered
        self.number = terminal_number(imsi)
        self.wrong_numbers = []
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
        self.read_pace = 0
        self.phase_reply = {}
        self.replies = {}
        self.frames = []
        self.drops = []
        self.connections = 0
        self.accepted_creds = []
        self.seq = 0
        self.sent_at = {}
        self.lock = threading.RLock()
        self.conn = None
        self.open_conns = set()
        self.srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if rcvbuf:
            # a small window, so that a platform that stops reading soon
            # fills the box's send buffer
            self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.srv.bind((host, port))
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
        with self.lock:
            old, self.open_conns = self.open_conns, set()
        for c in old:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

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

    def send(self, m, cipher="auto", seq=None):
        """Frames m; auto: the session cipher when the box uses one. seq: the
        serial to send it with (a re-send keeps its serial), instead of the
        next one."""
        with self.lock:
            if seq is None:
                self.seq = (self.seq + 1) & 0xFFFF
                m.seq = self.seq
            else:
                m.seq = seq & 0xFFFF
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
            self.sent_at[m.seq] = time.monotonic()
            self.send_raw(jt808.pack(m, body))

    def send_many(self, msgs):
        """Frames every message of msgs with the next serials and sends them
        in one write; returns their serials."""
        with self.lock:
            wire = b""
            for m in msgs:
                self.seq = (self.seq + 1) & 0xFFFF
                m.seq = self.seq
                body = m.body
                if self.box_enc and m.body and self.key:
                    m.enc = jt808.ENC_AES128_CBC
                    body = jt808.cbc_encrypt(self.key, self.iv, m.body)
                else:
                    m.enc = 0
                self.sent_at[m.seq] = time.monotonic()
                wire += jt808.pack(m, body)
            self.send_raw(wire)
            return [m.seq for m in msgs]

    def usual(self, req, result=0):
        body = struct.pack(">HHB", req.seq, req.id, result)
        self.send(jt808.Msg(id=ID_USUAL, body=body))

    def request(self, mid, body):
        """Sends request mid with body; returns its serial."""
        with self.lock:
            self.send(jt808.Msg(id=mid, body=body))
            return self.seq

    def answer(self, seq, mid, timeout=30.0):
        """The box's answer to request (seq, mid): ("result", n) for a
        general response, ("reply", Frame) for a 0x0104 or 0x0107 whose reply
        serial is seq (0x0107 carries none: the first after the request), or
        None."""
        def find():
            for f in self.frames:
                b = f.msg.body
                if f.id == ID_RESP and len(b) == 5 and decode_usual(b)[:2] == (seq, mid):
                    return ("result", b[4])
                if f.id == ID_SET_RESP and len(b) >= 2 and struct.unpack(">H", b[:2])[0] == seq:
                    return ("reply", f)
                if f.id == ID_ATTR_RESP and mid == ID_GET_ATTR and f.time >= sent:
                    return ("reply", f)
            return None
        sent = self.sent_at.get(seq, 0.0)
        return self.wait(find, timeout)

    def ask(self, mid, body, timeout=30.0):
        """request() and answer() in one."""
        return self.answer(self.request(mid, body), mid, timeout)

    def set_time(self, bcd):
        """0x8FB3 with the one item 513 (set time), bcd six bytes."""
        body = struct.pack(">HIH", 1, 513, 6) + bytes(bcd)
        self.send(jt808.Msg(id=ID_SET_SPECIAL, body=body))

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
            # the old connection stays until the box closes it: a platform
            # does not end a session because another one began
            with self.lock:
                self.conn = c
                self.open_conns.add(c)
                self.connections += 1
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        reader = jt808.Reader(jt808.Keys(), decrypt_ids_root=())
        while True:
            while self.stop_reading and self.conn is c:
                time.sleep(0.05)
            pace = self.read_pace
            try:
                # a paced read takes a tenth of a second's worth at a time
                data = c.recv(max(64, pace // 10) if pace else 4096)
            except OSError:
                data = b""
            if not data:
                break
            for m in reader.feed(data):
                self._handle(m)
            with self.lock:
                self.drops += reader.drops
            reader.drops = []
            if pace:
                time.sleep(len(data) / float(pace))
        with self.lock:
            if self.conn is c:
                self.conn = None
            self.open_conns.discard(c)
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
            if m.number != self.number:
                self.wrong_numbers.append(m)
                return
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
            elif m.id in (ID_KEEP,) + REPORTS + TRANSFERS:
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


# ---- the platform's requests: its own encoders, decoders of the box's
# replies, and malformed variants

ID_RESP = 0x0001
ID_SET_RESP = 0x0104
ID_ATTR_RESP = 0x0107
ID_SETTINGS = 0x8103
ID_GET_ALL = 0x8104
ID_CTL_KXB = 0x8105
ID_GET_SOME = 0x8106
ID_GET_ATTR = 0x8107
ID_UPDATE = 0x8108
ID_RECORD_QUERY = 0x8700
ID_RECORD_SET = 0x8701
ID_CAR_CTRL = 0x8FB4
REQUESTS = (ID_SETTINGS, ID_GET_ALL, ID_CTL_KXB, ID_GET_SOME, ID_GET_ATTR, ID_UPDATE,
            ID_RECORD_QUERY, ID_RECORD_SET, ID_SET_SPECIAL, ID_CAR_CTRL)

# link parameters whose values are 4-byte integers; the others are texts
INT_PARAMS = (0x0001, 0x0002, 0x0003, 0x0018, 0x0020, 0x0029)


def bcd(fields):
    """Two-digit numbers as BCD bytes: bcd((19, 8, 5)) == b"\x19\x08\x05"."""
    return bytes((v // 10) << 4 | (v % 10) for v in fields)


def settings_body(items, count=None):
    """0x8103: count byte, items {id u32, length u8, value}. An item is
    (id, int) for the integer parameters, (id, bytes or str) for texts, or
    (id, value, length) to give a length byte of its own."""
    out = b""
    for it in items:
        pid, v = it[0], it[1]
        if isinstance(v, int):
            raw = struct.pack(">I", v & 0xFFFFFFFF)
        else:
            raw = v.encode() if isinstance(v, str) else bytes(v)
        length = it[2] if len(it) > 2 else len(raw)
        out += struct.pack(">IB", pid, length) + raw
    return bytes([len(items) if count is None else count]) + out


def get_settings_body(ids, count=None):
    """0x8106: count byte and the ids (u32 each)."""
    return bytes([len(ids) if count is None else count]) + b"".join(
        struct.pack(">I", i) for i in ids)


def special_item(sid, value, length=None):
    """One 0x8FB3 item {id u32, length u16, value}."""
    value = value.encode() if isinstance(value, str) else bytes(value)
    return struct.pack(">IH", sid, len(value) if length is None else length) + value


def special_body(items, count=None):
    """0x8FB3: count u16 and items (already encoded by special_item, or
    (id, value) pairs)."""
    raw = [i if isinstance(i, (bytes, bytearray)) else special_item(*i) for i in items]
    return struct.pack(">H", len(raw) if count is None else count) + b"".join(raw)


def ctl_kxb_body(cmd, fields, trailing=False):
    """0x8105: command byte and the fields joined with ";"."""
    raw = [f.encode() if isinstance(f, str) else bytes(f) for f in fields]
    return bytes([cmd]) + b";".join(raw) + (b";" if trailing else b"")


def car_ctrl_body(cid, param=None):
    """0x8FB4: id u16 and, when given, the parameter byte."""
    return struct.pack(">H", cid) + (b"" if param is None else bytes([param]))


def record_query_body(start, end, max_cnt, command=0x10):
    """0x8700: command, start and end (BCD YY MM DD hh mm ss), maximum u16."""
    return bytes([command]) + bcd(start) + bcd(end) + struct.pack(">H", max_cnt)


def decode_usual(body):
    """A general response 0x0001: (reply serial, reply id, result)."""
    if len(body) != 5:
        raise ValueError("general response of %d bytes" % len(body))
    return struct.unpack(">HHB", body)


def decode_settings_reply(body):
    """0x0104: (reply serial, count, [(id, value)]), integers as int for the
    integer parameters, texts as bytes. Raises ValueError when the items do
    not tile the body."""
    if len(body) < 3:
        raise ValueError("0x0104 of %d bytes" % len(body))
    seq, count = struct.unpack(">HB", body[:3])
    items, pos = [], 3
    while pos < len(body):
        if len(body) - pos < 5:
            raise ValueError("item header cut at %d" % pos)
        pid, length = struct.unpack(">IB", body[pos:pos + 5])
        pos += 5
        if len(body) - pos < length:
            raise ValueError("item 0x%x runs past the end" % pid)
        raw = body[pos:pos + length]
        pos += length
        if pid in INT_PARAMS:
            if length != 4:
                raise ValueError("integer 0x%x of %d bytes" % (pid, length))
            items.append((pid, struct.unpack(">I", raw)[0]))
        else:
            items.append((pid, raw))
    return seq, count, items


def decode_attributes(body):
    """0x0107 as a dict; raises ValueError when it is cut or too long."""
    if len(body) < 44 + 1:
        raise ValueError("0x0107 of %d bytes" % len(body))
    strip = lambda b: b.rstrip(b"\0")  # noqa: E731
    a = {"type": struct.unpack(">H", body[:2])[0], "mfrs": strip(body[2:7]),
         "model": strip(body[7:27]), "id": strip(body[27:34]), "iccid": body[34:44]}
    pos = 44
    for name in ("hardware", "software"):
        if pos >= len(body):
            raise ValueError("0x0107 cut before the %s version" % name)
        n = body[pos]
        if len(body) - pos - 1 < n:
            raise ValueError("0x0107 %s version runs past the end" % name)
        a[name] = body[pos + 1:pos + 1 + n]
        pos += 1 + n
    if len(body) - pos != 2:
        raise ValueError("0x0107 with %d bytes after the versions" % (len(body) - pos))
    a["gnss"], a["comm"] = body[pos], body[pos + 1]
    return a


def multi_req_body(seq, nums):
    """0x8003: the first sub-packet's serial, the count, the numbers."""
    return struct.pack(">HB", seq, len(nums)) + b"".join(struct.pack(">H", n) for n in nums)


def reassemble(frames):
    """The box's split messages among frames (first sends, bit 14 clear), as
    [(first serial, total, body, pieces)], each checked: bit 13, mp.total the
    same in every piece, mp.num 1..total in order, consecutive serials, 992
    bytes in every piece but the last. Raises AssertionError on a fault."""
    out = []
    cur = None
    for f in frames:
        m = f.msg
        if not m.multi or m.resend:
            continue
        if m.num == 1:
            assert cur is None, "a new split message before the last piece: %r" % (m,)
            cur = [m.seq, m.total, b"", []]
        assert cur is not None, "a piece without its first: %r" % (m,)
        assert m.total == cur[1], (m, cur[1])
        assert m.num == len(cur[3]) + 1, (m, len(cur[3]))
        assert m.seq == (cur[0] + m.num - 1) & 0xFFFF, (m, cur[0])
        cur[2] += m.body
        cur[3].append(f)
        if m.num == m.total:
            for p in cur[3][:-1]:
                assert len(p.msg.body) == 992, p
            assert 0 < len(m.body) <= 992, m
            out.append(tuple(cur))
            cur = None
    return out


EMPTY_RECORD_FRAME = bytes([0x55, 0x7A, 0x10, 0x00, 0x00, 0x00, 0x3F])


def decode_record_upload(body):
    """0x0700: (reply serial, records of 241 bytes each with a right check
    byte), or (serial, None) for the empty frame. Raises AssertionError."""
    assert len(body) >= 3 and body[2] == 0x10, body[:3].hex()
    seq = struct.unpack(">H", body[:2])[0]
    rest = body[3:]
    if rest == EMPTY_RECORD_FRAME:
        return seq, None
    assert rest and len(rest) % 241 == 0, len(rest)
    recs = [rest[i:i + 241] for i in range(0, len(rest), 241)]
    for r in recs:
        x = 0
        for b in r[:240]:
            x ^= b
        assert x == r[240], "check byte of %s" % r[:12].hex()
    return seq, recs


def malformed(mid, rnd=None):
    """Bodies the box must refuse for request mid: empty, cut, random,
    oversized and headers that lie about their length."""
    import random
    rnd = rnd or random.Random(mid)
    n = rnd.randrange(1, 64)
    if n in (2, 3, 14, 15):
        n += 2  # the lengths some requests take whole
    noise = [bytes(rnd.randrange(256) for _ in range(k)) for k in (n, 1000)]
    if mid in (ID_CTL_KXB, ID_RECORD_QUERY):
        # a command byte that is no command
        noise = [b"\xee" + b[1:] for b in noise]
    out = [("random", noise[0]), ("largest", noise[1])]
    if mid in (ID_GET_ALL, ID_GET_ATTR):
        out += [("a byte", b"\0")]
    elif mid == ID_SETTINGS:
        out += [("empty", b""), ("count off", settings_body([(1, 30)], count=2)),
                ("item past the end", settings_body([(0x10, b"abc", 10)])),
                ("header cut", b"\x01\x00\x00"), ("id 4", settings_body([(4, 1)])),
                ("text with NUL", settings_body([(0x13, b"a\0b")]))]
    elif mid == ID_GET_SOME:
        out += [("empty", b""), ("count off", get_settings_body([1], count=2)),
                ("partial id", get_settings_body([1]) + b"\0\0"),
                ("unknown id", get_settings_body([4]))]
    elif mid == ID_CTL_KXB:
        out += [("empty", b""), ("command 3", ctl_kxb_body(3, ["x"])),
                ("command 1 cut", ctl_kxb_body(1, ["ftp://x", "d", "u"]))]
    elif mid in (ID_UPDATE, ID_RECORD_SET):
        out += [("empty", b""), ("13 bytes", bytes(13)), ("15 bytes", bytes(15))]
    elif mid == ID_RECORD_QUERY:
        out += [("empty", b""), ("14 bytes", bytes(14)),
                ("command 0x11", record_query_body((24, 1, 1, 0, 0, 0), (24, 1, 2, 0, 0, 0), 1,
                                                   0x11))]
    elif mid == ID_SET_SPECIAL:
        out += [("empty", b""), ("count off", special_body([(264, b"\x05")], count=2)),
                ("header cut", special_body([]) [:1] + b"\x01\x00\x00\x01"),
                ("length past the end", special_body([special_item(264, b"\x05", 0xFFFF)])),
                ("no setter", special_body([(1, b"\x05")])),
                ("time 30 February", special_body([(513, bcd((19, 2, 30, 11, 26, 46)))])),
                ("pass phrase of 7", special_body([(514, b"1234567")]))]
    elif mid == ID_CAR_CTRL:
        out += [("empty", b""), ("4 bytes", car_ctrl_body(0xB0A2) + b"\0\0"),
                ("0xB003", car_ctrl_body(0xB003, 1)), ("torque 101", car_ctrl_body(0xB0A1, 101)),
                ("torque missing", car_ctrl_body(0xB0A1))]
    return out


def main(argv):
    opts = {}
    i = 1
    while i + 1 < len(argv):
        opts[argv[i].lstrip("-")] = argv[i + 1]
        i += 2
    hexopt = lambda k: bytes.fromhex(opts[k]) if k in opts else None  # noqa: E731
    p = Platform(int(opts.get("port", "5000")), hexopt("root-key"), hexopt("root-iv"),
                 hexopt("key"), hexopt("iv"), opts.get("imsi", "460011234567890"),
                 host=opts.get("host", "127.0.0.1"))
    print("platform: listening on %s:%d" % (opts.get("host", "127.0.0.1"), p.port), flush=True)
    # --door-after SECONDS: one door lock command that long after the box's
    # login was accepted
    door_after = float(opts["door-after"]) if "door-after" in opts else None
    door_due = None
    door_seq = None
    shown = 0
    # the inspector's bodies decoded and checked as they come
    checker = inspector_bodies.Checker()
    while True:
        time.sleep(0.2)
        with p.lock:
            new = p.frames[shown:]
            shown = len(p.frames)
        if door_after is not None and door_due is None and p.accepted_creds:
            door_due = time.monotonic() + door_after
        if door_due is not None and door_seq is None and time.monotonic() >= door_due:
            door_seq = p.request(ID_CAR_CTRL, car_ctrl_body(0xB002, 1))
            print("platform: sent 0x8fb4 door lock seq %d" % door_seq, flush=True)
        for f in new:
            print("platform: got 0x%04x seq %d enc %d resend %d len %d" % (
                f.id, f.msg.seq, f.msg.enc, f.msg.resend, len(f.msg.body)), flush=True)
            if f.id == ID_RESP and door_seq is not None and len(f.msg.body) == 5:
                seq, mid, result = decode_usual(f.msg.body)
                if (seq, mid) == (door_seq, ID_CAR_CTRL):
                    print("platform:   door lock result %d" % result, flush=True)
            if f.id in REPORTS:
                try:
                    text, _ = checker.check(f.id, f.msg.body)
                    print("platform:   " + text, flush=True)
                except inspector_bodies.BodyError as e:
                    print("platform:   bad body: %s" % e, flush=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
