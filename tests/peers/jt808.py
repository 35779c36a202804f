#!/usr/bin/python3
"""The platform's side of the box's 0x7E-framed protocol: frames, escaping,
check code and the AES-128-CBC body ciphers.

Written from the message format, independently of the box's C++ code, so
that each checks the other. Used as a library by the simulated platform and
as a command-line filter by the unit tests:

  jt808.py encode [--key HEX --iv HEX] [--root-key HEX --root-iv HEX]
      reads message lines, writes one line of frame hex per message
  jt808.py decode [--key HEX --iv HEX] [--root-key HEX --root-iv HEX]
      reads the hex of a byte stream, writes one line per message found,
      "drop <reason>" for every frame thrown away, and "rest <hex>" last

A message line is: id enc multi resend number seq total num cipher body,
numbers in hex (number 12 hex digits, body hex or "-" for none), cipher one
of plain, session, root, asis (how the body is turned into wire bytes).
"""

import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

FLAG = 0x7E
ESC = 0x7D
HEADER_LEN = 12
MULTI_HEADER_LEN = 16
BODY_MAX = 1023
FRAME_MAX = 2 * (MULTI_HEADER_LEN + BODY_MAX + 1) + 2

ENC_NONE = 0
ENC_AES128_CBC = 2

ID_RESP = 0x0001
ID_REG = 0x0100
ID_AUTH_UPLINK = 0x0FB0
ID_USUAL_RESP = 0x8001
ID_REG_RESP = 0x8100


class Msg:
    def __init__(self, id=0, enc=0, multi=0, resend=0, number=bytes(6),
                 seq=0, total=0, num=0, body=b""):
        self.id = id
        self.enc = enc
        self.multi = multi
        self.resend = resend
        self.number = bytes(number)
        self.seq = seq
        self.total = total
        self.num = num
        self.body = bytes(body)
        self.length = len(self.body)  # the length field as received

    def __repr__(self):
        return ("Msg(id=0x%04x enc=%d multi=%d resend=%d seq=%d mp=%d/%d body=%s)"
                % (self.id, self.enc, self.multi, self.resend, self.seq,
                   self.total, self.num, self.body.hex()))


def escape(data):
    out = bytearray()
    for b in data:
        if b == FLAG:
            out += b"\x7d\x02"
        elif b == ESC:
            out += b"\x7d\x01"
        else:
            out.append(b)
    return bytes(out)


def unescape(data):
    out = bytearray()
    i = 0
    n = len(data)
    while i < n:
        b = data[i]
        if b == ESC and i + 1 < n and data[i + 1] in (0x01, 0x02):
            out.append(FLAG if data[i + 1] == 0x02 else ESC)
            i += 2
        else:
            out.append(b)
            i += 1
    return bytes(out)


def check_code(data):
    c = 0
    for b in data:
        c ^= b
    return c


def pad(data, block=16):
    n = block - len(data) % block
    return bytes(data) + bytes([n]) * n


def unpad(data):
    if not data:
        raise ValueError("empty")
    n = data[-1]
    if n < 1 or n > len(data) or data[-n] != n:
        raise ValueError("bad padding")
    return data[:-n]


def cbc_encrypt(key, iv, data):
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(pad(data)) + e.finalize()


def cbc_decrypt(key, iv, data):
    if not data or len(data) % 16:
        raise ValueError("not whole blocks")
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    return unpad(d.update(data) + d.finalize())


def prop_value(m, length):
    return ((length & 0x3FF) | ((m.enc & 7) << 10) | ((m.multi & 1) << 13)
            | ((m.resend & 1) << 14))


def pack(m, wire_body):
    """The frame of message m with wire_body as its body bytes."""
    if len(wire_body) > BODY_MAX:
        raise ValueError("body too long")
    raw = struct.pack(">HH6sH", m.id, prop_value(m, len(wire_body)), m.number, m.seq)
    if m.multi:
        raw += struct.pack(">HH", m.total, m.num)
    raw += wire_body
    raw += bytes([check_code(raw)])
    return bytes([FLAG]) + escape(raw) + bytes([FLAG])


class Keys:
    def __init__(self, key=None, iv=None, root_key=None, root_iv=None):
        self.key = key
        self.iv = iv
        self.root_key = root_key
        self.root_iv = root_iv


def decode_content(content, keys, decrypt_ids_root=(ID_REG,)):
    """One frame's bytes between its flags: a Msg, or raises ValueError."""
    raw = unescape(content)
    if len(raw) < HEADER_LEN + 1:
        raise ValueError("short frame")
    if check_code(raw[:-1]) != raw[-1]:
        raise ValueError("check code")
    mid, prop, number, seq = struct.unpack(">HH6sH", raw[:HEADER_LEN])
    m = Msg(id=mid, enc=(prop >> 10) & 7, multi=(prop >> 13) & 1,
            resend=(prop >> 14) & 1, number=number, seq=seq)
    head = HEADER_LEN
    if m.multi:
        if len(raw) < MULTI_HEADER_LEN + 1:
            raise ValueError("short frame")
        m.total, m.num = struct.unpack(">HH", raw[HEADER_LEN:MULTI_HEADER_LEN])
        head = MULTI_HEADER_LEN
    m.length = prop & 0x3FF
    if head + m.length > len(raw) - 1:
        raise ValueError("length field")
    body = raw[head:head + m.length]
    if m.enc and body:
        if m.id in decrypt_ids_root:
            if keys.root_key is not None:
                body = cbc_decrypt(keys.root_key, keys.root_iv, body)
        elif keys.key is not None:
            body = cbc_decrypt(keys.key, keys.iv, body)
    m.body = body
    return m


class Reader:
    """Takes frames out of a byte stream as it arrives. A bad frame is
    dropped but its closing flag opens the next one, so one lost flag loses
    only the frame it belonged to; an unterminated frame longer than any
    frame can be is dropped."""

    def __init__(self, keys, decrypt_ids_root=(ID_REG,)):
        self.keys = keys
        self.decrypt_ids_root = decrypt_ids_root
        self.buf = bytearray()
        self.drops = []

    def feed(self, data):
        self.buf += data
        out = []
        while True:
            start = self.buf.find(FLAG)
            if start < 0:
                self.buf.clear()
                return out
            del self.buf[:start]
            end = self.buf.find(FLAG, 1)
            if end < 0:
                if len(self.buf) > FRAME_MAX:
                    self.drops.append("unterminated")
                    self.buf.clear()
                return out
            content = bytes(self.buf[1:end])
            try:
                m = decode_content(content, self.keys, self.decrypt_ids_root)
            except ValueError as e:
                self.drops.append(str(e))
                del self.buf[:end]  # keep the closing flag
                continue
            del self.buf[:end + 1]
            out.append(m)


def wire_body(m, cipher, keys):
    if cipher == "plain" or cipher == "asis":
        return m.body
    if cipher == "session":
        return cbc_encrypt(keys.key, keys.iv, m.body)
    if cipher == "root":
        return cbc_encrypt(keys.root_key, keys.root_iv, m.body)
    raise ValueError("cipher " + cipher)


def parse_line(line):
    f = line.split()
    if len(f) != 10:
        raise ValueError("message line needs 10 fields: " + line)
    m = Msg(id=int(f[0], 16), enc=int(f[1], 16), multi=int(f[2], 16),
            resend=int(f[3], 16), number=bytes.fromhex(f[4]), seq=int(f[5], 16),
            total=int(f[6], 16), num=int(f[7], 16),
            body=b"" if f[9] == "-" else bytes.fromhex(f[9]))
    return m, f[8]


def format_msg(m):
    return "%04x %x %x %x %s %04x %04x %04x %03x %s" % (
        m.id, m.enc, m.multi, m.resend, m.number.hex(), m.seq, m.total, m.num,
        m.length, m.body.hex() if m.body else "-")


def main(argv):
    args = argv[1:]
    if not args or args[0] not in ("encode", "decode"):
        sys.stderr.write(__doc__)
        return 2
    mode = args[0]
    opts = {}
    i = 1
    while i < len(args):
        if not args[i].startswith("--") or i + 1 >= len(args):
            sys.stderr.write("bad argument %s\n" % args[i])
            return 2
        opts[args[i][2:]] = bytes.fromhex(args[i + 1])
        i += 2
    keys = Keys(opts.get("key"), opts.get("iv"), opts.get("root-key"), opts.get("root-iv"))
    if mode == "encode":
        for line in sys.stdin:
            if not line.strip():
                continue
            m, cipher = parse_line(line)
            print(pack(m, wire_body(m, cipher, keys)).hex())
        return 0
    reader = Reader(keys)
    data = bytes.fromhex("".join(sys.stdin.read().split()))
    for m in reader.feed(data):
        print(format_msg(m))
    for d in reader.drops:
        print("drop " + d.replace(" ", "_"))
    print("rest " + (reader.buf.hex() if reader.buf else "-"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
