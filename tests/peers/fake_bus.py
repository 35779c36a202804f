#!/usr/bin/python3
"""A session bus of its own making for the OTA server: it listens on a unix
socket, takes EXTERNAL authentication, answers the bus's own methods
(Hello, RequestName, AddMatch, GetNameOwner, ...) as a bus would, tells
the server that a client owns "com.quelvo.TBOX.OTA.Client", and speaks
for that client: method calls to the server with any serial, their
answers recorded by the serial they answer. At any moment it can stop
reading what the server writes (the socket fills and the server's writes
stay unwritten), or stop answering the bus's own methods, and then read
and answer again. Speaks the D-Bus wire format itself
(little-endian messages, header fields 1 PATH .. 8 SIGNATURE).

    bus = FakeBus("/run/fake-bus.sock")
    bus.accept(60)                       # the server connected and started
    bus.call(SELF, "getVersions")        # ("reply", [values]) / ("error", name)
    bus.reading.clear()                  # reads nothing from now on
"""
import os
import socket
import struct
import threading
import time

import dbus_raw as raw

BUS = raw.BUS
BUS_PATH = raw.BUS_PATH
CLIENT = "com.quelvo.TBOX.OTA.Client"
SERVER = "com.quelvo.TBOX.OTA.Server"
PATH = "/com/quelvo/TBOX/OTA/Server"
PREFIX = "com.quelvo.TBOX.OTA.Server."
SERVER_UNIQUE = ":1.1"
CLIENT_UNIQUE = ":1.7"
STRANGER_UNIQUE = ":1.9"


def parse_body(sig, body):
    """The values of body for the letters of sig that are i, u, s, o, g, y,
    ay, ai, au (the rest stop the parse)."""
    out, i = [], 0
    for s in raw.split_sig(sig):
        if s in ("i", "u"):
            i += -i % 4
            out.append(struct.unpack_from("<i" if s == "i" else "<I", body, i)[0])
            i += 4
        elif s in ("s", "o"):
            i += -i % 4
            n = struct.unpack_from("<I", body, i)[0]
            out.append(body[i + 4:i + 4 + n].decode(errors="replace"))
            i += 5 + n
        elif s == "g":
            n = body[i]
            out.append(body[i + 1:i + 1 + n].decode())
            i += 2 + n
        elif s == "y":
            out.append(body[i])
            i += 1
        elif s in ("ay", "ai", "au"):
            i += -i % 4
            n = struct.unpack_from("<I", body, i)[0]
            i += 4
            if s != "ay":
                i += -i % 4  # int32 elements: aligned already
            data = body[i:i + n]
            out.append(bytes(data) if s == "ay" else list(
                struct.unpack("<%d%s" % (n // 4, "i" if s == "ai" else "I"), data)))
            i += n
        else:
            break
    return out


class FakeBus:
    def __init__(self, path):
        self.path = path
        if os.path.lexists(path):
            os.unlink(path)
        self.ls = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.ls.bind(path)
        self.ls.listen(4)
        self.address = "unix:path=" + path
        self.s = None
        self.lock = threading.Lock()
        self.cond = threading.Condition()
        # cleared: nothing is read from the server (its writes stay in the
        # socket); answering cleared: the bus's own methods go unanswered
        self.reading = threading.Event()
        self.answering = threading.Event()
        # (bytes, seconds): a slow bus, reading so much after each pause
        self.trickle = None
        self.serial = 1000
        self.answers = {}       # reply serial -> [answers]
        self.strays = []        # answers to no call of ours
        self.signals = []       # (member, values)
        self.bus_calls = []     # (member, values) the server asked the bus
        self.unanswered = []    # bus calls left unanswered meanwhile
        self.sent = set()       # serials of our calls
        self.got = 0            # bytes read from the server
        self.closed = False

    # ---- the connection
    def accept(self, timeout=60.0):
        """The next connection of the server, authenticated and reading."""
        if self.s:
            self.drop()
        self.ls.settimeout(timeout)
        s, _ = self.ls.accept()
        s.settimeout(timeout)
        self.s, self.buf, self.closed = s, b"", False
        self.answers, self.strays, self.signals, self.bus_calls = {}, [], [], []
        self.unanswered, self.sent = [], set()
        self.trickle = None
        self._auth()
        s.settimeout(None)
        self.reading.set()
        self.answering.set()
        self.thread = threading.Thread(target=self._read_loop, args=(s,), daemon=True)
        self.thread.start()

    def drop(self):
        try:
            self.s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.s.close()
        self.reading.set()
        self.thread.join(30)
        self.s = None

    def _line(self):
        while b"\r\n" not in self.buf:
            part = self.s.recv(4096)
            assert part, "the server left during authentication"
            self.buf += part
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _auth(self):
        while not self.buf:
            part = self.s.recv(4096)
            assert part, "the server left before authentication"
            self.buf += part
        assert self.buf[:1] == b"\0", self.buf[:40]
        self.buf = self.buf[1:]
        while True:
            line = self._line()
            if line.startswith(b"AUTH EXTERNAL"):
                self.s.sendall(b"OK " + b"0123456789abcdef0123456789abcdef" + b"\r\n")
            elif line.startswith(b"AUTH"):
                self.s.sendall(b"REJECTED EXTERNAL\r\n")
            elif line == b"NEGOTIATE_UNIX_FD":
                self.s.sendall(b"ERROR\r\n")
            elif line == b"BEGIN":
                return
            else:
                self.s.sendall(b"ERROR\r\n")

    def _message(self, s):
        while True:
            m, self.buf = raw.split_message(self.buf)
            if m:
                return m
            self.reading.wait()
            trickle = self.trickle
            if trickle:
                time.sleep(trickle[1])
            try:
                part = s.recv(trickle[0] if trickle else 1 << 16)
            except OSError:
                part = b""
            if not part:
                return None
            self.got += len(part)
            self.buf += part

    def _read_loop(self, s):
        while True:
            m = self._message(s)
            if m is None:
                with self.cond:
                    self.closed = True
                    self.cond.notify_all()
                return
            assert m[:1] == b"l", m[:16]
            f = raw.Flooder.fields(m)
            body = raw.Flooder.body(m)
            kind = m[1]
            vals = parse_body(f.get(8, ""), body)
            with self.cond:
                if kind == raw.METHOD_CALL and f.get(6) == BUS:
                    self.bus_calls.append((f.get(3), vals))
                    if self.answering.is_set():
                        self._answer_bus(m, f, vals)
                    else:
                        self.unanswered.append((m, f, vals))
                elif kind in (raw.METHOD_RETURN, raw.ERROR):
                    r = ("reply", vals) if kind == raw.METHOD_RETURN else ("error", f.get(4))
                    rs = f.get(5)
                    if rs in self.sent:
                        self.answers.setdefault(rs, []).append(r)
                    else:
                        self.strays.append((rs, r))
                elif kind == raw.SIGNAL:
                    self.signals.append((f.get(3), vals))
                self.cond.notify_all()

    def answer_again(self):
        """The bus answers its own methods again, those left first."""
        with self.cond:
            self.answering.set()
            left, self.unanswered = self.unanswered, []
            for m, f, vals in left:
                self._answer_bus(m, f, vals)

    def _answer_bus(self, m, f, vals):
        serial = struct.unpack_from("<I", m, 8)[0]
        member = f.get(3)
        if member == "Hello":
            self._return(serial, "s", [SERVER_UNIQUE])
        elif member == "RequestName":
            self._return(serial, "u", [1])
            self._signal_to_server("NameAcquired", "s", [vals[0]])
            if vals and vals[0] == SERVER:
                # the client is already there when the server comes
                self.bus_signal("NameOwnerChanged", "sss", [CLIENT, "", CLIENT_UNIQUE])
        elif member == "ReleaseName":
            self._return(serial, "u", [1])
        elif member in ("AddMatch", "RemoveMatch"):
            self._return(serial)
        elif member == "GetNameOwner":
            if vals and vals[0] == CLIENT:
                self._return(serial, "s", [CLIENT_UNIQUE])
            elif vals and vals[0] == SERVER:
                self._return(serial, "s", [SERVER_UNIQUE])
            else:
                self._error(serial, "org.freedesktop.DBus.Error.NameHasNoOwner")
        elif member == "NameHasOwner":
            self._return(serial, "u", [1 if vals and vals[0] in (CLIENT, SERVER) else 0])
        elif member == "GetId":
            self._return(serial, "s", ["0123456789abcdef0123456789abcdef"])
        else:
            self._error(serial, "org.freedesktop.DBus.Error.UnknownMethod")

    # ---- what the bus writes
    def next_serial(self):
        self.serial += 1
        return self.serial

    def write(self, data):
        with self.lock:
            self.s.sendall(data)

    def _return(self, reply_serial, sig="", args=()):
        fields = [(5, "u", reply_serial), (6, "s", SERVER_UNIQUE), (7, "s", BUS)]
        self.write(raw.message(raw.METHOD_RETURN, self.next_serial(), fields, sig, args))

    def _error(self, reply_serial, name):
        fields = [(4, "s", name), (5, "u", reply_serial), (6, "s", SERVER_UNIQUE), (7, "s", BUS)]
        self.write(raw.message(raw.ERROR, self.next_serial(), fields))

    def _signal_to_server(self, member, sig, args):
        fields = [(1, "o", BUS_PATH), (2, "s", BUS), (3, "s", member), (6, "s", SERVER_UNIQUE),
                  (7, "s", BUS)]
        self.write(raw.message(raw.SIGNAL, self.next_serial(), fields, sig, args))

    def bus_signal(self, member, sig, args, sender=BUS):
        """A signal of the bus's own interface (sender: who the bus says sent it)."""
        fields = [(1, "o", BUS_PATH), (2, "s", BUS), (3, "s", member), (7, "s", sender)]
        self.write(raw.message(raw.SIGNAL, self.next_serial(), fields, sig, args))

    def call_msg(self, iface, member, sig="", args=(), sender=CLIENT_UNIQUE, serial=None):
        """One method call to the server (bytes) and its serial."""
        serial = serial or self.next_serial()
        fields = [(1, "o", PATH), (2, "s", PREFIX + iface), (3, "s", member),
                  (6, "s", SERVER_UNIQUE), (7, "s", sender)]
        if sender == CLIENT_UNIQUE:
            self.sent.add(serial)
        return raw.message(raw.METHOD_CALL, serial, fields, sig, args), serial

    def send_call(self, iface, member, sig="", args=(), sender=CLIENT_UNIQUE):
        m, serial = self.call_msg(iface, member, sig, args, sender)
        self.write(m)
        return serial

    def wait_answer(self, serial, timeout):
        end = time.monotonic() + timeout
        with self.cond:
            while serial not in self.answers and not self.closed:
                left = end - time.monotonic()
                if left <= 0:
                    return ("silence", None)
                self.cond.wait(left)
            return self.answers[serial][0] if serial in self.answers else ("closed", None)

    def call(self, iface, member, sig="", args=(), timeout=60.0):
        """As ota_client.Client.call: ("reply", [values]) / ("error", name) /
        ("silence", None)."""
        return self.wait_answer(self.send_call(iface, member, sig, args), timeout)

    def twice(self):
        """The serials of our calls answered more than once, and answers to
        serials we never used."""
        with self.cond:
            return ({s: a for s, a in self.answers.items() if len(a) > 1}, list(self.strays))

    def close(self):
        if self.s:
            self.drop()
        self.ls.close()
        if os.path.lexists(self.path):
            os.unlink(self.path)
