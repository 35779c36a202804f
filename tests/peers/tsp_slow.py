#!/usr/bin/python3
"""A telematics platform that reads its socket as a slow or stalling radio
link does: tsp_peer.Platform whose every recorded frame also names the
connection it came on (Frame.conn, counted from 1), read in one of these
ways, set on the object by the tests:

  read_pace     bytes a second (0: all that comes), as tsp_peer's
  bursts        (reading, stalled) seconds: reads only for the first part of
                every period, its window shut for the rest
  stop_reading  reads nothing from any connection until cleared (also the
                ones the box has left: they are read again once cleared)
  dead          numbers of connections never read again: the platform keeps
                them open, their window shut, until it closes

Written from the message formats, sharing nothing with the box's code.
"""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jt808  # noqa: E402
import tsp_peer  # noqa: E402

LOGIN = (tsp_peer.ID_REG, tsp_peer.ID_AUTH, tsp_peer.ID_AUTH_UP)


class SlowPlatform(tsp_peer.Platform):
    def __init__(self, **kw):
        self.bursts = None
        self.dead = set()
        self.numbers = {}
        # the connection a serving thread answers on: its own, not the newest
        self.local = threading.local()
        super().__init__(**kw)

    def send_raw(self, data):
        c = getattr(self.local, "conn", None)
        if c is None:
            return super().send_raw(data)
        try:
            c.sendall(data)
        except OSError:
            pass

    def conn_number(self):
        """The number of the newest connection."""
        with self.lock:
            return self.connections

    def _stalled(self, n):
        if n in self.dead or self.stop_reading:
            return True
        b = self.bursts
        if b:
            reading, stalled = b
            return time.monotonic() % (reading + stalled) >= reading
        return False

    def _accept_loop(self):
        while self.running:
            try:
                c, _ = self.srv.accept()
            except OSError:
                return
            if self.refuse:
                c.close()
                continue
            with self.lock:
                self.conn = c
                self.open_conns.add(c)
                self.connections += 1
                self.numbers[c] = self.connections
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        with self.lock:
            n = self.numbers[c]
        self.local.conn = c
        reader = jt808.Reader(jt808.Keys(), decrypt_ids_root=())
        while self.running:
            if self._stalled(n):
                time.sleep(0.05)
                continue
            pace = self.read_pace
            try:
                data = c.recv(max(64, pace // 10) if pace else 4096)
            except OSError:
                data = b""
            if not data:
                break
            for m in reader.feed(data):
                with self.lock:
                    self._handle(m)
                    self.frames[-1].conn = n
            with self.lock:
                self.drops += reader.drops
            reader.drops = []
            if pace:
                time.sleep(len(data) / float(pace))
        with self.lock:
            if self.conn is c:
                self.conn = None
            self.open_conns.discard(c)
        try:
            c.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        c.close()
