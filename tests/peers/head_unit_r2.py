#!/usr/bin/python3
"""More of a hostile head unit and phone for the box's head-unit link, on
top of head_unit_hostile.py (written, as it is, from the link's frames and
the phone-app server's exchanges).

SlowHeadUnit(host, port, source, rcvbuf=None): a HostileHeadUnit whose
receive buffer can be made small before it connects, and whose reading can
be stopped (stop_reading()), let go again (read_freely()) or held to a
trickle (trickle(size, gap): size bytes every gap seconds).

after(seconds, fn, *args): fn run on a timer thread.

HeldControl(app, path, params): a phone-app control whose request is sent
but for its last `tail` bytes; finish() sends them (the box then has the
whole request), leave() closes the connection unread; result(), answers()
and closed are Control's.

splits(frame): every way of cutting a frame in two non-empty pieces.

Calls(client): update-display calls of the OTA client on its bus, each
sent without waiting; chain(member, sig, args, then) sends another call
the moment the first one's answer is read (then(outcome) gives its member,
signature and arguments, or None).
"""
import socket
import threading
import time

import head_unit as hu
from head_unit_hostile import Control, HostileHeadUnit
from phone_app import read_to_close
import ota_client


class SlowHeadUnit(HostileHeadUnit):
    def __init__(self, host="2.2.2.2", port=7001, source=None, rcvbuf=None):
        super().__init__(host, port, source)
        self.rcvbuf = rcvbuf
        self.reading = threading.Event()
        self.reading.set()
        self.read_size, self.read_gap = 4096, 0.0
        self.got = 0

    def barrier(self, timeout=60.0):
        """As HostileHeadUnit's, but ends early when the box has closed the link."""
        n = len(self.seen(hu.BRIX_STAT_REPORT))
        self.send(hu.BRIX_STAT_REPORT, bytes([10]))
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if len(self.seen(hu.BRIX_STAT_REPORT)) > n or self.closed:
                return not self.closed
            time.sleep(0.05)
        raise AssertionError("the box did not acknowledge the report; seen %r" % self.seen()[-8:])

    def stop_reading(self):
        self.reading.clear()

    def read_freely(self):
        self.read_size, self.read_gap = 4096, 0.0
        self.reading.set()

    def trickle(self, size, gap):
        self.read_size, self.read_gap = size, gap
        self.reading.set()

    def _run(self):
        buf = b""
        while True:
            if not self.reading.wait(0.5):
                if self.sock.fileno() < 0:
                    self.closed = True
                    return
                continue
            try:
                d = self.sock.recv(self.read_size)
            except socket.timeout:
                continue
            except OSError:
                d = b""
            if not d:
                self.closed = True
                return
            with self.lock:
                self.rawin += d
                self.got += len(d)
            frames, buf = hu.parse(buf + d)
            for cmd, body in frames:
                with self.lock:
                    self.frames.append((cmd, body))
                self._answer(cmd, body)
            if self.read_gap:
                time.sleep(self.read_gap)


def after(seconds, fn, *args):
    t = threading.Timer(seconds, fn, args)
    t.daemon = True
    t.start()
    return t


def splits(frame):
    return [(frame[:k], frame[k:]) for k in range(1, len(frame))]


class HeldControl(Control):
    def __init__(self, app, path, params, tail=1, timeout=90.0):
        self.app, self.timeout = app, timeout
        data = app.request(path, app.common_body(params))
        self.head, self.tail = data[:-tail], data[-tail:]
        self.raw, self.closed, self.error = b"", False, None
        self.sock = socket.create_connection((app.host, app.port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.sendall(self.head)
        self.done = threading.Event()
        self.thread = None

    def finish(self):
        """The rest of the request; the answer is read on a thread."""
        self.sock.sendall(self.tail)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            self.raw, self.closed = read_to_close(self.sock, self.timeout)
        except OSError as e:
            self.error = e
        finally:
            self.sock.close()
            self.done.set()

    def leave(self):
        self.sock.close()
        self.done.set()


class Calls:
    """Update-display calls of the OTA client, each outcome in a list of its own."""

    def __init__(self, client, iface="HUAPI_1"):
        self.c, self.iface = client, iface

    def send(self, member, sig="", args=(), timeout=60.0):
        out = []
        self.c.call_async(self.iface, member, sig, list(args), out, timeout=timeout)
        return out

    def chain(self, member, sig, args, then, timeout=60.0):
        """(first's outcomes, next's outcomes): the next call goes from the
        reply handler of the first, before anything else is read."""
        first, nxt = [], []

        def done(outcome):
            first.append(outcome)
            follow = then(outcome)
            if follow:
                m, s, a = follow
                self.c.call_async(self.iface, m, s, list(a), nxt, timeout=timeout)

        def ok(*r):
            done(("reply", [ota_client.plain(x) for x in r]))

        def err(e):
            done(("error", e.get_dbus_name()))
        self.c.bus.call_async(ota_client.SERVER, ota_client.PATH, ota_client.PREFIX + self.iface,
                              member, sig, list(args), ok, err, timeout=timeout)
        return first, nxt

    def wait(self, out, timeout=90.0):
        end = time.monotonic() + timeout
        while not out and time.monotonic() < end:
            self.c.pump(0.05)
        if not out:
            raise AssertionError("no answer to the update-display call")
        return out[0]
