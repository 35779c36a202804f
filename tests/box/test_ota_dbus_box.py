"""The OTA D-Bus server and the diagnostic module in the test box, as the OTA
client (tests/peers/ota_client.py, on a private dbus-daemon) and the ECUs on
can1 (tests/peers/uds_ecu.py, kernel ISO-TP sockets) see them: getters,
properties, the bus monitor, the UDS links with their requests, the
head-unit methods (the generic probe "ota" answers for the display), LockCAN,
the MCU2 update job, can1 going down and up, hostile calls and a bus that goes away; a
second start with both in one loop, the pid file and the name taken. The
cases run in order."""
import os
import signal
import socket
import stat
import subprocess
import struct
import sys
import threading
import time
import unittest

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import KXB_TEST, TEST_DIR, Kxb, reset_conf, wait_for  # noqa: E402,F401
from probe_support import From, Probe  # noqa: E402
import mcu2_boot  # noqa: E402
import ota_client  # noqa: E402
import uds_ecu  # noqa: E402
import update_pkg as up  # noqa: E402

TASK = """<task>
  <module type="diagnostic" name="diagnostic" loop="diag" required="1" active="1"/>
  <module type="dbus-server" name="dbus" loop="ota" required="1" active="1"/>
  <module type="probe" name="ota" loop="main" required="1"/>
</task>
"""

# the module and the server in one loop: answers come inside the posts
TASK_ONE_LOOP = """<task>
  <module type="diagnostic" name="diagnostic" loop="ota" required="1" active="1"/>
  <module type="dbus-server" name="dbus" loop="ota" required="1" active="1"/>
  <module type="probe" name="ota" loop="main" required="1"/>
</task>
"""

VIN16 = "LKXBSAMPLE000001"
FUNC = 0x18DBFEF1
ECUS = {  # name: (physical request id, response id, RC78Handling, ECU's STmin)
    "e1": (0x18DA10F1, 0x18DAF110, 1, 0),
    "e2": (0x18DA11F1, 0x18DAF111, 2, 127),
    "e3": (0x18DA12F1, 0x18DAF112, 0, 0),
}
FILLER = 0x55
TP, ENV, PLAT, BUSMON, VEH, HU, LOCK, SELF = ("TPAPI_1", "EnvAPI_1", "PlatformAPI_1",
                                            "BusMonitoringAPI_1", "VehiclePropertyAPI_1",
                                            "HUAPI_1", "LockCANAPI_1", "SelfUpdateAPI_1")
ERR = ("error", "org.freedesktop.DBus.Error.InvalidArgs")


def link_args(phys, resp, rc78, func=FUNC, p2=0, p2s=0, rc78t=3):
    i3 = [p2, p2s, 0, 0, rc78t, rc78, 0, 0, 0, 0, 0, 0]
    i2 = [0, 0, 0, 0, 0, 0, 0, 0, FILLER, 1, 0, 0, 0, func, 0, 0, phys, 0, 0, resp]
    return [7, i3, i2]


def hexa(v):
    return v.hex() if v else "-"


class Stamped:
    """The frames of some identifiers on an interface, each with the time the
    guest's kernel took it in (a frame never comes in before its sender let
    it go): a socket of its own, read when asked."""

    def __init__(self, ifname, ids):
        self.s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        mask = uds_ecu.EFF | 0x1FFFFFFF
        if ids is not None:   # None: every frame
            self.s.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER,
                              b"".join(struct.pack("=II", cid, mask) for cid in ids))
        self.s.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_TIMESTAMPNS", 35), 1)
        try:
            self.s.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 4 << 20)
        except OSError:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.s.bind((ifname,))
        self.s.setblocking(False)

    def read(self):
        """(kernel time, identifier, data) of what came in so far."""
        out = []
        while True:
            try:
                f, anc, _, _ = self.s.recvmsg(16, 64)
            except BlockingIOError:
                return out
            t = None
            for level, kind, d in anc:
                if level == socket.SOL_SOCKET and kind == getattr(socket, "SO_TIMESTAMPNS", 35):
                    sec, ns = struct.unpack("=qq", d[:16])
                    t = sec + ns / 1e9
            cid, dlc = struct.unpack_from("=IB", f)
            out.append((t, cid, f[8:8 + dlc]))

    def close(self):
        self.s.close()


class Every:
    """fn() every period seconds on a thread of its own, from start() until
    stop(): a peer's 0x78 that must keep coming while the test's thread
    waits in a call."""

    def __init__(self, period, fn):
        self.period, self.fn = period, fn
        self.done = threading.Event()
        self.t = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.done.wait(self.period):
            self.fn()

    def start(self):
        self.t.start()
        return self

    def stop(self):
        self.done.set()
        if self.t.is_alive():
            self.t.join(5)


# What "ota" records of the server's and the module's posts, each as a line of
# the tests.
VIEWS = {
    "EVENT_PROC_HU_CTRL": lambda r: "huctrl %d %d %d %s" % (r["API_index"], r["index"],
                                                            r["value"], hexa(r["os"])),
    "EVENT_PROC_OTA_REPORT": lambda r: "report %d %d %d" % (r["id"], r["status"], r["num"]),
    "EVENT_PROC_OTA_DCANCTL": lambda r: "dcanctl %d" % r["ctl_ops"],
    "EVENT_PROC_ECU_UPDATE_RESULT": lambda r: "ecuresult %d %d" % (r["id"], r["result"]),
    "EVENT_PROC_OTA_RELEASE_LOGICAL_LINK": lambda r: "release %d" % r["release_handle"],
    "EVENT_PROC_OTA_CLLINK_RESULT": lambda r: "cllink %d" % r["result"],
    "EVENT_PROC_OTA_PARAM_SETRESULT": lambda r: "setresult %d" % r["result"],
    "EVENT_PROC_OTA_RSPONSE": lambda r: "otaresp %d %d %s %s" % (
        r["func_resp"], r["result"], hexa(r["resp_num"]), hexa(r["resp_data"])),
    "EVENT_PROC_OTA_CREATE_LOGICAL_LINK": lambda r: "createlink %d" % r["interface_id"],
    "EVENT_PROC_OTA_REQUEST": lambda r: "request %d %d %d %s" % (
        r["func_requ"], r["handle"], r["suprs"], hexa(r["requ_data"])),
    "EVENT_PROC_OTA_SETLLPARAM": lambda r: "setparam %d %s %s" % (
        r["lg_handler"], hexa(r["param_name"]), hexa(r["param_value"])),
    "EVENT_PROC_ECU_UPDATE": lambda r: "ecuupdate %d" % r["id"],
    "EVENT_PROC_SELF_UPDATE_ST": lambda r: "selfupdate %d" % r["state"],
}
OTA = Probe("ota", record=tuple(VIEWS))


def num(word):
    try:
        return int(word, 0)
    except ValueError:
        return float(word)


def unhex(word):
    return None if word == "-" else bytes.fromhex(word)


# The inputs as the tests write them, "VERB ARG...", each sent from the probe
# (proc_event_send): the identifier and its fields from the arguments.
SENDS = {
    "canstatus": lambda a: ("EVENT_APP_CAN_STATUS", {"channel": num(a[0]), "ifindex": num(a[1]),
                                                     "status": num(a[2])}),
    "sw": lambda a: ("EVENT_APP_SW", {"code": num(a[0]), "val": num(a[1])}),
    "modem": lambda a: ("EVENT_PROC_MODEM_ST", {"online2": num(a[0])}),
    "tester": lambda a: ("EVENT_PROC_DIAGNOSE_TESTER", {"flag": num(a[0])}),
    "voltage": lambda a: ("EVENT_APP_VOLTAGE", {"power_voltage": float(a[0])}),
    "vehinfo": lambda a: ("EVNET_PROC_VEHICLE_INFO", {"info_type": num(a[0]),
                                                      "distance": float(a[1]),
                                                      "state": num(a[2])}),
    "notify": lambda a: ("EVENT_APP_NOTIFY_CLIENT_CONNECT_OTA", {"val": num(a[0])}),
    "ecuupdate": lambda a: ("EVENT_PROC_ECU_UPDATE", {"id": num(a[0])}),
    "huret": lambda a: ("EVENT_PROC_HU_RET", {"API_index": num(a[0]), "result": num(a[1])}),
    "huversion": lambda a: ("EVENT_PROC_HU_VERSION_RET", {"result": num(a[0]),
                                                          "os": unhex(a[1])}),
    "cllink": lambda a: ("EVENT_PROC_OTA_CLLINK_RESULT", {"result": num(a[0])}),
}


def probe_lines(kind=None):
    ls = [VIEWS[r.name](r) for r in OTA.records()]
    return [l for l in ls if kind is None or l.split(" ", 1)[0] == kind]


def hu_display(result, version):
    """The head-unit display's answers to every EVENT_PROC_HU_CTRL from now
    on, sent from the probe: API 1 with EVENT_PROC_HU_VERSION_RET {result,
    version}, any other with EVENT_PROC_HU_RET {API, result}; result None:
    none."""
    OTA.answer_off("EVENT_PROC_HU_CTRL")
    if result is None:
        return
    OTA.answer("EVENT_PROC_HU_CTRL", {"API_index": 1}, "send", "EVENT_PROC_HU_VERSION_RET",
               result=result, os=version)
    OTA.answer("EVENT_PROC_HU_CTRL", {}, "send", "EVENT_PROC_HU_RET",
               API_index=From("API_index"), result=result)


def probe(line):
    """One step: a send of SENDS, COUNT CAN frames ("canframe CHAN ID HEX SEC
    USEC [COUNT]", each a microsecond after the one before), the display's
    answers ("hu auto RESULT HEX", "hu off": hu_display), or else a probe
    command."""
    verb, *a = line.split()
    if verb == "hu":
        hu_display(num(a[1]) if a[0] == "auto" else None, unhex(a[2]) if a[0] == "auto" else None)
    elif verb in SENDS:
        name, fields = SENDS[verb](a)
        OTA.send(name, fields)
    elif verb == "canframe":
        OTA.commands([OTA.send_line("EVENT_PROC_CAN_DATA", {
            "data.chan": num(a[0]), "data.id": num(a[1]), "data.data": unhex(a[2]),
            "data.tv.tv_sec": num(a[3]), "data.tv.tv_usec": num(a[4]) + i})
            for i in range(num(a[5]) if len(a) > 5 else 1)])
    else:
        OTA.command(line)


def script(req):
    """The ECUs' answers: an echo, except for the scripted services."""
    sid = req[0]
    if sid == 0x19:
        return None                                     # silence
    if sid == 0x27:
        return [(0, bytes([0x7F, 0x27, 0x35]))]          # NRC
    if sid == 0x31:
        return uds_ecu.pending(0x31, 3, 0.6) + [(0.6, bytes([0x71]) + req[1:4] + b"\x00")]
    if sid == 0x14:
        return [(0, b"\x7f"), (0.05, b"\x7f\x14")]         # malformed negative answers
    if sid == 0x85:
        return [(6.0, bytes([0xC5, 0x02]))]              # later than P2
    return [(0, bytes([sid + 0x40]) + req[1:])]


class OtaBox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert os.path.exists("/run/testbox")
        reset_conf(task=TASK, sys_keys={"vin": VIN16, "HardwareVersionNumber": "HW-01",
                                        "OEMPartNumber": "OEM-9"})
        OTA.write_init()
        cls.bus_pid, addr = ota_client.start_bus()
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = addr
        os.environ["KXB_TEST_NO_EVPOWER"] = "1"   # ignition comes from the probe alone
        cls.addr = addr
        cls.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        assert cls.k.wait_line("Dbus server unix fd is"), cls.k.stderr()[-3000:]
        assert OTA.ready()
        cls.c = ota_client.Client(addr)
        cls.raw = uds_ecu.RawWatch("can1")
        cls.ecus = {n: uds_ecu.Ecu("can1", p, r, FUNC, stmin=st, script=script)
                    for n, (p, r, _, st) in ECUS.items()}

    @classmethod
    def tearDownClass(cls):
        for e in cls.ecus.values():
            e.close()
        cls.raw.close()
        cls.k.kill()

    def call(self, iface, member, sig="", args=(), timeout=None):
        """The client's own time-out unless told: a self-update start waits
        for its work's end."""
        return self.c.call(iface, member, sig, args, timeout)

    def log_count(self, needle):
        return sum(needle in l for l in self.k.lines())

    # -------------------------------------------------------------- getters

    def test_01_getters(self):
        c = self.call
        self.assertEqual(("reply", [VIN16]), c(ENV, "getVIN"))
        self.assertTrue(self.k.wait_line("DBus Get Failed VIN: Len = 16"))
        self.assertEqual(("reply", [VIN16]), c(PLAT, "getVIN"))
        self.assertEqual(("reply", ["QUELVO"]), c(ENV, "getManufacturer"))
        self.assertEqual(("reply", ["en"]), c(ENV, "getLanguage"))
        self.assertEqual(("reply", ["HW-01"]), c(ENV, "getHWVersion"))
        self.assertEqual(("reply", ["OEM-9"]), c(ENV, "getModel"))
        for m in ("getSWPartNumber", "getHWPartNumber", "getTcuSerialNumber"):
            self.assertEqual(("reply", []), c(PLAT, m), m)   # sn unset
        self.assertEqual(("reply", []), c(ENV, "getID"))     # no IMSI yet
        kind, v = c(ENV, "getSWVersion")
        self.assertEqual(5, len(v[0].split("-")), v)
        self.assertTrue(v[0].endswith("-000-000") or v[0].count("-") == 4, v)
        self.assertEqual(("reply", ["0"]), c(PLAT, "getMobileNetworkStatus"))
        self.assertEqual(("reply", [0.0]), c(PLAT, "getOdometer"))
        self.assertEqual(("reply", [2]), c(VEH, "getVehicleProperty", "s", ["IGNITION_ON"]))
        self.assertEqual(("reply", [3]), c(VEH, "getVehicleProperty", "s", ["NO_SUCH"]))
        self.assertEqual(("reply", [0]), c(VEH, "getVehicleProperty", "s",
                                           ["EXTERNAL_TESTER_PRESENT"]))
        # kept as the server has it: no argument, no answer
        self.assertEqual(("silence", None), c(VEH, "getVehicleProperty", timeout=1.5))
        kind, v = c(SELF, "getVersions")
        self.assertEqual("reply", kind)
        self.assertEqual(0, v[0])
        self.assertEqual("V000", v[2])
        for m in ("startGeneration", "generationFinished", "startUpdate_tbox", "getErrorCode"):
            self.assertEqual(("reply", [-2]), c(SELF, m, "s", ["/x"]), m)
            self.assertEqual(ERR, c(SELF, m, "s", [""]), m)

    # -------------------------------------------------------------- properties

    def prop_signals(self, name):
        self.c.pump(0.05)
        return [s[2][1] for s in self.c.signals
                if s[1] == "PropertyStatusChanged" and s[2][0] == name]

    def test_02_properties(self):
        bat = "BATTERY_SAFE_FOR_FLASH"
        for i in range(5):
            probe("voltage 24.0")
        self.c.pump(0.3)
        self.assertEqual([], self.prop_signals(bat))
        probe("voltage 20.0")       # from unknown: the sixth in a row decides
        self.assertTrue(wait_for(lambda: self.prop_signals(bat) == [0]))
        for v in ("24.0", "24.0", "24.0", "24.0", "24.0", "23.4", "24.0", "31.5", "20"):
            probe("voltage " + v)
        self.c.pump(0.3)
        self.assertEqual([0], self.prop_signals(bat))
        for i in range(5):
            probe("voltage 23.5")
        self.assertEqual([0], self.prop_signals(bat))
        probe("voltage 23.5")
        self.assertTrue(wait_for(lambda: self.prop_signals(bat) == [0, 1]))
        for i in range(3):
            probe("voltage 24")
            probe("voltage 20")
        self.c.pump(0.3)
        self.assertEqual([0, 1], self.prop_signals(bat))

        probe("sw 0 1")
        self.assertTrue(wait_for(lambda: self.prop_signals("IGNITION_ON") == [1]))
        probe("sw 0 1")             # unchanged: nothing
        probe("sw 1 0")             # another switch: ignored
        probe("tester 1")
        self.assertTrue(wait_for(lambda: self.prop_signals("EXTERNAL_TESTER_PRESENT") == [1]))
        probe("vehinfo 3 0 1")
        self.assertTrue(wait_for(lambda: self.prop_signals("VEHICLE_MOVING") == [1]))
        probe("vehinfo 0 1234.5 0")
        self.assertEqual(("reply", [1234.5]), self.call(PLAT, "getOdometer"))
        self.assertEqual([1], self.prop_signals("IGNITION_ON"))

        def connects():
            self.c.pump(0.05)
            return sum(s[1] == "notifyConnect" for s in self.c.signals)
        probe("notify 1")
        self.assertTrue(wait_for(lambda: connects() == 1))
        probe("notify 2")
        self.c.pump(0.3)
        self.assertEqual(1, connects())
        probe("sw 0 0")
        probe("sw 0 1")
        self.assertTrue(wait_for(lambda: connects() == 2))
        probe("sw 0 0")
        probe("sw 0 1")             # the flag was spent
        self.c.pump(0.3)
        self.assertEqual(2, connects())

        probe("modem 1")
        self.assertTrue(self.c.wait_signal(lambda s: s[1] == "PlatformSignalChanged" and
                                           s[2] == ["MobileNetworkStatus", "1"]))
        self.assertEqual(("reply", ["1"]), self.call(PLAT, "getMobileNetworkStatus"))

    # -------------------------------------------------------------- TPAPI checks, LockCAN

    def test_03_checks_and_lock(self):
        for n, want in ((4, -1), (5, 0), (6, -1)):
            self.assertEqual(("reply", [want]),
                             self.call(TP, "checkCanPhysicalLink", "au", [list(range(n))]))
        self.assertEqual(ERR, self.call(TP, "configureUdsOnCanFirewall", "u", [1]))
        self.assertEqual(ERR, self.call(TP, "resetUdsOnCanFirewall"))
        self.assertEqual(("reply", [0]), self.call(LOCK, "lockCan"))
        self.assertTrue(wait_for(lambda: probe_lines("dcanctl") == ["dcanctl 1"]))
        self.assertEqual(("reply", [0]), self.call(LOCK, "unlockCan"))
        self.assertTrue(wait_for(lambda: probe_lines("dcanctl") == ["dcanctl 1", "dcanctl 0"]))
        self.assertEqual(ERR, self.call(LOCK, "lockCan", "i", [1]))
        self.assertEqual(2, len(probe_lines("dcanctl")))

    # -------------------------------------------------------------- bus monitor

    def test_04_bus_monitor(self):
        os.makedirs("/tmp/bm", exist_ok=True)
        a = ota_client.MonitorFifo("/tmp/bm/a")
        b = ota_client.MonitorFifo("/tmp/bm/b")
        gone = ota_client.MonitorFifo("/tmp/bm/gone")
        unread = ota_client.MonitorFifo("/tmp/bm/unread", read=False)
        open("/tmp/bm/plain", "w").close()
        long127 = "/tmp/bm/" + "x" * (127 - len("/tmp/bm/"))
        long128 = long127 + "y"
        l127 = ota_client.MonitorFifo(long127)
        ota_client.MonitorFifo(long128)
        start = lambda p: self.call(BUSMON, "startCanRouter", "s", [p])
        for p in ("/tmp/bm/a", "/tmp/bm/gone", "/tmp/bm/b", long127):
            self.assertEqual(("reply", [0]), start(p), p)
        self.assertEqual(("reply", [0]), start("/tmp/bm/a"))   # twice: one descriptor
        for p in ("/tmp/bm/unread", "/tmp/bm/plain", "/tmp/bm", "/dev/watchdog", long128,
                  "/tmp/bm/none", ""):
            self.assertEqual(("reply", [-1]), start(p), p)
        self.assertEqual(("reply", [-1]), self.call(BUSMON, "startCanRouter", "i", [1]))
        # the watchdog was not opened by kxb: it can be opened (and closed with the magic)
        fd = os.open("/dev/watchdog", os.O_WRONLY)
        os.write(fd, b"V")
        os.close(fd)
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/watchdog").st_mode))

        probe("canframe 2 0x98FECA4A 0102030405060708 1700000000 250000")
        want = (2, 0x98FECA4A, bytes(range(1, 9)), 1700000000, 250000)
        for f in (a, b, gone, l127):
            self.assertTrue(wait_for(lambda: len(f.records()) == 1), f.path)
            self.assertEqual(want, f.records()[0])
        gone.close()                # a reader gone: the later FIFOs still get every frame
        probe("canframe 1 0x123 aabb 5 6 3")
        self.assertTrue(wait_for(lambda: len(b.records()) == 4))
        self.assertEqual((1, 0x123, b"\xaa\xbb" + bytes(6), 5, 8), b.records()[3])
        self.assertTrue(wait_for(lambda: len(a.records()) == 4))
        self.assertTrue(self.k.wait_line("Write busMonitor FIFO failed"))
        self.assertEqual(("reply", [0]), self.call(BUSMON, "stopCanRouter", "s", ["/tmp/bm/a"]))
        self.assertEqual(("reply", [-1]), self.call(BUSMON, "stopCanRouter", "s", ["/tmp/bm/a"]))
        self.assertEqual(ERR, self.call(BUSMON, "stopCanRouter", "u", [1]))
        probe("canframe 1 0x124 01 5 6")
        self.assertTrue(wait_for(lambda: len(b.records()) == 5))
        self.assertEqual(4, len(a.records()))

    def kxb_fds(self, prefix):
        """The descriptors kxb holds on files whose path starts with prefix."""
        fds = "/proc/%d/fd" % self.k.pid
        out = []
        for n in os.listdir(fds):
            try:
                t = os.readlink(os.path.join(fds, n))
            except OSError:
                continue
            if t.startswith(prefix):
                out.append(t)
        return out

    def test_04_bus_monitor_one_descriptor_per_fifo(self):
        os.makedirs("/tmp/bm2", exist_ok=True)
        f = ota_client.MonitorFifo("/tmp/bm2/f")
        os.symlink("/tmp/bm2/f", "/tmp/bm2/link")
        spellings = ["/tmp/bm2/f", "/tmp/bm2/link", "/tmp/../tmp/bm2/f", "//tmp/bm2/f"]
        spellings += ["/tmp/bm2/" + "./" * i + "f" for i in range(1, 55)]
        spellings += ["/tmp/bm2" + "/" * i + "f" for i in range(2, 110)]
        spellings += ["/tmp/" + "/" * (i % 7) + "bm2/" + "./" * (i // 7) + "f" for i in range(100)]
        start = lambda p: self.call(BUSMON, "startCanRouter", "s", [p])
        for p in spellings:
            self.assertEqual(("reply", [0]), start(p), p)
        self.assertEqual(["/tmp/bm2/f"], self.kxb_fds("/tmp/bm2/"))
        probe("canframe 1 0x321 0a0b 7 8")
        self.assertTrue(wait_for(lambda: len(f.records()) >= 1))
        probe("canframe 1 0x322 0c 7 9")      # the frame after it: all of the first is in
        self.assertTrue(wait_for(lambda: len(f.records()) >= 2))
        self.assertEqual([0x321, 0x322], [r[1] for r in f.records()])
        # at most 8 FIFOs at once, each further one refused
        more = [ota_client.MonitorFifo("/tmp/bm2/g%d" % i) for i in range(10)]
        results = [start(g.path)[1][0] for g in more]
        self.assertIn(-1, results, results)
        self.assertEqual(0, results[0], results)
        first_refused = results.index(-1)
        self.assertEqual([-1] * (10 - first_refused), results[first_refused:], results)
        self.assertEqual(8, len(self.kxb_fds("/tmp/bm")))
        self.assertTrue(self.k.wait_line("Open fifo[%s] failed" % more[first_refused].path))
        # stopped by any of its spellings; then one more is taken
        self.assertEqual(("reply", [0]), self.call(BUSMON, "stopCanRouter", "s", ["/tmp/bm2//f"]))
        self.assertEqual(("reply", [-1]), self.call(BUSMON, "stopCanRouter", "s", ["/tmp/bm2/f"]))
        self.assertEqual([], self.kxb_fds("/tmp/bm2/f"))
        self.assertEqual(("reply", [0]), start(more[first_refused].path))
        for g in more[:first_refused + 1]:
            self.assertEqual(("reply", [0]), self.call(BUSMON, "stopCanRouter", "s", [g.path]))
        for g in more + [f]:
            g.close()

    # -------------------------------------------------------------- head unit

    def test_05_head_unit(self):
        probe("hu auto 0 56312e30")
        self.assertEqual(("reply", ["V1.0"]), self.call(HU, "getVersion"))
        self.assertEqual(("reply", [0]), self.call(HU, "display", "us", [19, "3"]))
        self.assertEqual(("reply", [0]), self.call(HU, "display", "us", [15, "done"]))
        self.assertEqual(("reply", [0]), self.call(HU, "display", "us", [15, "done"]))
        self.assertTrue(wait_for(lambda: probe_lines("report") == ["report 9 1 3", "report 9 1 0"]))
        calls = [("sendFile", "s", ["f.bin"], "2 0 0 662e62696e"), ("readyForUpdate", "", [], "3 0 0 -"),
                 ("startUpdate", "", [], "4 0 0 -"), ("updateRunning", "", [], "5 0 0 -"),
                 ("updateFinished", "", [], "6 0 0 -"),
                 ("displayListStart", "u", [4], "8 4 0 -"),
                 ("displayListAdd", "usu", [4, "a", 9], "9 4 9 61"),
                 ("displayListShow", "u", [4], "10 4 0 -"),
                 ("setdisplayvalue", "uu", [5, 6], "11 5 6 -"), ("readResponse", "", [], "12 0 0 -"),
                 ("readOption", "", [], "13 0 0 -")]
        for m, sig, args, line in calls:
            self.assertEqual(("reply", [0]), self.call(HU, m, sig, args), m)
            self.assertIn("huctrl " + line, probe_lines("huctrl"), m)
        # a version text that is not UTF-8 is no text: the result is answered
        probe("hu auto 7 56ff")
        self.assertEqual(("reply", [7]), self.call(HU, "getVersion"))
        # no answer from the display: -1 after 5 s, and the next call is served
        probe("hu off")
        t0 = time.monotonic()
        self.assertEqual(("reply", [-1]), self.call(HU, "readOption", timeout=20))
        self.assertGreaterEqual(time.monotonic() - t0, 4.5)
        probe("huret 13 5")         # late: nobody waits
        self.assertTrue(self.k.wait_line("hucommon_reply is null."))
        # two at once: the second is refused
        res = []
        self.c.call_async(HU, "readOption", "", [], res)
        self.c.call_async(HU, "readResponse", "", [], res)
        self.assertTrue(wait_for(lambda: self.c.pump(0.02) or len(res) >= 1))
        self.assertEqual(ERR, res[0])
        probe("huret 13 4")
        self.assertTrue(wait_for(lambda: self.c.pump(0.02) or len(res) == 2))
        self.assertEqual(("reply", [4]), res[1])

    # -------------------------------------------------------------- UDS links

    def create(self, name, **kw):
        p, r, rc78, _ = ECUS[name]
        return self.call(TP, "createUdsOnCanLogicalLink", "uauau", link_args(p, r, rc78, **kw))

    def release_at_end(self, handle):
        """The link of handle released when the case ends, however it ends:
        one case's links never crowd the next."""
        self.addCleanup(lambda: self.call(TP, "releaseUdsOnCanLogicalLink", "i", [handle]))

    def links(self, p2=30000000, rc78t=30):
        """The links to the three ECUs, made (or reused) for this case, with a
        P2 and a completion time for 0x78s that no busy machine overruns:
        their handles by name."""
        handles = {}
        for n in ECUS:
            kind, v = self.create(n, p2=p2, rc78t=rc78t)
            self.assertEqual(("reply", [ECUS[n][0]]), (kind, v), n)
            handles[n] = v[0]
            self.release_at_end(v[0])
        return handles

    MARK = 0x5A5     # a standard identifier nobody on can1 hears

    def _marked(self, w):
        """A mark sent on can1 and read back on w's socket: the kernel's time
        of the mark. Every frame read before it is kept in w."""
        self.marks = getattr(self, "marks", 0) + 1
        m = struct.pack(">I", self.marks)
        uds_ecu.raw_send("can1", self.MARK, m)
        at = []

        def seen():
            for f in w["stamped"].read():
                if f[1] == self.MARK and f[2] == m:
                    at.append(f[0])
                else:
                    w["frames"].append(f)
            return bool(at)
        self.assertTrue(wait_for(seen, timeout=60), "can1's mark never came back")
        self.assertIsNotNone(at[0], "no kernel time on can1's frames")
        return at[0]

    def mark(self):
        """The start of a window over can1's frames. A frame is placed by the
        time the guest's kernel took it in (when it was sent), not by when it
        was read: one sent before the mark that the kernel hands on late
        (another CPU's backlog) is never taken for one of the window's."""
        w = {"stamped": Stamped("can1", None), "frames": []}
        self.addCleanup(w["stamped"].close)
        w["t0"] = self._marked(w)
        w["frames"] = []
        return w

    def frames_from(self, w, want=None):
        """The frames on can1 sent between the window's start (mark()) and
        now; with want, once want(frames) holds or a minute has gone (a
        frame the kernel hands on late is still read)."""
        end = self._marked(w)
        inside = lambda: sorted((f for f in w["frames"]
                                 if f[0] is not None and w["t0"] < f[0] < end),
                                key=lambda f: f[0])
        if want:
            wait_for(lambda: w["frames"].extend(w["stamped"].read()) or want(inside()),
                     timeout=60)
        w["stamped"].close()
        return inside()

    def request(self, handle, data, sprs=0, func=False, timeout=30):
        m = "sendUdsOnCanRequestFunc" if func else "sendUdsOnCanRequest"
        return self.call(TP, m, "iiay", [handle, sprs, bytes(data)], timeout=timeout)

    def test_06_can_status(self):
        # (a physical request before channel 2's status is refused in-process:
        # the CAN channel manager reports channel 2 at once here)
        probe("canstatus 2 3 1")
        self.assertTrue(self.k.wait_line("inner can status for diag is ready."))

    def test_07_links(self):
        handles = self.links()
        self.assertEqual(("reply", [handles["e1"]]), self.create("e1"))   # reused
        self.assertEqual(("reply", [-1]), self.call(TP, "createUdsOnCanLogicalLink", "uauau",
                                                    link_args(0, 0x18DAF199, 0)))
        # a handle no creation answered: refused at once, nothing posted
        self.assertEqual(("reply", [-1]), self.call(TP, "releaseUdsOnCanLogicalLink", "i", [0x1234]))
        self.assertNotIn("release %d" % 0x1234, probe_lines("release"))
        self.assertEqual(("reply", [-1]), self.call(TP, "releaseUdsOnCanLogicalLink", "i", [0]))
        h = handles["e1"]
        sp = lambda name, value: self.call(TP, "setUdsOnCanLogicalLinkParameter", "iss",
                                           [h, name, value])
        for name, value, want in (("CP_P2Star", "5000000", 1), ("CP_P2Star", "5051000", 0),
                                  ("CP_P2Star", "6000000", 0), ("CP_P2Max", "1000999", 1),
                                  ("CP_P2Max", "1500000", 0), ("CP_P2Star", "abc", -1),
                                  ("CP_P2Star", "99999999999", -1), ("CP_P3Func", "1", -1)):
            self.assertEqual(("reply", [want]), sp(name, value), (name, value))
        self.assertTrue(self.k.wait_line("config param p2star_timerout = 6.000000 success."))
        self.assertEqual(("reply", [-1]), self.call(TP, "setUdsOnCanLogicalLinkParameter", "iss",
                                                    [0x777, "CP_P2Max", "2000000"]))
        self.assertTrue(self.k.wait_line("can't find the dynm node."))

        # physical requests of every size, both ways; 02 02 first, padded with the filler.
        # The ECU's 4095 bytes take over a second at the box's STmin: a P2 to match
        self.assertEqual(("reply", [0]), sp("CP_P2Max", "30000000"))
        for size in (1, 7, 8, 62, 4095):
            data = bytes([0x2E]) + bytes((i * 7) & 0xFF for i in range(size - 1))
            start = self.mark()
            kind, v = self.request(h, data)
            self.assertEqual("reply", kind, size)
            self.assertEqual(0, v[0], size)
            self.assertEqual(bytes([0x6E]) + data[1:], v[1], size)
            e1_req = ECUS["e1"][0] | uds_ecu.EFF
            frames = self.frames_from(start, want=lambda fr: (
                [f for f in fr if f[1] == 1] and [f for f in fr if f[1] == e1_req] and
                (size <= 7 or [f for f in fr if f[1] == e1_req and f[2][0] & 0xF0 == 0x30])))
            ann = [i for i, f in enumerate(frames) if f[1] == 1 and f[2] == b"\x02\x02"]
            req = [i for i, f in enumerate(frames) if f[1] == (ECUS["e1"][0] | uds_ecu.EFF)]
            self.assertTrue(ann and req and ann[0] < req[0], size)
            self.assertEqual(8, len(frames[req[0]][2]), size)
            if size < 7:
                self.assertEqual(bytes([FILLER]) * (7 - size), frames[req[0]][2][1 + size:])
            if size > 7:   # the box's flow control for the ECU's answer: BS 0, STmin 2
                fcs = [f for f in frames if f[1] == (ECUS["e1"][0] | uds_ecu.EFF) and
                       f[2][0] & 0xF0 == 0x30]
                self.assertTrue(fcs, size)
                self.assertEqual(b"\x30\x00\x02", fcs[0][2][:3])
        # an ECU asking STmin 127 ms still gets 4095 bytes at the box's own STmin: at
        # the ECU's the 585 consecutive frames alone would take 74 s. The kernel holds
        # a sender to its STmin (it never lets a frame go early), so a single gap
        # between two of the box's consecutive frames shorter than the ECU's asks
        # shows the box's own STmin in force
        e2_req, e2_resp = ECUS["e2"][0] | uds_ecu.EFF, ECUS["e2"][1] | uds_ecu.EFF
        stamped = Stamped("can1", (e2_req, e2_resp))
        try:
            kind, v = self.request(handles["e2"], bytes([0x36]) + bytes(4094), timeout=300)
            self.assertEqual(("reply", 0), (kind, v[0]))
            frames = stamped.read()
        finally:
            stamped.close()
        fcs = [d for t, cid, d in frames if cid == e2_resp and d[:1] == b"\x30"]
        self.assertTrue(fcs and fcs[0][2] == 0x7F, fcs)         # the ECU asked 127 ms
        cfs = [t for t, cid, d in frames if cid == e2_req and d[0] & 0xF0 == 0x20]
        self.assertEqual(585, len(cfs))
        gaps = [b - a for a, b in zip(cfs, cfs[1:])]
        self.assertTrue([g for g in gaps if g < 0.127 / 2], (min(gaps), max(gaps)))
        for size in (4096, 1 << 20):
            self.assertEqual(ERR, self.request(h, bytes(size)), size)
        self.assertEqual(("reply", [-2]), self.request(h, []))

        # functional from the three ECUs: lengths and data back to back (P2 still
        # the 30 s above: the request ends as soon as all three have answered)
        start = self.mark()
        kind, v = self.request(h, [0x22, 0xF1, 0x90], func=True, timeout=120)
        self.assertEqual(3, len(v), v)
        self.assertEqual(0, v[0])
        self.assertEqual([3, 3, 3], v[1])
        self.assertEqual(b"\x62\xf1\x90" * 3, v[2])
        self.assertFalse([f for f in self.frames_from(start) if f[1] == 1])   # no 02 02
        # and a physical one after it returns two values
        self.assertEqual(2, len(self.request(h, [0x22, 0xF1, 0x90])[1]))
        # suppressed: answered at once, bit 7 set on the wire
        t0 = time.monotonic()
        self.assertEqual(("reply", [0, b""]), self.request(h, [0x3E, 0x00], sprs=1))
        self.assertTrue(wait_for(lambda: [f for f in self.raw.since(t0)
                                          if f[1] == (ECUS["e1"][0] | uds_ecu.EFF) and
                                          f[2][:3] == b"\x02\x3e\x80"]))
        self.assertEqual(("reply", [0, b"\x7f\x27\x35"]), self.request(h, [0x27, 0x01]))
        # 0x78 by the link's handling
        rc = {n: self.request(handles[n], [0x31, 0x01, 0xFF, 0x00]) for n in ("e1", "e2", "e3")}
        self.assertEqual(("reply", [0, b"\x71\x01\xff\x00\x00"]), rc["e1"])
        self.assertEqual(("reply", [0, b"\x71\x01\xff\x00\x00"]), rc["e2"])
        self.assertEqual(("reply", [0, b"\x7f\x31\x78"]), rc["e3"])
        # silence: P2 (1.5 s on e1) ends it with no data
        self.assertEqual(("reply", [0]), sp("CP_P2Max", "1500000"))
        t0 = time.monotonic()
        self.assertEqual(("reply", [0, b""]), self.request(h, [0x19, 0x02, 0xFF]))
        self.assertGreaterEqual(time.monotonic() - t0, 1.4)
        # a late answer (6 s, past e3's P2 of 1 s) is dropped, the next request is
        # served
        p2_e3 = lambda value: self.call(TP, "setUdsOnCanLogicalLinkParameter", "iss",
                                        [handles["e3"], "CP_P2Max", value])
        self.assertEqual(("reply", [0]), p2_e3("1001000"))
        dropped = self.log_count("No one waits for this response.")
        self.assertEqual(("reply", [0, b""]), self.request(handles["e3"], [0x85, 0x02]))
        self.assertTrue(wait_for(lambda: self.log_count("No one waits for this response.") >
                                 dropped, timeout=60))
        self.assertEqual(("reply", [0]), p2_e3("30000000"))
        self.assertEqual(("reply", [0, b"\x62\x01\x02"]), self.request(handles["e3"], [0x22, 1, 2]))
        # malformed answers are dropped: the request ends at P2 with no data
        self.assertEqual(("reply", [0, b""]), self.request(h, [0x14, 0xFF, 0xFF, 0xFF]))
        # ISO-TP garbage on the response identifier: consecutive frames without a first
        # frame, a first frame announcing 4096 bytes, a flow control; the next request works
        resp = ECUS["e1"][1] | uds_ecu.EFF
        for junk in (b"\x21\x01\x02", b"\x22" + bytes(7), b"\x1f\xff" + bytes(6),
                     b"\x10\x00\x01\x02\x03\x04\x05\x06", b"\x30\x00\x00", b"\x00", b"\xff" * 8):
            uds_ecu.raw_send("can1", resp, junk)
        self.assertEqual(0, self.request(h, [0x22, 0xF1, 0x90])[1][0])
        self.assertIsNone(self.k.p.poll())
        # an unknown handle: -2, and the next request is served
        self.assertEqual(("reply", [-2]), self.request(0x4321, [0x22, 0xF1, 0x90]))
        self.assertEqual(0, self.request(h, [0x22, 0xF1, 0x90])[1][0])
        # released while its request waits: answered -1
        res = []
        self.c.call_async(TP, "sendUdsOnCanRequest", "iiay", [handles["e3"], 0, b"\x19\x01"], res)
        self.c.pump(0.3)
        self.assertEqual(("reply", [0]), self.call(TP, "releaseUdsOnCanLogicalLink", "i",
                                                   [handles["e3"]]))
        self.assertTrue(wait_for(lambda: self.c.pump(0.02) or res))
        self.assertEqual(("reply", [-1]), res[0])
        self.assertEqual(("reply", [-2]), self.request(handles["e3"], [0x22, 1, 2]))
        # a created link whose answer came after the time-out is released at once
        probe("cllink 305419896")
        self.assertTrue(wait_for(lambda: "release 305419896" in probe_lines("release")))

    def test_07_links_configured_nodes_out_of_reach(self):
        # MCU2's node of the configuration has its identifier as a handle would
        # be: the client reaches it through no member
        # (the client's own links, with a P2 no busy machine overruns)
        handles = self.links(p2=30000000)
        mcu2, mcu2_resp = 0x18DA4AF1, 0x18DAF14A
        start = self.mark()
        self.assertEqual(("reply", [-2]), self.request(mcu2, [0x11, 0x01]))   # ECUReset
        self.assertEqual(("reply", [-1]), self.call(TP, "setUdsOnCanLogicalLinkParameter", "iss",
                                                    [mcu2, "CP_P2Max", "4295000000"]))
        self.assertEqual(("reply", [-1]), self.call(TP, "setUdsOnCanLogicalLinkParameter", "iss",
                                                    [mcu2, "CP_P2Star", "4295000000"]))
        self.assertEqual(("reply", [-1]), self.call(TP, "releaseUdsOnCanLogicalLink", "i", [mcu2]))
        # nor by making a link of its identifiers
        self.assertEqual(("reply", [-1]), self.call(TP, "createUdsOnCanLogicalLink", "uauau",
                                                    link_args(mcu2, mcu2_resp, 0)))
        self.assertEqual(("reply", [-1]), self.call(TP, "releaseUdsOnCanLogicalLink", "i", [mcu2]))
        self.assertEqual([], [f for f in self.frames_from(start) if f[1] == (mcu2 | uds_ecu.EFF)])
        self.assertNotIn("release %d" % mcu2, probe_lines("release"))
        lines = self.k.lines()
        self.assertFalse([l for l in lines if "release logical link [18da4af1]" in l])
        self.assertFalse([l for l in lines if "timerout = 4295" in l])
        # the client's own links are served as before
        self.assertEqual(("reply", [0, b"\x62\xf1\x90"]),
                         self.request(handles["e1"], [0x22, 0xF1, 0x90], timeout=120))

    def flash_mcu2_intact(self, during=lambda: None, boot=None):
        """A real MCU2 update through the OTA client: a package handed to the
        self-update, flashed to the bootloader peer (boot, or a new one), the
        image as sent; during() runs once before the start and then while the
        flash waits. Returns the bootloader peer, closed, with what it was
        asked."""
        for d in ("/data/update", "/extdata/update"):
            os.makedirs(d, exist_ok=True)
        app = bytes((i * 31) & 0xFF for i in range(5000))
        fw = mcu2_boot.package([(0x10, 0, b"\xA1\xA2\xA3\xA4", [(0x80000, app)])])
        results = len(probe_lines("ecuresult"))
        since = len(self.k.lines())
        boot = boot or mcu2_boot.Boot()
        try:
            up.write("/extdata/update/mcu2pkg.tar.gz", up.full([("mcu2", "mcu2.bin", fw, None)]))
            during()
            self.assertEqual(("reply", [0]), self.call(SELF, "startUpdate_tbox", "s",
                                                       ["/extdata/update/mcu2pkg.tar.gz"]))
            self.assertTrue(wait_for(lambda: during() or
                                     len(probe_lines("ecuresult")) == results + 1, timeout=120))
            self.assertEqual("ecuresult 0 0", probe_lines("ecuresult")[-1],
                             "%s %s" % (boot.log, boot.errors))
            self.assertEqual([], boot.errors)
            # a request sent again only after its answer did not come in time
            self.assertLessEqual(len(boot.repeats), sum(
                "Tester p2 (or star) timer response timeout." in l
                for l in self.k.lines()[since:]), boot.repeats)
            self.assertTrue(boot.reset)
            self.assertEqual(app, boot.image[0x80000])
        finally:
            boot.close()
        self.assertIsNone(self.k.p.poll())
        return boot

    def test_07_links_aliasing_the_box_own_identifiers_refused(self):
        # a link of MCU2's request or answer identifier in any of its three
        # places (and their extended or masked forms), of the configured
        # functional node's as a physical or answer one, of the MCU2 link's
        # own frames, of the end-of-line test's, of the box's DM1 and the
        # J1939 transport frames from its address 0x4A (at any priority, to
        # anyone), or zero written with the extended flag, is refused: its
        # requests would reach MCU2 (11 01 resets it mid-flash), it would hear
        # the box's traffic with MCU2, or speak as the box
        mcu2, mcu2_resp, func33 = mcu2_boot.PHYS, mcu2_boot.RESP, mcu2_boot.FUNC
        phys, resp = 0x18DA20F1, 0x18DAF120
        EFF = uds_ecu.EFF
        own = (0x18FECA4A, 0x1CFECA4A, 0x1CEBFF4A, 0x1CECFF4A, 0x18EC204A, 0x6E2, 0x100006E3,
               0x100007E3, 1, 3)
        boot = mcu2_boot.Boot()
        try:
            start = self.mark()
            for f, p, r in ((mcu2, phys, resp), (mcu2 | EFF, phys, resp),
                            (mcu2_resp, phys, resp), (FUNC, phys, mcu2_resp),
                            (FUNC, phys, mcu2), (FUNC, phys, mcu2_resp | EFF),
                            (FUNC, mcu2_resp, resp), (FUNC, func33, resp),
                            (FUNC, phys, func33), (mcu2 | 0x40000000, phys, resp),
                            (FUNC, mcu2 | 0x20000000, resp), (FUNC, phys, mcu2_resp | 0x60000000),
                            (FUNC, 0x18FF4E4A, resp), (0x0C00004A, phys, resp),
                            (FUNC, 0x18FECA4A, resp), (0x18FECA4A | EFF, phys, resp),
                            (FUNC, phys, 0x1CFECA4A), (FUNC, 0x1CEBFF4A, resp),
                            (FUNC, phys, 0x1CECFF4A), (0x9CECFF4A, phys, resp),
                            (FUNC, 0x18EC204A, resp), (FUNC, 0x6E2 | EFF, resp),
                            (FUNC, phys, 0x6E2), (FUNC, 0x100006E3, resp),
                            (FUNC, phys, 0x100007E3 | EFF), (FUNC, 1, resp), (3 | EFF, phys, resp),
                            (EFF, phys, resp), (FUNC, EFF, resp), (FUNC, phys, EFF)):
                with self.subTest(f=hex(f), p=hex(p), r=hex(r)):
                    self.assertEqual(("reply", [-1]), self.call(
                        TP, "createUdsOnCanLogicalLink", "uauau", link_args(p, r, 0, func=f)))
                    # nothing to send on
                    h = p & 0x7FFFFFFF
                    self.assertEqual(("reply", [-2]), self.request(h, [0x11, 0x01], func=True))
                    self.assertEqual(("reply", [-2]), self.request(h, [0x10, 0x02]))
            self.assertEqual([], [fr for fr in self.frames_from(start)
                                  if fr[1] & 0x1FFFFFFF in (mcu2, mcu2_resp, func33) + own])
            self.assertEqual([], boot.log)
            # the configured functional node is shared: a functional request of
            # a link on it goes out there, and MCU2's answer is not the client's
            ecu = uds_ecu.Ecu("can1", phys, resp, func33, script=lambda req: [
                (0, b"\x7f\x3e\x78")] if req[0] == 0x3E else [(0, uds_ecu.positive(req))])
            # (the shared node's P2 is the configuration's 0.15 s: an answer that
            # a loaded machine delays past it ends the request with no data)
            try:
                self.assertEqual(("reply", [phys]), self.call(
                    TP, "createUdsOnCanLogicalLink", "uauau", link_args(phys, resp, 2, func=func33)))
                self.release_at_end(phys)
                kind, v = self.request(phys, [0x22, 0xF1, 0x90], func=True)
                self.assertIn((kind, v), (("reply", [0, [3], b"\x62\xf1\x90"]),
                                          ("reply", [0, [], b""])))
                boot.close()
                # nor does its request there, held by its ECU's 0x78s from
                # before the flash's start to after its end, hold up the flash:
                # its requests to MCU2 and its TesterPresent on the shared
                # identifier go out while the client's request is held
                res = []
                keep = Every(1.0, lambda: ecu.out.send(b"\x7f\x3e\x78"))

                def hold():
                    if not keep.t.is_alive() and not keep.done.is_set():
                        self.c.call_async(TP, "sendUdsOnCanRequestFunc", "iiay",
                                          [phys, 0, b"\x3e\x00"], res)
                        keep.start()
                    self.c.pump(0.02)
                t1 = time.monotonic()
                try:
                    flash = self.flash_mcu2_intact(during=hold)
                finally:
                    keep.stop()
                self.assertEqual([], res)       # still held
                ecu.out.send(b"\x7e\x00\xe1")
                self.assertTrue(wait_for(lambda: self.c.pump(0.05) or res, timeout=30))
                self.assertEqual([("reply", [0, [3], b"\x7e\x00\xe1"])], res)
                held_at = [t for t, req, func in ecu.requests if func and req[:1] == b"\x3e"]
                to_mcu2 = [t for t, req, func in flash.ecu.requests
                           if not func and req[:1] != b"\x3e"]
                self.assertTrue(held_at and to_mcu2 and held_at[0] < to_mcu2[0],
                                (held_at, to_mcu2))
                self.assertTrue([fr for fr in self.raw.since(t1) if fr[1] == func33 | EFF and
                                 fr[2][:3] == b"\x02\x3e\x80"], "no TesterPresent of the box's")
                self.assertEqual(("reply", [0]), self.call(TP, "releaseUdsOnCanLogicalLink", "i",
                                                           [phys]))
            finally:
                ecu.close()
        finally:
            boot.close()

    def test_07_links_client_on_mcu2s_functional_identifier_during_a_flash(self):
        # a client's link on the functional identifier that MCU2 hears asks
        # every service there, again and again, while MCU2 is flashed (each
        # block waits for a request of the client's): nothing of it reaches
        # MCU2 before MCU2's reset (a 36 of the client's would be taken for a
        # block, a 37 for the end of the download, a 10 01 for a session
        # change), the image is intact, and every request of the client's is
        # refused or answered by the client's own ECU alone, never with what
        # MCU2 gave the box
        func33 = mcu2_boot.FUNC
        phys, resp = 0x18DA23F1, 0x18DAF123
        mark = b"\xe2\xe3"
        asks = [(b"\x10\x01", 0), (b"\x10\x02", 0), (b"\x10\x03", 0), (b"\x11\x01", 0),
                (b"\x14\xff\xff\xff", 0), (b"\x19\x02\xff", 0), (b"\x22\xf1\x90", 0),
                (b"\x27\x01", 0), (b"\x27\x02\x00\x00\x00\x00", 0), (b"\x28\x03\x03", 0),
                (b"\x2e\xf1\x5a\x00", 0), (b"\x31\x01\xff\x00\x44", 0),
                (b"\x34\x00\x44\x00\x08", 0), (b"\x36\x01\x00", 0), (b"\x36\x02\x00", 0),
                (b"\x37", 0), (b"\x3e\x00", 0), (b"\x85\x02", 0), (b"\x10\x02", 1),
                (b"\x11\x01", 1), (b"\x28\x03\x03", 1), (b"\x85\x01", 1), (b"\x3e\x00", 1)]

        class GatedBoot(mcu2_boot.Boot):
            """The bootloader, each block's answer held with 0x78s (one a
            second, on a thread of the test's) while gate is set, until the
            test lets it go."""
            held = None
            gate = False

            def script(self, req):
                out = super().script(req)
                if self.gate and req[:1] == b"\x36" and out and out[0][1][:1] == b"\x76":
                    self.held = out[0][1]
                    return [(0, b"\x7f\x36\x78")]
                return out

        ecu = uds_ecu.Ecu("can1", phys, resp, func33, script=lambda req: None
                          if len(req) > 1 and req[1] & 0x80 else
                          [(0, uds_ecu.positive(req) + mark)])
        # 64 bytes a block: 79 blocks
        boot = GatedBoot(max_block=b"\x20\x00\x42")
        keep = Every(1.0, lambda: boot.held is not None and boot.ecu.out.send(b"\x7f\x36\x78"))
        res, sent, kinds = [], [], set()
        state = {"calls": 0, "blocks": 0, "asked": 0}

        def ask():
            # the first call comes before the flash's start: the blocks wait
            # for the client only once the test's thread is free to let them go
            state["calls"] += 1
            boot.gate = state["calls"] > 1
            if len(res) == len(sent) and boot.log and not boot.reset:
                data, sprs = asks[len(sent) % len(asks)]
                sent.append((data, sprs))
                self.c.call_async(TP, "sendUdsOnCanRequestFunc", "iiay", [phys, sprs, data], res)
            held = boot.held
            if held is not None and len(res) > state["asked"]:
                # one more request of the client's answered: the block goes
                kinds.update(sent[state["asked"]:len(res)])
                state["asked"] = len(res)
                boot.held = None
                boot.ecu.out.send(held)
                state["blocks"] += 1
            self.c.pump(0.01)
        try:
            self.assertEqual(("reply", [phys]), self.call(
                TP, "createUdsOnCanLogicalLink", "uauau", link_args(phys, resp, 0, func=func33)))
            self.release_at_end(phys)
            keep.start()
            try:
                self.flash_mcu2_intact(during=ask, boot=boot)
            finally:
                keep.stop()
            self.assertTrue(wait_for(lambda: self.c.pump(0.05) or len(res) == len(sent),
                                     timeout=30))
            self.assertEqual(("reply", [0]), self.call(TP, "releaseUdsOnCanLogicalLink", "i",
                                                       [phys]))
        finally:
            keep.stop()
            ecu.close()
            boot.close()
        first = boot.ecu.requests[0][0]
        reached = [(t, req) for t, req, func in boot.ecu.requests
                   if func and first <= t <= boot.reset_at and req != b"\x3e\x80"]
        self.assertEqual([], reached)
        # every service was asked while blocks waited
        self.assertEqual(set(asks), kinds, state)
        for (data, sprs), (kind, v) in zip(sent, res):
            with self.subTest(data=data.hex(), sprs=sprs):
                self.assertEqual("reply", kind)
                self.assertIn(v[0], (0, -2))
                if v[0] == 0 and len(v) == 3:
                    at = 0
                    for n in v[1]:
                        self.assertEqual(mark, v[2][at:at + n][-2:])
                        at += n
                    self.assertEqual(len(v[2]), at)

    def test_07_links_functional_nodes_bounded(self):
        # every creation with a new functional identifier used to keep a
        # functional node and its sockets for good (some 500 of them took kxb
        # past its 1024 descriptors): each link released again, kxb's
        # descriptors are where they were; 80, more than the 64 functional
        # nodes the links may hold at once, show a node kept per link
        pid = self.k.p.pid
        fds = lambda: len(os.listdir("/proc/%d/fd" % pid))
        before = fds()
        phys, resp = 0x18DA21F1, 0x18DAF121
        self.release_at_end(phys)
        for i in range(80):
            kind, v = self.call(TP, "createUdsOnCanLogicalLink", "uauau",
                                link_args(phys, resp, 0, func=0x18DC0000 + i))
            self.assertEqual(("reply", [phys]), (kind, v), i)
            self.assertEqual(("reply", [0]), self.call(TP, "releaseUdsOnCanLogicalLink", "i",
                                                       [phys]), i)
        # an existing link asked again with another functional identifier is
        # refused, and keeps nothing (as many times again)
        self.assertEqual(("reply", [phys]), self.call(TP, "createUdsOnCanLogicalLink", "uauau",
                                                      link_args(phys, resp, 0)))
        for i in range(80):
            self.assertEqual(("reply", [-1]), self.call(
                TP, "createUdsOnCanLogicalLink", "uauau",
                link_args(phys, resp, 0, func=0x18DD0000 + i)), i)
        self.assertEqual(("reply", [0]), self.call(TP, "releaseUdsOnCanLogicalLink", "i", [phys]))
        self.assertLessEqual(fds(), before + 4)
        # the program still opens what it needs: a FIFO and MCU2's flash
        fifo = "/tmp/busmon_bounded"
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        rd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            self.assertEqual(("reply", [0]), self.call(BUSMON, "startCanRouter", "s", [fifo]))
            self.assertEqual(("reply", [0]), self.call(BUSMON, "stopCanRouter", "s", [fifo]))
        finally:
            os.close(rd)
        self.flash_mcu2_intact()

    def test_07_links_long_request(self):
        # P2 is the ECU's time once it has the request whole: a TransferData of
        # 4095 bytes that an ECU keeps on the bus for over 5 s (37 flow controls,
        # each 0.15 s late) is answered within a P2 of 2 s, not timed out
        phys, resp = 0x18DA13F1, 0x18DAF113
        ecu = uds_ecu.SlowEcu("can1", phys, resp, bs=16, fc_delay=0.15,
                              answer=lambda req: bytes([0x76, req[1]]))
        try:
            kind, v = self.call(TP, "createUdsOnCanLogicalLink", "uauau",
                                link_args(phys, resp, 0, p2=2000000))
            self.assertEqual(("reply", [phys]), (kind, v))
            self.release_at_end(phys)
            data = bytes([0x36, 0x01]) + bytes((i * 13) & 0xFF for i in range(4093))
            t0 = time.monotonic()
            self.assertEqual(("reply", [0, b"\x76\x01"]), self.request(phys, data, timeout=60))
            self.assertGreaterEqual(time.monotonic() - t0, 5.0)
            self.assertEqual([data], [r for _, r in ecu.requests])
            self.assertEqual(("reply", [0]), self.call(TP, "releaseUdsOnCanLogicalLink", "i",
                                                       [phys]))
        finally:
            ecu.close()

    def test_07_links_can1_down_and_up(self):
        h = self.links(p2=2000000)["e1"]
        # can1 back up however the case ends: the cases after it need it
        self.addCleanup(subprocess.run, ["ip", "link", "set", "can1", "up"])
        subprocess.run(["ip", "link", "set", "can1", "down"], check=True)
        # nothing can be sent: answered all the same
        self.assertEqual(("reply", [-2]), self.request(h, [0x22, 0xF1, 0x90]))
        subprocess.run(["ip", "link", "set", "can1", "type", "can", "bitrate", "500000"], check=True)
        subprocess.run(["ip", "link", "set", "can1", "up"], check=True)
        self.assertTrue(wait_for(lambda: self.request(h, [0x22, 0xF1, 0x90]) ==
                                 ("reply", [0, b"\x62\xf1\x90"]), timeout=120))
        self.assertIsNone(self.k.p.poll())

    def test_08_link_limit(self):
        # 64 physical nodes: MCU2 and 63 links (none of MCU2's identifiers, which no
        # link may have); the 65th is refused
        made = 1
        i = 0
        while made < 64:
            kind, v = self.call(TP, "createUdsOnCanLogicalLink", "uauau",
                                link_args(0x18DA80F1 + (i << 8), 0x18DAF180 + i, 0))
            self.assertEqual("reply", kind)
            self.assertGreater(v[0], 0, made)
            self.release_at_end(v[0])
            made += 1
            i += 1
        self.assertEqual(("reply", [-1]), self.call(TP, "createUdsOnCanLogicalLink", "uauau",
                                                    link_args(0x18DA30F1, 0x18DAF130, 0)))
        self.assertTrue(self.k.wait_line("create dynm node over the limit >64."))

    # -------------------------------------------------------------- update job

    def test_09_update_job(self):
        n = len(probe_lines("ecuresult"))   # the flashes of the link cases
        results = lambda: probe_lines("ecuresult")[n:]
        probe("ecuupdate 0")
        probe("ecuupdate 0")
        self.assertTrue(wait_for(lambda: results() == ["ecuresult 0 1"] * 2))
        os.makedirs("/data/update", exist_ok=True)
        with open("/data/update/mcu2.bin", "wb") as f:
            f.write(b"\x00" * 64)
        probe("ecuupdate 0")
        self.assertTrue(wait_for(lambda: len(results()) == 3))
        self.assertEqual("ecuresult 0 1", results()[2])
        self.assertFalse(os.path.exists("/data/update/mcu2.bin"))
        probe("ecuupdate 5")
        self.assertTrue(self.k.wait_line("We get an invalid event from other module."))

    # -------------------------------------------------------------- hostile client

    def test_10_hostile(self):
        before = {k: len(probe_lines(k)) for k in ("createlink", "request", "setparam", "huctrl")}
        bad = [
            (TP, "createUdsOnCanLogicalLink", "s", ["x"]),
            (TP, "createUdsOnCanLogicalLink", "uauau", [1, list(range(11)), list(range(20))]),
            (TP, "createUdsOnCanLogicalLink", "uauau", [1, list(range(12)), list(range(21))]),
            (TP, "createUdsOnCanLogicalLink", "uau", [1, list(range(12))]),
            (TP, "createUdsOnCanLogicalLink", "uauaus", [1, list(range(12)), list(range(20)), "x"]),
            (TP, "setUdsOnCanLogicalLinkParameter", "isi", [1, "CP_P2Max", 3]),
            (TP, "setUdsOnCanLogicalLinkParameter", "iss", [1, "CP_P2Max", "9" * 5000]),
            (TP, "sendUdsOnCanRequest", "iis", [1, 0, "x"]),
            (TP, "sendUdsOnCanRequest", "ii", [1, 0]),
            (TP, "sendUdsOnCanRequestFunc", "iiayi", [1, 0, b"\x22", 1]),
            (HU, "display", "ss", ["1", "x"]),
            (HU, "display", "u", [1]),
            (HU, "sendFile", "s", ["x" * 4096]),
            (HU, "displayListAdd", "usi", [1, "a", 1]),
            (HU, "getVersion", "i", [1]),
            (HU, "setdisplayvalue", "u", [1]),
        ]
        for iface, m, sig, args in bad:
            self.assertEqual(ERR, self.call(iface, m, sig, args), (m, sig))
        for iface, m, sig, args in ((BUSMON, "startCanRouter", "s", ["/" * 5000]),
                                    (TP, "releaseUdsOnCanLogicalLink", "s", ["1"]),
                                    (TP, "releaseUdsOnCanLogicalLink", "", [])):
            self.assertEqual(("reply", [-1]), self.call(iface, m, sig, args), m)
        self.c.pump(0.3)
        self.assertEqual(before, {k: len(probe_lines(k)) for k in before})
        # unknown members, interfaces and paths: no answer
        self.assertEqual(("silence", None), self.call(TP, "noSuchMember", timeout=1.5))
        self.assertEqual(("silence", None), self.call("NoSuchAPI_1", "getVIN", timeout=1.5))
        # many calls at once, answered in order
        res = []
        n = 10000
        for i in range(n):
            self.c.call_async(VEH, "getVehicleProperty", "s",
                              ["IGNITION_ON" if i % 2 else "NO_SUCH"], res, timeout=300)
        self.assertTrue(wait_for(lambda: self.c.pump(0.05) or len(res) == n, timeout=240),
                        len(res))
        self.assertEqual([("reply", [1 if i % 2 else 3]) for i in range(n)], res)

    def test_11_owner(self):
        other = ota_client.Client(self.addr, own=False)
        self.assertEqual(("silence", None), other.call(ENV, "getVIN", timeout=1.5))
        self.c.release()
        self.assertEqual(("silence", None), self.call(ENV, "getVIN", timeout=1.5))
        other.own()
        self.assertEqual(("reply", ["QUELVO"]), other.call(ENV, "getManufacturer"))
        self.assertEqual(("silence", None), self.call(ENV, "getManufacturer", timeout=1.5))
        other.release()
        self.c.own()
        self.assertEqual(("reply", ["QUELVO"]), self.call(ENV, "getManufacturer"))

    def test_12_bus_gone(self):
        os.kill(self.bus_pid, signal.SIGTERM)
        self.assertTrue(self.k.wait_line("the dbus connection is closed."))
        probe("modem 0")            # a signal to a closed connection does nothing
        time.sleep(0)
        self.assertTrue(wait_for(lambda: self.k.p.poll() is None))
        self.assertEqual(1, self.log_count("the dbus connection is closed."))
        self.assertEqual(0, self.k.stop())

    def test_13_one_loop_and_the_pid_file(self):
        # another owner holds the plain name for good; with the pid file the server
        # takes its own name, the plain one followed by its process id
        reset_conf(task=TASK_ONE_LOOP)
        pid, addr = ota_client.start_bus()
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = addr
        squatter = ota_client.Client(addr, own=False)
        squatter.bus.request_name(ota_client.SERVER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        with open("/tmp/dbus-client.pid", "w") as f:
            f.write("12345")
        k = Kxb(("-r", "-v"), prog=KXB_TEST)
        try:
            self.assertTrue(k.wait_line("Dbus server unix fd is"), k.stderr()[-2000:])
            c = ota_client.Client(addr)
            name = ota_client.SERVER + str(k.pid)
            self.assertEqual(("reply", ["QUELVO"]), c.call(ENV, "getManufacturer", dest=name))
            p, r, rc78, _ = ECUS["e1"]
            self.assertEqual(("reply", [p]), c.call(TP, "createUdsOnCanLogicalLink", "uauau",
                                                    link_args(p, r, rc78), dest=name))
            self.assertEqual(("reply", [-2]), c.call(TP, "sendUdsOnCanRequest", "iiay",
                                                     [0x4321, 0, b"\x22\xf1\x90"], dest=name))
            probe("canstatus 2 3 1")
            self.assertEqual(("reply", [0, b"\x62\xf1\x90"]),
                             c.call(TP, "sendUdsOnCanRequest", "iiay", [p, 0, b"\x22\xf1\x90"],
                                    dest=name))
            self.assertEqual(0, k.stop())
        finally:
            k.kill()
            os.unlink("/tmp/dbus-client.pid")
        # without it the plain name is asked for, and it is taken: the server serves nothing
        k = Kxb(("-r", "-v"), prog=KXB_TEST)
        try:
            self.assertTrue(k.wait_line("Name Error"))
            self.assertFalse(any("Dbus server unix fd is" in l for l in k.lines()))
            self.assertEqual(0, k.stop())
        finally:
            k.kill()
            os.kill(pid, signal.SIGTERM)


if __name__ == "__main__":
    unittest.main(verbosity=2, failfast=False)
