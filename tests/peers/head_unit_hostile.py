#!/usr/bin/python3
"""A hostile head unit and a hostile phone for the box's head-unit link,
written from the link's frames and the phone-app server's exchanges (see
head_unit.py and phone_app.py for the formats).

HostileHeadUnit(host, port, source): a HeadUnit that answers only what the
test says. Probes are answered at once (probes=False: never); every other
frame of the box is recorded and left unanswered unless `script` maps its
command to a function of the frame's body, called on the reader thread (it
may send anything, any number of times). Besides what HeadUnit has:
  answer(result)    a MEDIA_CTRL answer of one byte
  frame(cmd, body, end=True)   the bytes of a frame, without its end flag
                    when end is False (a frame left open)
  barrier()         a state report (10, "nothing to change") and the wait
                    for the box's acknowledgement: every byte sent before it
                    has been read and handled by the box when it returns
  media_frames()    the MEDIA_CTRL frames the box sent, in order

Control(app, path, params): one phone-app control on a connection of its
own, sent on a thread; answers() is every HTTP answer the box wrote on it
until it closed (a list of the decoded JSON bodies, None for an answer that
is not a 200 with JSON), raw the bytes, closed whether the box closed it;
result() the one answer's result; leave() stops reading (the answers so far
stay readable).
"""
import socket
import threading
import time

import head_unit as hu
from phone_app import read_to_close

REPORT_NOTHING = 10   # a state report that changes nothing on the box


class HostileHeadUnit(hu.HeadUnit):
    def __init__(self, host="2.2.2.2", port=7001, source=None):
        super().__init__(host, port, source)
        self.media = None
        self.ctrl = None
        self.version = None
        self.probes = True
        self.script = {}

    def _answer(self, cmd, body):
        fn = self.script.get(cmd)
        if fn is not None:
            fn(body)
        elif cmd == hu.LINK_PROBE and self.probes:
            self.send(hu.LINK_PROBE, b"")

    def answer(self, result):
        self.send(hu.MEDIA_CTRL, bytes([result]))

    @staticmethod
    def frame(cmd, body=b"", end=True, **kw):
        f = hu.pack(cmd, body, **kw)
        return f if end else f[:-1]

    def barrier(self, timeout=60.0):
        n = len(self.seen(hu.BRIX_STAT_REPORT))
        self.send(hu.BRIX_STAT_REPORT, bytes([REPORT_NOTHING]))
        self.wait_frame(hu.BRIX_STAT_REPORT, count=n + 1, timeout=timeout)

    def media_frames(self):
        return [b for c, b in self.seen(hu.MEDIA_CTRL)]


def connect(host, port, source=None, timeout=10.0):
    """How one connection attempt ends: "connected", "refused" or the error."""
    s = socket.socket()
    s.settimeout(timeout)
    try:
        if source:
            s.bind((source, 0))
        s.connect((host, port))
        return "connected"
    except ConnectionRefusedError:
        return "refused"
    except OSError as e:
        return str(e) or type(e).__name__
    finally:
        s.close()


class Control:
    def __init__(self, app, path, params, timeout=90.0, hold_open=None):
        """hold_open: a threading.Event; when given, the request is sent
        and the connection is closed by the phone once the event is set,
        without reading (the phone leaves)."""
        self.app, self.timeout = app, timeout
        self.raw, self.closed = b"", False
        self.data = app.request(path, app.common_body(params))
        self.sock = None
        self.error = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(hold_open,), daemon=True)
        self.thread.start()

    def _run(self, hold_open):
        try:
            self.sock = self.app.send_raw(self.data, timeout=self.timeout)
            if hold_open is not None:
                hold_open.wait(self.timeout)
                self.sock.close()
                return
            self.raw, self.closed = read_to_close(self.sock, self.timeout)
            self.sock.close()
        except OSError as e:
            self.error = e
        finally:
            self.done.set()

    def leave(self):
        """The phone gives up reading: what came so far is kept."""
        while self.sock is None and not self.done.is_set():
            time.sleep(0.01)
        if self.sock is not None:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.done.wait(30)

    def answers(self, timeout=None):
        self.done.wait(self.timeout + 10 if timeout is None else timeout)
        if not self.done.is_set():
            raise AssertionError("the phone's control is still open")
        if self.error:
            raise AssertionError("the phone's connection failed: %r" % self.error)
        out = []
        rest = self.raw
        while rest:
            i = rest.find(b"HTTP/1.1 ", 1)
            one, rest = (rest, b"") if i < 0 else (rest[:i], rest[i:])
            try:
                out.append(self.app.answer_of(one))
            except ValueError:
                out.append(None)
        return out

    def result(self, timeout=None):
        """The one answer's result; an AssertionError unless exactly one
        200 answer with JSON came and the box closed the connection."""
        a = self.answers(timeout)
        if len(a) != 1 or a[0] is None or not self.closed:
            raise AssertionError("answers %r (closed %r, raw %r)" % (a, self.closed, self.raw[:600]))
        return a[0]["result"]

