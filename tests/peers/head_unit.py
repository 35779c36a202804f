#!/usr/bin/python3
"""The vehicle's head unit, written from the box's head-unit link: a TCP
client of the box (2.2.2.2 port 7001 on the head-unit network).

A frame, both ways: 0x7E, then the content escaped (0x7D -> 7D 01,
0x7E -> 7D 02), then 0x7E. The content: checksum (the low 8 bits of the sum
of the bytes from the vendor field to the end of the body), version (2 bytes,
most significant first), vendor (2), device number (1), command (1), body.

Commands: LINK_PROBE 2 (box: body 00 1E every 30 s; any frame answers it),
BRIX_POWER_CTRL 3 (box: one byte, never answered), BRIX_ASK_VERSION 4
(box: empty; answer: the version text), BRIX_SEND_UPDATE_PACK 6 (box: a file
name; answer: one byte, 0 accepted), MEDIA_CTRL 80 (box: media id and code;
answer: one byte, 1 done), BRIX_CTRL 98 (box: function id (2 bytes), length,
data; answer: function id, length 1, resp_value), BRIX_OPTION_REPORT 99 (head
unit: screen, 0, option (2 bytes), time choice; box acknowledges with screen,
0, result), BRIX_STAT_REPORT 112 (head unit: one byte report; box
acknowledges with 0, or 1 for a report without body).

As a module: HeadUnit(host, port, source) with rcvbuf (the socket's
receive buffer, set before it connects, when not None), start(), stop(), frames
(decoded, in order), rawin (every byte received), wait_frame(cmd),
send(cmd, body), raw(bytes), and the
answering modes: media (1, 0, "empty" for an answer without body, "badsum"
for one that fails its checksum, or None for no answer), answers (media
values used once each, in order, before media), ctrl (resp_value or None), version (bytes), pack (byte), silent (answer nothing, probes
included), late (seconds before each answer), media_late (seconds before
each MEDIA_CTRL answer only, the answers kept in order while every other
frame is answered at once), hold (a threading.Event the answers wait for,
in order, while it is not set). media_sent counts the MEDIA_CTRL answers
sent.
"""
import queue
import socket
import threading
import time

FLAG, ESC = 0x7E, 0x7D
LINK_PROBE, BRIX_POWER_CTRL, BRIX_ASK_VERSION, BRIX_SEND_UPDATE_PACK = 2, 3, 4, 6
MEDIA_CTRL, BRIX_CTRL, BRIX_OPTION_REPORT, BRIX_STAT_REPORT = 80, 98, 99, 112


def escape(b):
    out = bytearray()
    for x in b:
        if x == ESC:
            out += b"\x7d\x01"
        elif x == FLAG:
            out += b"\x7d\x02"
        else:
            out.append(x)
    return bytes(out)


def unescape(b):
    out, i = bytearray(), 0
    while i < len(b):
        if b[i] == ESC and i + 1 < len(b) and b[i + 1] in (1, 2):
            out.append(ESC if b[i + 1] == 1 else FLAG)
            i += 2
        else:
            out.append(b[i])
            i += 1
    return bytes(out)


def pack(cmd, body=b"", version=0, vendor=0, device=0, cksum=None):
    rest = bytes([vendor >> 8, vendor & 0xFF, device, cmd]) + bytes(body)
    c = bytes([sum(rest) & 0xFF if cksum is None else cksum, version >> 8, version & 0xFF]) + rest
    return bytes([FLAG]) + escape(c) + bytes([FLAG])


def parse(buf):
    """(frames, rest): frames as (cmd, body), each checked."""
    frames = []
    while True:
        a = buf.find(FLAG)
        if a < 0:
            return frames, b""
        b = buf.find(FLAG, a + 1)
        if b < 0:
            return frames, buf[a:]
        c = unescape(buf[a + 1:b])
        if len(c) >= 7 and c[0] == sum(c[3:]) & 0xFF:
            frames.append((c[6], c[7:]))
            buf = buf[b + 1:]
        else:
            buf = buf[b:]


class HeadUnit:
    def __init__(self, host="2.2.2.2", port=7001, source=None):
        self.host, self.port, self.source = host, port, source
        self.rcvbuf = None
        self.sock = None
        self.frames = []
        self.rawin = b""
        self.lock = threading.Lock()
        self.media = 1
        self.answers = []
        self.ctrl = 0
        self.version = b"HU-1.0"
        self.pack_answer = 0
        self.silent = False
        self.late = 0.0
        self.media_late = 0.0
        self.media_sent = 0
        self.delayed = queue.Queue()
        self.hold = None
        self.closed = False
        self.thread = None

    def start(self, timeout=30.0):
        end = time.monotonic() + timeout
        while True:
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                if self.rcvbuf:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
                if self.source:
                    s.bind((self.source, 0))
                s.settimeout(1.0)
                s.connect((self.host, self.port))
                break
            except OSError:
                s.close()
                if time.monotonic() > end:
                    raise
                time.sleep(0.2)
        self.sock = s
        self.closed = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        threading.Thread(target=self._late_media, args=(s,), daemon=True).start()
        return self

    def stop(self):
        if self.sock:
            try:
                self.sock.close()
            except OSError:
                pass
        if self.thread:
            self.thread.join(5)

    def _run(self):
        buf = b""
        while True:
            try:
                d = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                d = b""
            if not d:
                self.closed = True
                return
            with self.lock:
                self.rawin += d
            frames, buf = parse(buf + d)
            for cmd, body in frames:
                with self.lock:
                    self.frames.append((cmd, body))
                self._answer(cmd, body)

    def _late_media(self, sock):
        """The MEDIA_CTRL answers held back by media_late, in order."""
        while self.sock is sock and not self.closed:
            try:
                due, body = self.delayed.get(timeout=1.0)
            except queue.Empty:
                continue
            time.sleep(max(0.0, due - time.monotonic()))
            if self.sock is sock:
                self._media_answer(body)

    def _media_answer(self, a):
        if a == "empty":
            self.send(MEDIA_CTRL, b"")
        elif a == "badsum":
            good = pack(MEDIA_CTRL, b"\x01")[1]
            self.send(MEDIA_CTRL, b"\x01", cksum=(good + 1) & 0xFF)
        elif a is not None:
            self.send(MEDIA_CTRL, bytes([a]))
        else:
            return
        with self.lock:
            self.media_sent += 1

    def _answer(self, cmd, body):
        if self.silent:
            return
        if self.late:
            time.sleep(self.late)
        hold = self.hold
        if hold is not None:
            hold.wait(120)
        if cmd == LINK_PROBE:
            self.send(LINK_PROBE, b"")
        elif cmd == MEDIA_CTRL:
            with self.lock:
                a = self.answers.pop(0) if self.answers else self.media
            if self.media_late:
                self.delayed.put((time.monotonic() + self.media_late, a))
            else:
                self._media_answer(a)
        elif cmd == BRIX_CTRL and len(body) >= 2 and self.ctrl is not None:
            self.send(BRIX_CTRL, body[:2] + bytes([1, self.ctrl]))
        elif cmd == BRIX_ASK_VERSION:
            self.send(BRIX_ASK_VERSION, self.version)
        elif cmd == BRIX_SEND_UPDATE_PACK:
            self.send(BRIX_SEND_UPDATE_PACK, bytes([self.pack_answer]))

    def send(self, cmd, body=b"", **kw):
        self.raw(pack(cmd, body, **kw))

    def raw(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            pass

    def seen(self, cmd=None):
        with self.lock:
            return [f for f in self.frames if cmd is None or f[0] == cmd]

    def wait_frame(self, cmd, count=1, timeout=30.0, body=None):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            got = [f for f in self.seen(cmd) if body is None or f[1] == body]
            if len(got) >= count:
                return got
            time.sleep(0.05)
        raise AssertionError("no frame %d (x%d) from the box; seen %r" % (cmd, count, self.seen()))

    def wait_closed(self, timeout=60.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.closed:
                return True
            time.sleep(0.1)
        raise AssertionError("the box kept the connection")
