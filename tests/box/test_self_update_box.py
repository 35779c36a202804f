"""The self-update in the test box, as the OTA client (tests/peers/ota_client.py
on a private bus) sees it, with packages of tests/peers/update_pkg.py: hostile
full packages refused with nothing applied, an MCU2 package handed to the
diagnostic module and flashed to the bootloader peer, deltas (bsdiff
patches of the base tree) through the test box's installer stand-in, which
applies them with bspatch, and a generated package accepted, after which kxb ends with
status 0 no earlier than 2 s. One start of kxb for these; the cases run in
order. The last case starts kxb again with the UDS server, which ends it with
status 19 after a successful MCU2 flash: while that flash runs no start of
any kind is taken, and a restart after it keeps the package's other part."""
import gzip
import os
import shutil
import stat
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import KXB_TEST, Kxb, assert_loops_served, reset_conf, wait_for  # noqa: E402
from probe_support import Probe  # noqa: E402
import ota_client  # noqa: E402
import mcu2_boot  # noqa: E402
import update_pkg as up  # noqa: E402

TASK = """<task>
  <module type="diagnostic" name="diagnostic" loop="diag" required="1" active="1"/>
  <module type="dbus-server" name="dbus" loop="ota" required="1" active="1"/>
  <module type="probe" name="ota" loop="main" required="1"/>
</task>
"""
# with the UDS server, which ends kxb after a successful MCU2 flash
TASK_UDS = """<task>
  <module type="diagnostic" name="diagnostic" loop="diag" required="1" active="1"/>
  <module type="dbus-server" name="dbus" loop="ota" required="1" active="1"/>
  <module type="uds-if" name="proc-uds-if" loop="uds" required="1">
    <funcid>uds_if</funcid>
  </module>
</task>
"""
SELF = "SelfUpdateAPI_1"
ERR = ("error", "org.freedesktop.DBus.Error.InvalidArgs")
DATA = "/data/update"
EXT = "/extdata/update"
BASE = "/extdata/base/VYK_Wren_tbox_update"
GEN = "/data/update/VYK_Wren_update.tar.gz"
INSTALLER_MODE = "/run/testbox.d/installer_mode"
STOP_AT = "/run/testbox.d/stop_at"


# What the probe "ota" records of the update's events, each as a line.
VIEWS = {
    "EVENT_PROC_SELF_UPDATE_ST": lambda r: "selfupdate %d" % r["state"],
    "EVENT_PROC_ECU_UPDATE": lambda r: "ecuupdate %d" % r["id"],
    "EVENT_PROC_ECU_UPDATE_RESULT": lambda r: "ecuresult %d %d" % (r["id"], r["result"]),
}
OTA = Probe("ota", record=tuple(VIEWS))


def probe_lines(kind):
    lines = (VIEWS[r.name](r) for r in OTA.records())
    return [l for l in lines if l.split(" ", 1)[0] == kind]


def tree(path):
    """Every entry below path with its kind."""
    out = []
    for root, dirs, files in os.walk(path):
        for n in dirs + files:
            p = os.path.join(root, n)
            out.append((os.path.relpath(p, path), stat.S_IFMT(os.lstat(p).st_mode)))
    return sorted(out)


class SelfUpdateBox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert os.path.exists("/run/testbox")
        for d in (DATA, EXT, "/extdata/bak", BASE):
            os.makedirs(d, exist_ok=True)
        up.write(BASE + "/kxb", b"old base")
        up.write("/data/canary", b"canary")
        reset_conf(task=TASK)
        OTA.write_init()
        cls.bus_pid, addr = ota_client.start_bus()
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = addr
        os.environ["KXB_TEST_NO_EVPOWER"] = "1"
        cls.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        assert cls.k.wait_line("Dbus server unix fd is"), cls.k.stderr()[-3000:]
        assert OTA.ready(), cls.k.stderr()[-3000:]
        cls.c = ota_client.Client(addr)

    @classmethod
    def tearDownClass(cls):
        cls.k.kill()

    def call(self, member, arg, timeout=None):
        """A start waits for its work's end (the client's own time-out),
        any other member 60 s."""
        return self.c.call(SELF, member, "s", [arg], ota_client.call_timeout(member, timeout, 60.0))

    def count(self, needle):
        return sum(needle in l for l in self.k.lines())

    def count_since(self, since, needle):
        return sum(needle in l for l in self.k.lines()[since:])

    def refusals(self, reason=""):
        """The unpack's refusals that name reason."""
        return sum("update package refused: " in l and reason in l for l in self.k.lines())

    def hand_over(self, pkg, name="pkg.tar.gz"):
        path = EXT + "/" + name
        up.write(path, pkg)
        return path, self.call("startUpdate_tbox", path)

    # -------------------------------------------------------------- refusals

    def test_01_hostile_full_packages(self):
        kxb = b"kxb software " * 50
        good = ("kxb", "update.zip", kxb, None)
        cases = [
            ("bad sign", up.full([("kxb", "update.zip", kxb, "0" * 32)])),
            ("no sign", up.full([("kxb", "update.zip", kxb, None)], desc=False,
                                extra=[("update.xml", up.description([("kxb", "update.zip",
                                                                        None)]))])),
            ("no description", up.full([good], desc=False)),
            ("first part bad", up.full([("mcu2", "mcu2.bin", b"m" * 64, "f" * 32), good])),
            ("truncated", up.full([good])[:-40]),
            ("link to /etc", up.full([("kxb", "x.bin", b"x", None)],
                                     special=[up.symlink("update.zip", "/etc")])),
            ("fifo member", up.full([good], special=[up.fifo("pipe")])),
            ("device member", up.full([good], special=[up.device("null")])),
            ("file outside", up.full([("kxb", "../../etc/passwd", b"root", None)])),
            ("dotdot member", up.full([good], extra=[("../canary", b"overwritten")])),
            # the directory itself with 0777, a setuid member
            ("dot member", up.full([good], special=[up.moded(".", 0o777, directory=True)])),
            ("setuid member", up.full([good], special=[up.moded("su", 0o4755)])),
            # a plain tar of one harmless member that is also a zstd stream
            # of another archive: tar would unpack the other one, were it
            # left to guess the compression
            ("zstd polyglot", up.zstd_polyglot(b"harmless", up.hostile_hidden()),
             "no archive: not gzip'd"),
            ("polyglot hiding a package", up.zstd_polyglot(b"harmless", up.archive(
                [("update.xml", up.description([("mcu2", "mcu2.bin", up.md5(b"m" * 64))])),
                 ("mcu2.bin", b"m" * 64)], mode="w")), "no archive: not gzip'd"),
            ("gzip'd polyglot", gzip.compress(up.zstd_polyglot(b"harmless",
                                                               up.hostile_hidden())),
             "no ustar header"),
            ("plain tar", gzip.decompress(up.full([good])),
             "no archive: not gzip'd"),
            # the flash's marker, named by the description and signed
            ("flash marker member", up.full([("mcu2", "mcu2.bin", b"m" * 64, None),
                                             ("flag", "./.kxb_flashing",
                                              b"/extdata/update/other.tar.gz", None)]),
             "a name the program keeps for itself"),
        ]
        for name, pkg, *reason in cases:
            with self.subTest(name):
                checks = self.count("file's md5 failed")
                refusals = self.refusals(*reason)
                path, r = self.hand_over(pkg)
                self.assertEqual(("reply", [-20]), r)
                if reason:
                    # refused by the listing, before anything was written
                    self.assertTrue(wait_for(lambda: self.refusals(*reason) > refusals),
                                    "\n".join(self.k.lines()[-20:]))
                self.assertEqual(("reply", [-20]), self.call("getErrorCode", path))
                self.assertEqual([], tree(DATA))
                # no other user may drop a package where one is applied
                self.assertEqual(0o755, stat.S_IMODE(os.lstat(DATA).st_mode), name)
                if name == "first part bad":
                    # the second part is never checked
                    self.assertEqual(checks + 1, self.count("file's md5 failed"))
                for f in os.listdir(EXT):
                    os.unlink(os.path.join(EXT, f))
        with open("/data/canary", "rb") as f:
            self.assertEqual(b"canary", f.read())
        self.assertTrue(os.path.isdir("/etc/conf"))
        self.assertEqual([], probe_lines("selfupdate"))
        self.assertEqual([], probe_lines("ecuupdate"))
        # client paths that name no regular file
        os.mkfifo("/tmp/fifo.tar.gz")
        for p in ("relative.tar.gz", "-x", "/tmp/fifo.tar.gz", "/tmp", "/no/such.tar.gz"):
            self.assertEqual(("reply", [-2]), self.call("startUpdate_tbox", p), p)
        self.assertEqual(ERR, self.call("startUpdate_tbox", ""))
        self.assertEqual([], tree(DATA))

    def test_01b_a_package_is_checked_on_its_own_description(self):
        # what an earlier package left: its description and an archive
        fw = b"\x02" * 64
        up.write(DATA + "/update.xml", up.description([("mcu2", "mcu2.bin", up.md5(fw))]))
        up.write(DATA + "/kxb.zip", b"earlier")
        path, r = self.hand_over(up.full([("mcu2", "mcu2.bin", fw, None)], desc=False))
        self.assertEqual(("reply", [-20]), r)
        self.assertEqual([], tree(DATA))
        self.assertEqual([], probe_lines("ecuupdate"))
        self.assertEqual([], probe_lines("selfupdate"))

    # -------------------------------------------------------------- MCU2

    def test_02_mcu2_package_goes_to_the_diagnostic_module(self):
        # no bootloader answers: the flash fails, the firmware is removed
        fw = b"\x01" * 100
        path, r = self.hand_over(up.full([("MCU2", "mcu2.bin", fw, None)], upper=True))
        self.assertEqual(("reply", [0]), r)
        # in progress, or already failed: nothing answers the flash
        self.assertIn(self.call("getErrorCode", path), (("reply", [1]), ("reply", [-20])))
        self.assertTrue(wait_for(lambda: probe_lines("ecuupdate") == ["ecuupdate 0"]))
        self.assertTrue(wait_for(lambda: probe_lines("selfupdate") == ["selfupdate 0"]))
        self.assertTrue(wait_for(lambda: probe_lines("ecuresult") == ["ecuresult 0 1"],
                                 timeout=60))
        # the failed flash is the update's failure, which the client reads
        self.assertTrue(wait_for(lambda: self.call("getErrorCode", path) == ("reply", [-20])))
        self.assertFalse(os.path.exists(DATA + "/mcu2.bin"))
        self.assertIsNone(self.k.p.poll())
        self.assertEqual([], os.listdir(EXT))

    def test_02b_mcu2_flashed_to_the_bootloader(self):
        app = bytes(range(256)) * 40          # 10240 bytes in blocks of 4093
        drv = b"D" * 300
        fw = mcu2_boot.package([(0x01, 0, b"\x11\x22\x33\x44", [(0x20000, drv)]),
                                (0x10, 0, b"\xA1\xA2\xA3\xA4", [(0x80000, app[:6000]),
                                                                (0x90000, app[6000:])])])
        # whole blocks: each TransferData is over half a second on the bus at
        # the forced 1 ms STmin, and MCU2's P2 (0.15 s) runs from its end
        # the driver goes to RAM, unerased
        boot = mcu2_boot.Boot(ram=[(0x20000, 0x20000 + len(drv))])
        since = len(self.k.lines())
        try:
            path, r = self.hand_over(up.full([("mcu2", "mcu2.bin", fw, None)]))
            self.assertEqual(("reply", [0]), r)
            self.assertTrue(wait_for(lambda: len(probe_lines("ecuresult")) == 2, timeout=120))
            self.assertEqual("ecuresult 0 0", probe_lines("ecuresult")[1],
                             "%s %s\n%s" % (boot.log, boot.errors, "\n".join(
                                 l for l in self.k.lines()[-400:]
                                 if "ru_flow" in l or "tester" in l or "diag" in l)[-6000:]))
            self.assertEqual([], boot.errors)
            # a request sent again only after its answer did not come in time
            self.assertLessEqual(len(boot.repeats), self.count_since(
                since, "Tester p2 (or star) timer response timeout."), boot.repeats)
            self.assertTrue(boot.reset)
            self.assertEqual(drv, boot.image[0x20000])
            self.assertEqual(app[:6000], boot.image[0x80000])
            self.assertEqual(app[6000:], boot.image[0x90000])
            # one erase for the application: its first segment's start to its
            # last one's end
            self.assertEqual([b"\x44\x00\x08\x00\x00\x00\x01\x10\x90"], boot.erased)
            self.assertFalse(os.path.exists(DATA + "/mcu2.bin"))
            text = self.k.stderr()
            self.assertNotIn(boot.seed.hex(), text.lower())
            self.assertNotIn(boot.key().hex(), text.lower())
        finally:
            boot.close()
        self.assertIsNone(self.k.p.poll())

    def test_02c_only_the_checked_files_stay_and_the_named_one_is_flashed(self):
        fw = b"\x03" * 100
        flashes = len(probe_lines("ecuresult"))
        path, r = self.hand_over(up.full([("mcu2", "fw/m2.bin", fw, None)],
                                         extra=[("kxb.zip", b"unchecked"),
                                                ("fw/other", b"unchecked")]))
        self.assertEqual(("reply", [0]), r)
        # nothing unchecked waits for the suspend step
        self.assertFalse(os.path.exists(DATA + "/kxb.zip"))
        self.assertFalse(os.path.exists(DATA + "/fw/other"))
        self.assertTrue(self.k.wait_line("The NODE[MCU2] will be updated,/data/update/fw/m2.bin"))
        # no bootloader answers: the flash fails and its file goes
        self.assertTrue(wait_for(lambda: len(probe_lines("ecuresult")) == flashes + 1,
                                 timeout=60))
        self.assertEqual("ecuresult 0 1", probe_lines("ecuresult")[-1])
        self.assertFalse(os.path.exists(DATA + "/fw/m2.bin"))

    # -------------------------------------------------------------- deltas

    def delta(self, parts, mode=""):
        """A delta from the base tree to one of parts and its description;
        mode for the installer stand-in."""
        up.write(INSTALLER_MODE, mode.encode())
        files = {file: data for _, file, data, _ in parts}
        files["tbox_update.xml"] = up.description(
            [(name, "VYK_Wren_tbox_update/" + file, sign or up.md5(data))
             for name, file, data, sign in parts])
        path = "/extdata/delta.lfs"
        up.delta(BASE, files, path)
        return path

    def test_03_generation_failures(self):
        self.assertEqual(("reply", [-2]), self.call("startGeneration", "/extdata/none.lfs"))
        for mode, parts, code in (("fail", [("kxb", "kxb", b"new", None)], -20),
                                  ("none", [("kxb", "kxb", b"new", None)], -20),
                                  ("", [("kxb", "kxb", b"new", "0" * 32)], -20)):
            with self.subTest(mode or "wrong sign"):
                d = self.delta(parts, mode)
                self.assertEqual(ERR, self.call("startGeneration", d))
                self.assertEqual(("reply", [code]), self.call("getErrorCode", d))
                self.assertEqual([], os.listdir(EXT))
                self.assertFalse(os.path.exists(GEN))
                with open(BASE + "/kxb", "rb") as f:
                    self.assertEqual(b"old base", f.read())
        # a package that no generation made is not taken on its check
        up.write(GEN, up.full([("kxb", "update.zip", b"z", None)]))
        self.assertEqual(("reply", [-20]), self.call("startUpdate_tbox", GEN))
        self.assertEqual([], tree(DATA))

    def test_04_generated_package_is_accepted_and_kxb_ends(self):
        new = b"new kxb " * 1000
        # an installer that takes 40 s: it runs off the server's loop, which
        # serves every other call meanwhile, so the loop watchdog (33 s) never
        # judges it dead; the start is answered when the package is made
        d = self.delta([("kxb", "kxb", new, None)], mode="sleep 40")
        starts = self.count("start generation delta file")
        t0 = time.monotonic()
        res = []
        self.c.call_async(SELF, "startGeneration", "s", [d], res)
        self.assertTrue(wait_for(lambda: self.count("start generation delta file") > starts))
        # the delta taken, its package not made yet
        self.assertEqual(("reply", [0]), self.call("getErrorCode", d))
        self.assertEqual(("reply", [-2]), self.call("generationFinished", GEN))
        self.assertTrue(wait_for(lambda: self.c.pump(0.1) or res, 180),
                        "\n".join(self.k.lines()[-40:]))
        self.assertEqual([("reply", [0, GEN])], res, "\n".join(self.k.lines()[-40:]))
        self.assertGreaterEqual(time.monotonic() - t0, 40)
        assert_loops_served(self, self.k.lines())
        self.assertEqual(("reply", [0]), self.call("getErrorCode", d))
        self.assertEqual(("reply", [0]), self.call("generationFinished", d))
        self.assertEqual(("reply", [-11]), self.call("getErrorCode", GEN))
        with open(BASE + "/kxb", "rb") as f:
            self.assertEqual(new, f.read())
        self.assertFalse(os.path.exists(BASE + ".old"))
        self.assertTrue(os.path.exists("/extdata/bak/Vyk_Wren_tbox_update_delta_file.lfs"))
        self.assertEqual([], os.listdir(EXT))
        t0 = time.monotonic()
        self.assertEqual(("reply", [0]), self.call("startUpdate_tbox", GEN))
        self.assertEqual(("reply", [1]), self.call("getErrorCode", GEN))
        self.assertTrue(wait_for(lambda: probe_lines("selfupdate") == ["selfupdate 0"] * 4))
        self.assertEqual(["ecuupdate 0"] * 3, probe_lines("ecuupdate"))
        self.assertEqual(0, self.k.wait())
        self.assertGreaterEqual(time.monotonic() - t0, 1.9)
        # the accepted package waits for the step after the program
        with open(DATA + "/kxb", "rb") as f:
            self.assertEqual(new, f.read())
        self.assertFalse(os.path.exists(DATA + "/.kxb_unpacking"))

    # -------------------------------------------------------------- a flash in hand

    def start_kxb(self):
        SelfUpdateBox.k.kill()
        k = SelfUpdateBox.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.assertTrue(k.wait_line("Dbus server unix fd is"), k.stderr()[-3000:])
        # the CAN interfaces are brought up: a flash before would lose frames
        self.assertTrue(k.wait_line("inner can status for diag is ready"), k.stderr()[-3000:])
        return k

    def gated_boot(self):
        """The bootloader peer, holding the first download after the erase
        with response-pending answers until gate is set."""
        boot = mcu2_boot.Boot()
        gate, held = threading.Event(), []
        script = boot.script

        def answer_later(req):
            while not gate.wait(2.0):
                boot.ecu.out.send(b"\x7F\x34\x78")
            for delay, data in script(req) or []:
                time.sleep(delay)
                boot.ecu.out.send(data)

        def gated(req):
            if req[:1] == b"\x34" and boot.erased and not held:
                held.append(req)
                threading.Thread(target=answer_later, args=(req,), daemon=True).start()
                return [(0, b"\x7F\x34\x78")]
            return script(req)
        boot.ecu.script = gated
        return boot, gate, held

    def test_05_a_flash_in_hand_refuses_every_start_and_its_success_keeps_the_package(self):
        for name in os.listdir(DATA):
            p = os.path.join(DATA, name)
            shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.unlink(p)
        up.write(INSTALLER_MODE, b"")
        reset_conf(task=TASK_UDS)
        k = self.start_kxb()
        app = bytes(range(256)) * 24
        fw = mcu2_boot.package([(0x10, 0, b"\xA1\xA2\xA3\xA4", [(0x80000, app)])])
        other = b"the box's own part " * 20
        boot, gate, held = self.gated_boot()
        try:
            path, r = self.hand_over(up.full([("mcu2", "mcu2.bin", fw, None),
                                               ("kxb", "kxb.zip", other, None)]))
            self.assertEqual(("reply", [0]), r)
            # MCU2 erased, its download held
            self.assertTrue(wait_for(lambda: held, timeout=120), boot.log)
            # a second package, a delta that fails its generation, then a
            # package of the box's own part alone
            _, r = self.hand_over(up.full([("kxb", "kxb.zip", b"second", None)]), "second.tar.gz")
            self.assertEqual(("reply", [-20]), r)
            up.write("/extdata/junk.lfs", b"junk delta")
            self.assertEqual(("reply", [-20]), self.call("startGeneration", "/extdata/junk.lfs"))
            _, r = self.hand_over(up.full([("kxb", "kxb.zip", b"kxb only", None)]), "kxb.tar.gz")
            self.assertEqual(("reply", [-20]), r)
            self.assertEqual(("reply", [1]), self.call("getErrorCode", path))
            self.assertIsNone(k.p.poll(), k.stderr()[-3000:])
            names = sorted(os.listdir(DATA))
            for n in ("mcu2.bin", "kxb.zip", ".kxb_flashing"):
                self.assertIn(n, names)
            with open(DATA + "/kxb.zip", "rb") as f:
                self.assertEqual(other, f.read())
            # the server's loop stops where it takes the flash's end, so the
            # program ends before that loop has done anything about it
            up.write(STOP_AT, b"flashed")
            gate.set()
            st = k.wait()
            self.assertEqual(19, st, "%s %s\n%s" % (boot.log, boot.errors, "\n".join(
                l for l in k.lines() if "is dead" not in l and "is blocked" not in l)[-8000:]))
            self.assertEqual([], boot.errors)
            self.assertTrue(boot.reset)
            self.assertEqual(app, boot.image[0x80000])
        finally:
            gate.set()
            boot.close()
            if os.path.exists(STOP_AT):
                os.unlink(STOP_AT)
        # the flash ended well: nothing says it was cut short, and the part
        # for the box itself still waits for the step after the program
        k = self.start_kxb()
        self.assertEqual(("reply", [-2]), self.call("getErrorCode", path))
        self.assertFalse([l for l in k.lines() if "An MCU2 flash cut short" in l])
        self.assertEqual(["kxb.zip"], os.listdir(DATA))
        with open(DATA + "/kxb.zip", "rb") as f:
            self.assertEqual(other, f.read())
        # and the next package is taken
        _, r = self.hand_over(up.full([("kxb", "kxb.zip", b"next", None)]), "next.tar.gz")
        self.assertEqual(("reply", [0]), r)
        self.assertEqual(0, k.wait())


if __name__ == "__main__":
    unittest.main()
