#!/usr/bin/python3
"""The on-board OTA update client as the box's D-Bus server sees it, on the
test box's private bus (tests/peers/ota-bus.conf): it owns
"com.quelvo.TBOX.OTA.Client" (or speaks without the name), calls any member
with any signature and records the outcome (a reply's values, an error's
name, or silence), records the server's signals, and reads bus-monitor
FIFOs. Written from the D-Bus interface alone."""
import os
import struct
import subprocess
import time

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

CLIENT = "com.quelvo.TBOX.OTA.Client"
SERVER = "com.quelvo.TBOX.OTA.Server"
PATH = "/com/quelvo/TBOX/OTA/Server"
PREFIX = "com.quelvo.TBOX.OTA.Server."
HERE = os.path.dirname(os.path.abspath(__file__))
BUS_CONF = os.path.join(HERE, "ota-bus.conf")

DBusGMainLoop(set_as_default=True)

# The self-update's starts are answered once their work has ended (an
# archive unpacked and its signs checked, a delta generated): the client
# waits for them as long as that may take on a busy machine.
WORK_MEMBERS = ("startUpdate_tbox", "startGeneration")
WORK_TIMEOUT = 300.0
CALL_TIMEOUT = 10.0


def call_timeout(member, timeout=None, other=CALL_TIMEOUT):
    """The time-out of a call of member: timeout when given, else the
    client's own for a start and other for any other member."""
    if timeout is not None:
        return timeout
    return WORK_TIMEOUT if member in WORK_MEMBERS else other


def start_bus():
    """A private dbus-daemon: (its process id, its address)."""
    out = subprocess.run(["dbus-daemon", "--config-file", BUS_CONF, "--fork",
                          "--print-address=1", "--print-pid=1"],
                         check=True, capture_output=True, text=True).stdout.split()
    return int(out[1]), out[0]


def plain(v):
    """dbus-python values as plain Python ones."""
    if isinstance(v, dbus.Array) and v.signature == "y":
        return bytes(int(x) for x in v)
    if isinstance(v, (dbus.Array, list)):
        return [plain(x) for x in v]
    if isinstance(v, dbus.String):
        return str(v)
    if isinstance(v, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.Byte, dbus.Int16)):
        return int(v)
    if isinstance(v, dbus.Double):
        return float(v)
    if isinstance(v, dbus.Boolean):
        return bool(v)
    return v


class Client:
    def __init__(self, address, own=True, server=SERVER):
        self.bus = dbus.bus.BusConnection(address)
        self.signals = []
        # the server's signals only, as a client listens: the bus passes a
        # stranger's signals on its path to no one who asked for the server's
        self.bus.add_signal_receiver(self._signal, path=PATH, bus_name=server,
                                     member_keyword="member", interface_keyword="iface",
                                     sender_keyword="sender")
        if own:
            self.own()

    def own(self):
        r = self.bus.request_name(CLIENT, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        assert r == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER, r

    def release(self):
        self.bus.release_name(CLIENT)

    def _signal(self, *args, member=None, iface=None, sender=None):
        self.signals.append((iface[len(PREFIX):] if iface else iface, member,
                             [plain(a) for a in args]))

    def pump(self, seconds=0.0):
        """Runs the main loop for so long (signals, asynchronous replies)."""
        ctx = GLib.MainContext.default()
        end = time.monotonic() + seconds
        while True:
            while ctx.pending():
                ctx.iteration(False)
            if time.monotonic() >= end:
                return
            time.sleep(0.01)

    def call(self, iface, member, sig="", args=(), timeout=None, dest=SERVER):
        """("reply", [values]) / ("error", name) / ("silence", None)."""
        try:
            r = self.bus.call_blocking(dest, PATH, PREFIX + iface, member, sig, list(args),
                                       timeout=call_timeout(member, timeout))
        except dbus.DBusException as e:
            name = e.get_dbus_name()
            if name == "org.freedesktop.DBus.Error.NoReply":
                return ("silence", None)
            return ("error", name)
        if r is None:
            return ("reply", [])
        if not isinstance(r, tuple):
            r = (r,)
        return ("reply", [plain(x) for x in r])

    def call_async(self, iface, member, sig, args, results, timeout=None):
        """Sends without waiting; the outcome is appended to results in order of arrival."""
        def ok(*r):
            results.append(("reply", [plain(x) for x in r]))

        def err(e):
            results.append(("error", e.get_dbus_name()))
        self.bus.call_async(SERVER, PATH, PREFIX + iface, member, sig, list(args), ok, err,
                            timeout=call_timeout(member, timeout, 60.0))

    def wait_signal(self, pred, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.pump(0.02)
            for s in self.signals:
                if pred(s):
                    return s
        return None


FRAME = struct.Struct("<BI8sII")


class MonitorFifo:
    """A bus-monitor FIFO with its reader."""

    def __init__(self, path, read=True):
        self.path = path
        if os.path.lexists(path):
            os.unlink(path)
        os.mkfifo(path)
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK) if read else -1
        self.buf = b""

    def records(self):
        try:
            while True:
                b = os.read(self.fd, 4096)
                if not b:
                    break
                self.buf += b
        except BlockingIOError:
            pass
        n = len(self.buf) // FRAME.size
        return [FRAME.unpack_from(self.buf, i * FRAME.size) for i in range(n)]

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
