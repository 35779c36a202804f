#!/usr/bin/python3
"""The platform's FTP server for the update download, on Debian's pyftpdlib:
one user on 127.0.0.1 serving a directory, every command journalled, and
faults a test switches on: the login refused, a file missing (not put
there), a throttled transfer, the data connection dropped after n bytes, a
file cut after n bytes and acknowledged as complete, the control connection
closed before the transfer's final reply. Written from FTP (RFC 959) alone."""
import logging
import os
import threading
import time

from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


# the server's own account of each session would bury the test's output
logging.getLogger("pyftpdlib").setLevel(logging.WARNING)


class _Cut:
    """A file that ends (truncate) or fails (drop) after n bytes."""

    def __init__(self, f, n, fail):
        self.f, self.left, self.fail = f, n, fail
        self.name = f.name
        self.closed = False

    def read(self, size=-1):
        if self.left <= 0:
            if self.fail:
                raise OSError("data connection dropped")
            return b""
        data = self.f.read(min(size if size > 0 else self.left, self.left))
        self.left -= len(data)
        return data

    def seek(self, *a):
        return self.f.seek(*a)

    def close(self):
        self.closed = True
        self.f.close()


class Server:
    def __init__(self, root, user="kxbuser", password="kxb-secret", host="127.0.0.1", port=0):
        self.root = root
        os.makedirs(root, exist_ok=True)
        self.user, self.password = user, password
        self.journal = []
        self.lock = threading.Lock()
        self.refuse_login = False
        self.throttle = 0           # bytes per second, 0: none
        self.drop_after = None      # data connection ends in an error after n bytes
        self.truncate_after = None  # the file ends after n bytes, acknowledged
        self.close_before_reply = False
        self.retr_done = 0
        srv = self

        class Auth(DummyAuthorizer):
            def validate_authentication(self, username, password, handler):
                if srv.refuse_login:
                    raise AuthenticationFailed("login refused")
                return DummyAuthorizer.validate_authentication(self, username, password,
                                                               handler)

        class Dtp(ThrottledDTPHandler):
            def __init__(self, *a, **kw):
                self.read_limit = 0
                self.write_limit = srv.throttle
                ThrottledDTPHandler.__init__(self, *a, **kw)

        class Handler(FTPHandler):
            def pre_process_command(self, line, cmd, arg):
                with srv.lock:
                    srv.journal.append(line)
                return FTPHandler.pre_process_command(self, line, cmd, arg)

            def push_dtp_data(self, data, isproducer=False, file=None, cmd=None):
                n = srv.drop_after if srv.drop_after is not None else srv.truncate_after
                if cmd == "RETR" and n is not None and file is not None:
                    cut = _Cut(file, n, srv.drop_after is not None)
                    data.file = cut
                    file = cut
                return FTPHandler.push_dtp_data(self, data, isproducer, file, cmd)

            def respond(self, resp, logfun=None):
                if resp.startswith("226") and srv.close_before_reply:
                    self.close()
                    return
                if resp.startswith("226"):
                    with srv.lock:
                        srv.retr_done += 1
                if logfun is None:
                    return FTPHandler.respond(self, resp)
                return FTPHandler.respond(self, resp, logfun)

        auth = Auth()
        auth.add_user(user, password, root, perm="elr")
        Handler.authorizer = auth
        Handler.dtp_handler = Dtp
        Handler.passive_ports = None
        Handler.banner = "kxb test ftp ready"
        self.server = FTPServer((host, port), Handler)
        self.port = self.server.socket.getsockname()[1]
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"timeout": 0.2, "handle_exit": False},
                                       daemon=True)
        self.thread.start()

    def put(self, path, data):
        full = os.path.join(self.root, path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)

    def commands(self, prefix=""):
        with self.lock:
            return [l for l in self.journal if l.startswith(prefix)]

    def wait(self, pred, timeout=60.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if pred():
                return True
            time.sleep(0.05)
        return bool(pred())

    def close(self):
        self.server.close_all()
