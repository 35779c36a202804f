#!/usr/bin/python3
"""A local user of the box who is not the program: it plants things at the
names the program keeps its files under (in /data and /tmp), as root or as
another user, before the program looks or while it runs, and races it for
a name that is free for a moment. Written from the file system's rules
alone (links, FIFOs, directories, device nodes, sockets, hard links,
sparse files, owners and modes; /tmp's sticky bit; the kernel's
protected_symlinks).

    plant(path, Text(b"-1\\n", uid=1000))   # whatever was there replaced
    plant(path, Link("/data/victim"))
    r = Racer(path, Fifo(uid=1000)); r.start(); ...; r.stop()
    w = Rewriter(path, served, mine).start(); ...; w.stop(); w.rewrites
    Victim("/data/victim").intact()

Every plant replaces what is at the name first; the thing planted belongs
to uid (0: root): made, then given to that user, so that it is that user's
for every rule of the kernel that goes by the owner (a link of another
user in sticky /tmp is not followed by root), also in a directory where
only root may create (/data stands for one the attacker may write). A
racer of another user runs as that user, in a forked child."""
import os
import socket
import stat
import shutil
import threading
import time

OTHER_UID = 1000      # a user of the box image's passwd, not root


def clear(path):
    """Whatever is at path removed (a directory with its contents)."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISDIR(st.st_mode):
        shutil.rmtree(path)
    else:
        os.unlink(path)


class Thing:
    uid = 0

    def make(self, path):
        raise NotImplementedError

    def __repr__(self):
        return "%s(uid %d)" % (type(self).__name__, self.uid)


class Text(Thing):
    """A regular file holding data, of mode (after the umask: chmod'ed)."""

    def __init__(self, data, uid=0, mode=0o600):
        self.data, self.uid, self.mode = data, uid, mode

    def make(self, path):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, self.mode)
        try:
            os.write(fd, self.data)
            os.fchmod(fd, self.mode)
        finally:
            os.close(fd)


class Sparse(Thing):
    """A regular file of size bytes that holds no data (it reads as zeros)."""

    def __init__(self, size, head=b"", uid=0):
        self.size, self.head, self.uid = size, head, uid

    def make(self, path):
        with open(path, "xb") as f:
            f.write(self.head)
            f.truncate(self.size)


class Big(Thing):
    """A regular file of size bytes: fill repeated, then tail."""

    def __init__(self, size, fill=b"0", tail=b"", uid=0):
        self.size, self.fill, self.tail, self.uid = size, fill, tail, uid

    def make(self, path):
        chunk = self.fill * ((1 << 20) // len(self.fill))
        left = self.size
        with open(path, "xb") as f:
            while left > 0:
                n = min(left, len(chunk))
                f.write(chunk[:n])
                left -= n
            f.write(self.tail)


class Link(Thing):
    def __init__(self, target, uid=0):
        self.target, self.uid = target, uid

    def make(self, path):
        os.symlink(self.target, path)


class HardLink(Thing):
    """A second name of an existing file (as root: the file's owner)."""

    def __init__(self, target):
        self.target = target

    def make(self, path):
        os.link(self.target, path)


class Fifo(Thing):
    def __init__(self, uid=0):
        self.uid = uid

    def make(self, path):
        os.mkfifo(path, 0o666)


class Dir(Thing):
    def __init__(self, uid=0, inside=True):
        self.uid, self.inside = uid, inside

    def make(self, path):
        os.mkdir(path, 0o755)
        if self.inside:
            with open(os.path.join(path, "x"), "w") as f:
                f.write("0\n")


class Device(Thing):
    """A character device node (1,3 null; 1,5 zero; 1,7 full; 5,0 tty)."""

    def __init__(self, major, minor):
        self.major, self.minor = major, minor

    def make(self, path):
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(self.major, self.minor))


class Socket(Thing):
    """A unix socket bound at the name (left there when its owner ends)."""

    def __init__(self, uid=0):
        self.uid = uid

    def make(self, path):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        s.close()


def plant(path, thing):
    """thing at path, whatever was there removed first; True when made."""
    clear(path)
    try:
        thing.make(path)
        if thing.uid:
            os.lchown(path, thing.uid, thing.uid)
    except OSError:
        return False
    return True


class Victim:
    """A file of root that nothing may write through a planted name."""

    def __init__(self, path, data=b"the victim's own bytes\n"):
        self.path, self.data = path, data
        clear(path)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)

    def intact(self):
        try:
            with open(self.path, "rb") as f:
                return f.read() == self.data
        except OSError:
            return False


class Racer:
    """Plants thing at path again and again whenever the name is free (the
    program removed it), until stopped: in a thread as root, in a forked
    child for another user."""

    def __init__(self, path, thing, seconds=600):
        self.path, self.thing, self.seconds = path, thing, seconds
        self.pid = None
        self.thread = None
        self.done = threading.Event()

    def _loop(self):
        end = time.monotonic() + self.seconds
        while not self.done.is_set() and time.monotonic() < end:
            try:
                self.thing.make(self.path)
            except OSError:
                pass

    def start(self):
        if self.thing.uid == 0:
            self.thread = threading.Thread(target=self._loop, daemon=True)
            self.thread.start()
            return self
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.setgroups([])
                os.setgid(self.thing.uid)
                os.setuid(self.thing.uid)
                self._loop()
            finally:
                os._exit(0)
        return self

    def stop(self):
        self.done.set()
        if self.thread:
            self.thread.join()
        if self.pid:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
            self.pid = None


class Rewriter:
    """Another user who keeps a file of its own (mode 0666) at path whenever
    the name is free, and once a file it can open there holds exactly
    `when` (another writer has put it there), writes data in its place:
    what a later reader of that file gets is then the attacker's. Runs as
    that user in a forked child; rewrites counts how often it got in (read
    back after stop)."""

    def __init__(self, path, when, data, uid=OTHER_UID, seconds=600):
        self.path, self.when, self.data, self.uid = path, when, data, uid
        self.seconds = seconds
        self.pid = None
        self.r = self.w = None
        self.rewrites = 0

    def _loop(self):
        end = time.monotonic() + self.seconds
        while time.monotonic() < end:
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
                os.fchmod(fd, 0o666)
                os.close(fd)
            except OSError:
                pass
            try:
                fd = os.open(self.path, os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK)
            except OSError:
                continue
            try:
                st = os.fstat(fd)
                if (stat.S_ISREG(st.st_mode) and st.st_size == len(self.when) and
                        os.pread(fd, len(self.when) + 1, 0) == self.when):
                    os.ftruncate(fd, 0)
                    os.pwrite(fd, self.data, 0)
                    os.write(self.w, b"x")
            except OSError:
                pass
            finally:
                os.close(fd)

    def start(self):
        self.r, self.w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(self.r)
                os.setgroups([])
                os.setgid(self.uid)
                os.setuid(self.uid)
                self._loop()
            finally:
                os._exit(0)
        os.close(self.w)
        return self

    def stop(self):
        if self.pid:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
            self.pid = None
            with os.fdopen(self.r, "rb") as f:
                self.rewrites = len(f.read())


class Swapper:
    """Swaps path between a regular file holding data and a FIFO, as fast as
    it can, by renaming each over the name (so the name never is free)."""

    def __init__(self, path, data):
        self.path, self.data = path, data
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)

    def _loop(self):
        d = os.path.dirname(self.path)
        n = 0
        while not self.done.is_set():
            tmp = os.path.join(d, ".swap%d" % (n % 2))
            try:
                clear(tmp)
                if n % 2:
                    os.mkfifo(tmp)
                else:
                    with open(tmp, "wb") as f:
                        f.write(self.data)
                os.rename(tmp, self.path)
            except OSError:
                pass
            n += 1

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.done.set()
        self.thread.join()
        for n in (0, 1):
            clear(os.path.join(os.path.dirname(self.path), ".swap%d" % n))


def kind(path):
    """What is at path now: (type letter, uid, links) or None."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    m = st.st_mode
    letter = ("f" if stat.S_ISREG(m) else "l" if stat.S_ISLNK(m) else "d" if stat.S_ISDIR(m)
              else "p" if stat.S_ISFIFO(m) else "c" if stat.S_ISCHR(m) else
              "s" if stat.S_ISSOCK(m) else "?")
    return letter, st.st_uid, st.st_nlink
