#!/usr/bin/python3
"""A hostile writer of update descriptions against the memory pool, in one
run of the box: the DCM's update check (routine FF01 over "/tmp/uds.domain",
reading "/data/update/update.xml"), the OTA client's full packages
(startUpdate_tbox, the package's "update.xml") and its deltas
(startGeneration, the generated tree's "tbox_update.xml"), each given the
table of hostile documents of tests/peers/hostile_xml.py (CDATA, entities,
comments, processing instructions, namespaces, attributes, depth, width,
encodings, gzip and xz bombs, at and past the bounds), and the update check
also files that are no documents (a FIFO without or with an endless writer,
links to endless devices, a sparse file of 4 GiB, a file growing or swapped
while it is read, a directory). For every row: the pool's charge, sampled
while the row runs and read after it, stays under 10 MiB of the 16 (the
pool never gives a chunk back, so that figure is the sum of the highest
charge each size class reached); the program never ends with "Exceed
memory maximum limits"; a document past a bound is answered as one that
does not parse (7F 31 12 and "update.xml error in update file !"; -20 and
"parse update.xml error."; "parse tbox_update file failed" and the error
reply); the door keeps serving. Then the OTA client's other arguments at,
past and far past the server's bound, and the stores it fills and empties
again; and the self-update's answers, which it keeps per spelling of a
path, a bounded number of them (the oldest dropped first). At the end
a real MCU2 update through the OTA client succeeds, after which the UDS
server ends the program with status 19."""
import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import KXB_TEST, Kxb, remove, reset_conf, wait_for  # noqa: E402
from probe_support import From, Probe  # noqa: E402
from pool_hostile_support import EXCEED, POOL_MAX, SELF, PoolWatch, flash_mcu2  # noqa: E402
import dcm  # noqa: E402
import hostile_xml as hx  # noqa: E402
import ota_client  # noqa: E402
import update_pkg as up  # noqa: E402

TASK = """<task>
  <module type="diagnostic" name="diagnostic" loop="diag" required="1" active="1"/>
  <module type="dbus-server" name="dbus" loop="ota" required="1" active="1"/>
  <module type="uds-if" name="proc-uds-if" loop="uds" required="1">
    <funcid>uds_if</funcid>
  </module>
  <module type="probe" name="ota" loop="main" required="1"/>
</task>
"""
OTA = Probe("ota", record=("EVENT_PROC_ECU_UPDATE_RESULT",))
DATA = "/data/update/"
DESC = DATA + "update.xml"
EXT = "/extdata/update/"
BASE = "/extdata/base/VYK_Wren_tbox_update"
INSTALLER_MODE = "/run/testbox.d/installer_mode"
ERR = ("error", "org.freedesktop.DBus.Error.InvalidArgs")
TP, HU, BUSMON, VEH = "TPAPI_1", "HUAPI_1", "BusMonitoringAPI_1", "VehiclePropertyAPI_1"
# a UDS link of the client's (physical request and response identifiers)
LINK = (0x18DA21F1, 0x18DAF121)


def link_args(phys=LINK[0], resp=LINK[1], func=0x18DBFEF1):
    i3 = [0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0]
    i2 = [0, 0, 0, 0, 0, 0, 0, 0, 0x55, 1, 0, 0, 0, func, 0, 0, phys, 0, 0, resp]
    return [7, i3, i2]
CHECK = bytes.fromhex("3101ff01")
REFUSED_DCM = bytes.fromhex("7f3112")
READ_DCM = bytes.fromhex("7101ff0100")

# A description: the hostile part inside "update", then one part whose file
# is missing, so that a description that is read fails its check and starts
# nothing. The bounds the README gives for a description.
DESC_FRAME = hx.Frame(
    '<?xml version="1.0" encoding="UTF-8"?>\n<config><array name="update">',
    '<array name="p"><key name="file">nofile.bin</key><key name="sign">%s</key></array>'
    "</array></config>\n" % ("0" * 32), 64 * 1024, 128, 5)
# the same in the generated tree, whose files lie below the tree's directory
GEN_FRAME = hx.Frame(DESC_FRAME.head, DESC_FRAME.tail.replace(
    "nofile.bin", "VYK_Wren_tbox_update/nofile.bin"), 64 * 1024, 128, 5)
GENERATION_ROWS = ("entity bomb", "quadratic entity", "gzip bomb", "tiny elements",
                   "past the byte bound", "past the element bound", "deep nesting",
                   "names of every class", "UTF-16 past the bytes")


class Writer:
    """A thread that writes into path until stopped: opened for writing
    (a FIFO: once a reader has it), then data again and again."""

    def __init__(self, path, data, mode="ab", swap=None):
        self.path, self.data, self.mode, self.swap = path, data, mode, swap
        self.done = threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        if self.swap:
            # two files renamed over the path in turn, as fast as it goes
            a, b = self.swap
            while not self.done.is_set():
                for src, data in ((a, self.data[0]), (b, self.data[1])):
                    with open(src, "wb") as f:
                        f.write(data)
                    os.rename(src, self.path)
            return
        while not self.done.is_set():
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK |
                             (os.O_APPEND if self.mode == "ab" else 0))
            except OSError:
                time.sleep(0.01)
                continue
            try:
                while not self.done.is_set():
                    try:
                        os.write(fd, self.data)
                    except BlockingIOError:
                        time.sleep(0.001)
            except OSError:
                pass
            finally:
                os.close(fd)

    def stop(self):
        self.done.set()
        self.t.join(30)


def release_fifo(path):
    """A reader blocked in opening the FIFO at path gets its end of file."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        os.close(fd)
    except OSError:
        pass


class DescriptionsHostile(unittest.TestCase):
    spellings = []
    @classmethod
    def setUpClass(cls):
        assert os.path.exists("/run/testbox")
        for d in (DATA, EXT, "/extdata/bak", BASE):
            os.makedirs(d, exist_ok=True)
        up.write(BASE + "/kxb", b"base tree")
        reset_conf(task=TASK)
        remove("/tmp/uds.domain")
        OTA.write_init()
        cls.bus_pid, addr = ota_client.start_bus()
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = addr
        os.environ["KXB_TEST_NO_EVPOWER"] = "1"
        os.environ["KXB_TEST_NO_POWERMANAGER"] = "1"
        cls.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        assert cls.k.wait_line("Dbus server unix fd is", 60), cls.k.stderr()[-3000:]
        assert cls.k.wait_line("uds_if listen fd", 60), cls.k.stderr()[-3000:]
        assert OTA.ready(), cls.k.stderr()[-3000:]
        cls.c = ota_client.Client(addr)
        cls.dcm = dcm.Dcm()
        cls.watch = PoolWatch(OTA)

    @classmethod
    def tearDownClass(cls):
        cls.dcm.close()
        cls.k.kill()

    def count(self, needle):
        return sum(needle in l for l in self.k.lines())

    def alive(self, what):
        self.assertIsNone(self.k.p.poll(), (what, self.k.stderr()[-3000:]))
        self.assertEqual(0, self.count(EXCEED), what)

    # ---- the doors
    def check(self, what, timeout=90):
        """The update check's answer: "refused" (7F 31 12 with its line),
        "read" (checked, nothing started) or what came instead."""
        refused = self.count("update.xml error in update file !")
        ans = self.dcm.request(CHECK, timeout)
        if ans == REFUSED_DCM:
            self.assertTrue(wait_for(
                lambda: self.count("update.xml error in update file !") > refused), what)
            got = "refused"
        elif ans == READ_DCM:
            got = "read"
        else:
            got = "answer %s" % (ans.hex() if ans is not None else None)
        # the server still serves
        self.assertEqual(b"\x7e\x00", self.dcm.request(b"\x3e\x00", 30), what)
        return got

    def full_package(self, what, doc):
        """A full package with doc as its update.xml: "refused" (-20 with
        "parse update.xml error."), "read" (-20 on the part's sign) or what
        came instead."""
        refused = self.count("parse update.xml error.")
        failed = self.count("Failed to verify MD5 value of update package!!!")
        path = EXT + "pool.tar.gz"
        up.write(path, up.archive([("update.xml", doc)]))
        got = self.c.call(SELF, "startUpdate_tbox", "s", [path], 120)
        remove(path)
        if got != ("reply", [-20]):
            return "answer %r" % (got,)
        if self.count("parse update.xml error.") > refused:
            return "refused"
        if self.count("Failed to verify MD5 value of update package!!!") > failed:
            return "read"
        return "-20 without its line"

    def generation(self, what, doc):
        """A delta whose generated tree's tbox_update.xml is doc: "refused"
        ("parse tbox_update file failed"), "read" (its part's sign fails)."""
        refused = self.count("parse tbox_update file failed")
        failed = self.count("Failed to verify MD5 value of update package!!!")
        up.write(INSTALLER_MODE, b"")
        path = "/extdata/pool_delta.lfs"
        up.delta(BASE, {"tbox_update.xml": doc, "kxb": b"new tree"}, path)
        got = self.c.call(SELF, "startGeneration", "s", [path], 120)
        remove(path)
        if got != ERR:
            return "answer %r" % (got,)
        if self.count("parse tbox_update file failed") > refused:
            return "refused"
        if self.count("Failed to verify MD5 value of update package!!!") > failed:
            return "read"
        return "error reply without its line"

    def doors_serve(self, what):
        self.assertEqual("reply", self.c.call(SELF, "getVersions", "", [], 60)[0], what)
        self.alive(what)

    # ---- the rows
    def run_rows(self, rows):
        """rows: (what, attack() -> outcome, must be refused)."""
        bad = []
        for what, attack, must in rows:
            with self.watch.row(what) as r:
                r.outcome = attack()
            self.alive(what)
            if r.outcome not in ("refused", "read") or (must and r.outcome != "refused"):
                bad.append(r)
        return bad

    def test_1_update_check(self):
        rows = []
        for name, make, must in hx.MAKERS:
            doc = make(DESC_FRAME)

            def attack(doc=doc, name=name):
                up.write(DESC, doc)
                return self.check(name)
            rows.append(("update check: " + name, attack, must))
        rows += [("update check: " + what, attack, must)
                 for what, attack, must in self.file_attacks()]
        bad = self.run_rows(rows)
        self.watch.assert_under(self)
        self.assertEqual([], bad)

    def file_attacks(self):
        """Files at the description's path that are no document."""
        def fifo(writer=None):
            def attack():
                remove(DESC)
                os.mkfifo(DESC)
                w = Writer(DESC, writer, mode="wb") if writer else None
                try:
                    return self.check("fifo")
                finally:
                    if w:
                        w.stop()
                    release_fifo(DESC)
                    remove(DESC)
            return attack

        def link(target):
            def attack():
                remove(DESC)
                os.symlink(target, DESC)
                try:
                    return self.check(target)
                finally:
                    remove(DESC)
            return attack

        def sparse():
            remove(DESC)
            with open(DESC, "wb") as f:
                f.write(DESC_FRAME.head.encode())
                f.truncate(4 << 30)
            try:
                return self.check("sparse")
            finally:
                remove(DESC)

        def growing():
            up.write(DESC, DESC_FRAME.head.encode())
            w = Writer(DESC, b'<key name="g">' + b"g" * 4000 + b"</key>")
            try:
                return self.check("growing")
            finally:
                w.stop()
                remove(DESC)

        def swapped():
            big = DESC_FRAME.head.encode() + b"<key/>" * (4 << 20) + DESC_FRAME.tail.encode()
            small = hx.at_elements(DESC_FRAME)
            w = Writer(DESC, (small, big), swap=(DATA + ".a", DATA + ".b"))
            try:
                outcomes = {self.check("swapped") for _ in range(5)}
            finally:
                w.stop()
                for p in (DESC, DATA + ".a", DATA + ".b"):
                    remove(p)
            # each read took one file or the other, whole
            return "read" if outcomes <= {"read", "refused"} and outcomes else str(outcomes)

        def directory():
            remove(DESC)
            os.makedirs(DESC)
            try:
                return self.check("directory")
            finally:
                remove(DESC)

        endless = DESC_FRAME.head.encode() + b"<key/>" * 10000
        return [("a FIFO without a writer", fifo(), True),
                ("a FIFO with an endless writer", fifo(endless), True),
                ("a link to /dev/zero", link("/dev/zero"), True),
                ("a link to /dev/urandom", link("/dev/urandom"), True),
                ("a sparse file of 4 GiB", sparse, True),
                ("a file growing while read", growing, True),
                ("a directory", directory, True),
                ("a file swapped while read", swapped, False)]

    def test_2_full_packages(self):
        rows = []
        for name, make, must in hx.MAKERS:
            doc = make(DESC_FRAME)
            rows.append(("full package: " + name,
                         lambda doc=doc, name=name: self.full_package(name, doc), must))
        bad = self.run_rows(rows)
        self.doors_serve("full packages")
        self.watch.assert_under(self)
        self.assertEqual([], bad)

    def test_3_generations(self):
        rows = []
        for name, make, must in hx.MAKERS:
            if name in GENERATION_ROWS:
                doc = make(GEN_FRAME)
                rows.append(("generation: " + name,
                             lambda doc=doc, name=name: self.generation(name, doc), must))
        bad = self.run_rows(rows)
        self.doors_serve("generations")
        self.watch.assert_under(self)
        self.assertEqual([], bad)

    def test_4_client_arguments(self):
        """Every string and byte-array argument the OTA client gives, at the
        server's 4095-byte bound, past it and at 20 MiB (the bus takes 32),
        and the stores a client fills and empties again (links, their
        parameters and requests, bus-monitor FIFOs, display texts of every
        class), each many times."""
        OTA.answer("EVENT_PROC_HU_CTRL", {}, "send", "EVENT_PROC_HU_RET",
                   API_index=From("API_index"), result=0)
        members = [(TP, "setUdsOnCanLogicalLinkParameter", "iss", lambda t: [LINK[0], t, "1"]),
                   (TP, "setUdsOnCanLogicalLinkParameter", "iss",
                    lambda t: [LINK[0], "CP_P2Max", t]),
                   (TP, "sendUdsOnCanRequest", "iiay", lambda t: [LINK[0], 1, t.encode()]),
                   (TP, "sendUdsOnCanRequestFunc", "iiay", lambda t: [LINK[0], 1, t.encode()]),
                   (HU, "display", "us", lambda t: [3, t]),
                   (HU, "displayListAdd", "usu", lambda t: [1, t, 2]),
                   (HU, "sendFile", "s", lambda t: [t]),
                   (BUSMON, "startCanRouter", "s", lambda t: [t]),
                   (BUSMON, "stopCanRouter", "s", lambda t: [t]),
                   (VEH, "getVehicleProperty", "s", lambda t: [t]),
                   (SELF, "getErrorCode", "s", lambda t: [t]),
                   (SELF, "generationFinished", "s", lambda t: [t]),
                   (SELF, "startUpdate_tbox", "s", lambda t: [t]),
                   (SELF, "startGeneration", "s", lambda t: [t])]
        self.assertEqual(("reply", [LINK[0]]),
                         self.c.call(TP, "createUdsOnCanLogicalLink", "uauau", link_args(), 30))
        rows = []
        for size in (4095, 4096, 20 << 20):
            for iface, member, sig, args in members:
                def attack(iface=iface, member=member, sig=sig, args=args, size=size):
                    # a path-like text, so that the path members look at it
                    text = ("/" * size)[:size - 1] + "x"
                    # a property name it cannot read is left unanswered, as
                    # one without argument is
                    unread = member == "getVehicleProperty" and size > 4095
                    got = self.c.call(iface, member, sig, args(text), 10 if unread else 120)
                    if unread and got == ("silence", None):
                        return "answered"
                    return "answered" if got[0] in ("reply", "error") else repr(got)
                rows.append(("%s %d bytes" % (member, size), attack))

        def churn():
            for i in range(150):
                size = 1 + (i * 37) % 4095
                for iface, m, sig, a in (
                        (TP, "setUdsOnCanLogicalLinkParameter", "iss",
                         [LINK[0], "CP_P2Max", "%d" % (1500000 + i)]),
                        (TP, "sendUdsOnCanRequest", "iiay", [LINK[0], 1, b"\x3e\x00"]),
                        (TP, "releaseUdsOnCanLogicalLink", "i", [LINK[0]]),
                        (TP, "createUdsOnCanLogicalLink", "uauau", link_args()),
                        (HU, "display", "us", [i % 20, "d" * size]),
                        (HU, "displayListAdd", "usu", [1, "l" * size, 3]),
                        (HU, "sendFile", "s", ["f" * size])):
                    got = self.c.call(iface, m, sig, a, 60)
                    if got[0] not in ("reply", "error"):
                        return "%s: %r" % (m, got)
                fifo = "/tmp/pool_fifo%d" % (i % 9)
                if not os.path.exists(fifo):
                    os.mkfifo(fifo)
                fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                try:
                    self.c.call(BUSMON, "startCanRouter", "s", [fifo], 60)
                    self.c.call(BUSMON, "stopCanRouter", "s", [fifo], 60)
                finally:
                    os.close(fd)
            return "answered"
        rows.append(("links, parameters, requests, FIFOs and display texts, 150 times", churn))
        bad = []
        for what, attack in rows:
            with self.watch.row(what) as r:
                r.outcome = attack()
            self.alive(what)
            if r.outcome != "answered":
                bad.append(r)
        self.doors_serve("client arguments")
        self.watch.assert_under(self)
        self.assertEqual([], bad)

    def spellings_attack(self):
        """A bad package handed over under ever new spellings of its one
        path (runs of slashes, 4000 bytes each): every call is answered
        -20 and the answer is kept for getErrorCode under the spelling, so
        the client fills the pool a record a call. Stopped once the pool
        passes the figure, before the budget ends the program. The answers
        in self.spellings."""
        name = EXT + "pool_bad.tar.gz"
        length = 4000
        answers = self.__class__.spellings = []

        def spelled(i):
            a = 1 + i
            return "/extdata" + "/" * a + "update" + "/" * (length - 30 - a) + "pool_bad.tar.gz"
        with self.watch.row("startUpdate_tbox under 3000 spellings of one path") as r:
            for i in range(3000):
                up.write(name, b"no archive")
                answers.append(self.c.call(SELF, "startUpdate_tbox", "s", [spelled(i)], 60))
                if i % 100 == 99 and self.watch.charge() >= POOL_MAX:
                    break
            r.outcome = "%d calls answered" % len(answers)
        # what is kept: the last spelling's answer; the first one's is long
        # dropped, and there is none for one never used
        calls = len(answers)
        answers.append(self.c.call(SELF, "getErrorCode", "s", [spelled(calls - 1)], 60))
        answers.append(self.c.call(SELF, "getErrorCode", "s", [spelled(0)], 60))
        answers.append(self.c.call(SELF, "getErrorCode", "s", [spelled(calls)], 60))
        remove(name)

    def test_5_self_update_records_one_per_spelling(self):
        self.spellings_attack()
        self.watch.assert_under(self)

    def test_5b_the_spellings_attack_ran_whole(self):
        """Every call was answered -20 (the last spelling's answer kept, the
        first's dropped as the oldest, an unused one unknown), and the
        program lives."""
        self.alive("after the spellings")
        self.assertGreater(len(self.spellings), 102)
        self.assertEqual([("reply", [-20])] * (len(self.spellings) - 2), self.spellings[:-2])
        self.assertEqual([("reply", [-2])] * 2, self.spellings[-2:])

    def test_6_mcu2_update_after_all(self):
        self.alive("before the MCU2 update")
        for p in os.listdir(DATA):
            remove(DATA + p)
        flash_mcu2(self, self.c, OTA)
        # the UDS server ends the program after a successful MCU2 update
        self.assertEqual(19, self.k.wait(60))
        self.assertEqual(0, self.count(EXCEED))
        sys.stderr.write("".join("%r\n" % r for r in self.watch.rows))

if __name__ == "__main__":
    unittest.main()
