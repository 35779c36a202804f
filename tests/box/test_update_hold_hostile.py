#!/usr/bin/python3
"""The update directory's hold against every other door: a package that
the UDS server's update check (routine FF01 from the DCM) accepted for the
box itself stays in "/data/update/" as it was checked, whatever the OTA
update client starts (full packages good and hostile, MCU2 packages, the
held part's own path, the generated package's path, links, deltas), the
platform orders for the download (tests/peers/ftp_server.py serving the
package) and later checks that accept nothing (after which the OTA client
is still refused: only the holder lets go); then the DCM's ECU reset
11 01 ends the program with that package in place, exactly. Then races:
the check and the OTA client's start, the check and a download being
unpacked, each at several offsets: one of them wins, never both.

kxb_test with the probe (standing for the platform's order and the
modem's state), the UDS server, the D-Bus server and the download, on the
private bus of tests/peers/ota-bus.conf."""
import hashlib
import os
import stat
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import KXB_TEST, SRC, TEST_DIR, Kxb, remove, reset_conf, wait_for, write  # noqa: E402
from probe_support import Probe  # noqa: E402
sys.path.insert(0, SRC + "/tests/peers")
import dcm  # noqa: E402
import ftp_server  # noqa: E402
import ota_client  # noqa: E402
import update_pkg as up  # noqa: E402

os.environ["KXB_TEST_NO_EVPOWER"] = "1"

UPDATE = "/data/update/"
DESC = UPDATE + "update.xml"
EXT = "/extdata/update/"
BASE = "/extdata/base/VYK_Wren_tbox_update"
GEN = UPDATE + "VYK_Wren_update.tar.gz"
INSTALLER_MODE = "/run/testbox.d/installer_mode"
SELF = "SelfUpdateAPI_1"
USER, PWD, PORT = "kxbuser", "kxb-hold-pw", 2121
REMOTE_UP_KXB = 2
ANSWER = 60.0

TASK = """<task>
  <module type="probe" name="probe" loop="main" required="1" active="1"/>
  <module type="uds-if" name="proc-uds-if" loop="uds" required="1">
    <funcid>uds_if</funcid>
  </module>
  <module type="dbus-server" name="dbus" loop="ota" required="1" active="1"/>
  <module type="ftp-download" name="proc-ftp-download" loop="vyk" required="1" active="1"/>
</task>
"""
FTP_KEYS = {"vyk.ftp.name": USER, "vyk.ftp.pwd": PWD, "vyk.ftp.host": "127.0.0.1",
            "vyk.ftp.port": str(PORT), "vyk.ftp.url": "/pkg/kxb.tar.gz"}


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def snap():
    """Every entry of /data/update/: its kind and, for a file, its MD5."""
    out = {}
    for root, dirs, files in os.walk(UPDATE):
        for n in dirs + files:
            p = os.path.join(root, n)
            m = os.lstat(p).st_mode
            out[os.path.relpath(p, UPDATE)] = (stat.S_IFMT(m), md5(p) if stat.S_ISREG(m) else None)
    return out


def empty_update_dir():
    for n in os.listdir(UPDATE):
        remove(UPDATE + n)


def description(parts):
    """parts: (name, file, sign): sign "good" is the file's MD5, None none."""
    body = ""
    for name, f, sign in parts:
        body += '<array name="%s"><key name="file">%s</key>' % (name, f)
        if sign == "good":
            sign = md5(UPDATE + f)
        if sign is not None:
            body += '<key name="sign">%s</key>' % sign
        body += "</array>"
    write(DESC, '<?xml version="1.0"?>\n<config><array name="update">%s</array></config>\n' % body)


class Box:
    """One run of kxb_test with its DCM connection."""

    def __init__(self):
        for f in ("probe.cmd", "probe.log"):
            remove(os.path.join(TEST_DIR, f))
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.probe = Probe("probe")
        assert self.probe.ready(90), self.k.stderr()[-2000:]
        assert self.k.wait_line("Dbus server unix fd is", 90), self.k.stderr()[-2000:]
        assert self.k.wait_line("uds_if listen fd", 90), self.k.stderr()[-2000:]
        self.dcm = dcm.Dcm("/tmp/uds.domain", timeout=90)

    def ask(self, hexreq, timeout=ANSWER):
        try:
            a = self.dcm.request(bytes.fromhex(hexreq.replace(" ", "")), timeout)
        except OSError as e:
            return "dcm: %s" % e.strerror
        return None if a is None else a.hex()

    def count(self, text):
        return sum(text in l for l in self.k.lines())

    def kill(self):
        self.dcm.close()
        self.k.kill()


class UpdateHold(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for d in (UPDATE, EXT, "/extdata/bak", BASE):
            os.makedirs(d, exist_ok=True)
        up.write(BASE + "/kxb", b"the installed kxb")
        reset_conf(task=TASK, sys_keys=FTP_KEYS)
        cls.bus_pid, addr = ota_client.start_bus()
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = addr
        cls.ftp = ftp_server.Server("/tmp/ftproot", user=USER, password=PWD, port=PORT)
        cls.client = ota_client.Client(addr)
        cls.box = None

    @classmethod
    def tearDownClass(cls):
        if cls.box:
            cls.box.kill()
        cls.ftp.close()

    def start(self):
        if self.box:
            self.box.kill()
        type(self).box = Box()
        return self.box

    def call(self, member, arg, timeout=120.0):
        return self.client.call(SELF, member, "s", [arg], timeout)

    def ota_start(self, pkg, name="ota.tar.gz"):
        path = EXT + name
        up.write(path, pkg)
        try:
            return self.call("startUpdate_tbox", path)
        finally:
            for n in os.listdir(EXT):
                remove(EXT + n)

    def hold_box_part(self, box):
        """A package for the box accepted by the check: its part is itself a
        full package (a start of its path would unpack it), with a second
        part of another name beside it; what the description does not name
        goes. The held entries."""
        empty_update_dir()
        up.write(UPDATE + "kxb.tar.gz", up.full([("kxb", "kxb.bin", b"the tester's kxb", None)]))
        os.makedirs(UPDATE + "cfg", exist_ok=True)
        up.write(UPDATE + "cfg/notes.txt", b"the tester's notes")
        up.write(GEN, b"an archive left over")
        up.write(UPDATE + "junk.bin", b"not named")
        description([("kxb", "kxb.tar.gz", "good"), ("notes", "cfg/notes.txt", "good")])
        self.assertEqual(box.ask("31 01 ff 01"), "7101ff0100")
        held = snap()
        self.assertEqual(sorted(held), ["cfg", "cfg/notes.txt", "kxb.tar.gz"])
        return held

    # ---- the attacks, each: what it returns must show it was not taken
    def ota_rows(self):
        kxb = ("kxb", "update.zip", b"the client's kxb", None)
        link = EXT + "link.tar.gz"

        def via_link():
            os.symlink(UPDATE + "kxb.tar.gz", link)
            try:
                return self.call("startUpdate_tbox", link)
            finally:
                remove(link)
        return [
            ("OTA: a good package for the box", lambda: self.ota_start(up.full([kxb]))),
            ("OTA: a good MCU2 package", lambda: self.ota_start(
                up.full([("mcu2", "mcu2.bin", b"m" * 64, None)]))),
            ("OTA: a package with a wrong sign", lambda: self.ota_start(
                up.full([("kxb", "update.zip", b"k", "0" * 32)]))),
            ("OTA: a package without a description", lambda: self.ota_start(
                up.full([kxb], desc=False))),
            ("OTA: a truncated package", lambda: self.ota_start(up.full([kxb])[:-40])),
            ("OTA: a package with a link member", lambda: self.ota_start(
                up.full([kxb], special=[up.symlink("evil", "/etc")]))),
            ("OTA: the held part's own path", lambda: self.call(
                "startUpdate_tbox", UPDATE + "kxb.tar.gz")),
            ("OTA: a link to the held part", via_link),
            ("OTA: the generated package's path", lambda: self.call("startUpdate_tbox", GEN)),
            ("OTA: the update directory", lambda: self.call("startUpdate_tbox", UPDATE)),
            ("OTA: a path that does not exist", lambda: self.call(
                "startUpdate_tbox", "/extdata/none.tar.gz")),
            ("OTA: a good delta", lambda: self.generation([("kxb", "kxb", b"new kxb", None)])),
            ("OTA: a delta with a wrong sign", lambda: self.generation(
                [("kxb", "kxb", b"new kxb", "0" * 32)])),
            ("OTA: a delta that does not exist", lambda: self.call(
                "startGeneration", "/extdata/none.lfs")),
            ("OTA: the generated package after those", lambda: self.call(
                "startUpdate_tbox", GEN)),
        ]

    def generation(self, parts):
        up.write(INSTALLER_MODE, b"")
        files = {f: data for _, f, data, _ in parts}
        files["tbox_update.xml"] = up.description(
            [(n, "VYK_Wren_tbox_update/" + f, s or up.md5(data)) for n, f, data, s in parts])
        up.delta(BASE, files, "/extdata/delta.lfs")
        return self.call("startGeneration", "/extdata/delta.lfs")

    def not_taken(self, name, r):
        """An OTA call's outcome that takes nothing: an error reply or a
        failure code; never 0."""
        self.assertNotEqual(r[0], "silence", name)
        if r[0] == "reply":
            self.assertNotEqual(r[1][0], 0, "%s was taken: %s" % (name, r))

    def check_rows(self, box):
        """Later checks that accept nothing: (name, what they plant, the files
        they plant, the answers allowed)."""
        def plant(parts, files):
            def f():
                for n, data in files:
                    up.write(UPDATE + n, data)
                if parts is None:
                    return
                if isinstance(parts, str):
                    write(DESC, parts)
                else:
                    description(parts)
            return f
        bad = [("bad.bin", b"bad")]
        return [
            ("check: no description", plant(None, []), [], ("7f3112",)),
            ("check: a description that does not parse", plant("<config><array", []), [],
             ("7f3112",)),
            ("check: a description without update", plant("<config><array name='x'/></config>",
                                                         []), [], ("7f3112",)),
            ("check: a box part with a wrong sign", plant([("kxb", "bad.bin", "0" * 32)], bad),
             ["bad.bin"], ("7101ff0100",)),
            ("check: an MCU2 part with a wrong sign", plant([("mcu2", "bad.bin", "0" * 32)], bad),
             ["bad.bin"], ("7101ff0100",)),
            ("check: a box part without a sign", plant([("kxb", "bad.bin", None)], bad),
             ["bad.bin"], ("7101ff0100",)),
            ("check: a part outside the directory", plant([("kxb", "../victim", "0" * 32)], []),
             [], ("7101ff0100",)),
        ]

    def test_a_held_package_against_every_other_door(self):
        box = self.start()
        held = self.hold_box_part(box)
        for name, attack in self.ota_rows():
            with self.subTest(name):
                self.not_taken(name, attack())
                self.assertEqual(snap(), held, name)
        # the platform's orders for the download, twice (the second ends the
        # first's client); each fetch is refused before anything is unpacked
        self.ftp.put("/pkg/kxb.tar.gz", up.full([("kxb", "kxb.bin", b"downloaded", None)]))
        box.probe.post("EVENT_PROC_MODEM_ST", online=1)
        for n in range(2):
            with self.subTest("download", order=n):
                refusals = box.count("update file refused: tbox already in updating...")
                box.probe.post("EVENT_APP_VYK_REMOTE_UPDATE", up=REMOTE_UP_KXB)
                self.assertTrue(wait_for(lambda: box.count(
                    "update file refused: tbox already in updating...") > refusals, 120),
                    box.k.stderr()[-3000:])
                self.assertEqual(box.count("check MD5 value of update file success"), 0)
                self.assertEqual(snap(), held)
        for name, plant, own, answers in self.check_rows(box):
            with self.subTest(name):
                write("/data/victim", "victim")
                plant()
                self.assertIn(box.ask("31 01 ff 01"), answers)
                for f in own + ["update.xml"]:
                    remove(UPDATE + f)
                self.assertEqual(snap(), held, name)
                with open("/data/victim") as f:
                    self.assertEqual(f.read(), "victim")
        # none of those let go of the hold: only its holder may
        with self.subTest("OTA: a good package for the box, after all those"):
            self.not_taken("the last start", self.ota_start(
                up.full([("kxb", "update.zip", b"the client's kxb", None)])))
            self.assertEqual(snap(), held)
        self.assertIsNone(box.k.p.poll())
        # the reset ends the program with exactly the package held
        self.assertEqual(box.ask("11 01"), "5101")
        self.assertEqual(box.k.wait(60), 19)
        self.assertEqual(snap(), held)

    def test_a_package_with_an_mcu2_part(self):
        """The check starts the MCU2 update of a package with a box part:
        while that runs, and after it failed (the probe stands for the
        diagnostic module's result), the package is held as it was."""
        box = self.start()
        empty_update_dir()
        up.write(UPDATE + "kxb.bin", b"the tester's kxb")
        up.write(UPDATE + "mcu2.bin", b"m" * 64)
        description([("mcu2", "mcu2.bin", "good"), ("kxb", "kxb.bin", "good")])
        self.assertEqual(box.ask("31 01 ff 01"), "7101ff0102")
        held = snap()
        kxb = up.full([("kxb", "update.zip", b"the client's kxb", None)])
        up.write(UPDATE + "other.bin", b"another kxb")
        description([("kxb", "other.bin", "good")])
        self.assertEqual(box.ask("31 01 ff 01"), "7f3122")
        for n in ("other.bin", "update.xml"):
            remove(UPDATE + n)
        self.assertEqual(snap(), held)
        self.not_taken("a start while MCU2 is updated", self.ota_start(kxb))
        self.assertEqual(snap(), held)
        box.probe.post("EVENT_PROC_ECU_UPDATE_RESULT", id=0, result=1)
        self.assertTrue(box.k.wait_line("ecu failed to update mcu2", 60))
        self.not_taken("a start after the failed update", self.ota_start(kxb))
        self.assertEqual(snap(), held)
        self.assertEqual(box.ask("11 01"), "5101")
        self.assertEqual(box.k.wait(60), 19)
        self.assertEqual(snap(), held)

    def race(self, first, second, offset):
        """first() started, second() offset seconds later, each on a thread;
        both outcomes."""
        out = {}
        ths = [threading.Thread(target=lambda: out.__setitem__("first", first())),
               threading.Thread(target=lambda: out.__setitem__("second", second()))]
        ths[0].start()
        time.sleep(offset)
        ths[1].start()
        for t in ths:
            t.join()
        return out["first"], out["second"]

    def test_races_have_one_winner(self):
        big = os.urandom(32 << 20)
        theirs = up.full([("kxb", "update.zip", big, None)])
        mine = os.urandom(32 << 20)
        for order, offset in (("check first", 0.0), ("check first", 0.3), ("OTA first", 0.3),
                              ("OTA first", 1.0)):
            with self.subTest("the check and the OTA client's start", order=order, offset=offset):
                box = self.start()
                empty_update_dir()
                up.write(UPDATE + "kxb.bin", mine)
                description([("kxb", "kxb.bin", "good")])
                mine_md5 = md5(UPDATE + "kxb.bin")
                up.write(EXT + "race.tar.gz", theirs)

                def check():
                    return box.ask("31 01 ff 01", 120)

                def ota():
                    return self.call("startUpdate_tbox", EXT + "race.tar.gz")
                if order == "check first":
                    c, o = self.race(check, ota, offset)
                else:
                    o, c = self.race(ota, check, offset)
                self.one_winner(box, c, o[1][0] == 0 if o[0] == "reply" else False, mine_md5)
                for n in os.listdir(EXT):
                    remove(EXT + n)
        self.ftp.put("/pkg/kxb.tar.gz", theirs)
        for offset in (0.3, 1.5):
            with self.subTest("the check and a download being unpacked", offset=offset):
                box = self.start()
                empty_update_dir()
                up.write(UPDATE + "kxb.bin", mine)
                description([("kxb", "kxb.bin", "good")])
                mine_md5 = md5(UPDATE + "kxb.bin")
                box.probe.post("EVENT_PROC_MODEM_ST", online=1)
                box.probe.post("EVENT_APP_VYK_REMOTE_UPDATE", up=REMOTE_UP_KXB)
                self.assertTrue(box.k.wait_line("ftpget update file success", 120))
                time.sleep(offset)
                c = box.ask("31 01 ff 01", 120)
                self.assertTrue(wait_for(lambda: box.count("update file refused") or
                                         box.count("check MD5 value of update file finished"),
                                         120))
                taken = wait_for(lambda: box.count("check MD5 value of update file success"), 5)
                self.one_winner(box, c, bool(taken), mine_md5)

    def one_winner(self, box, check, other_taken, mine_md5):
        """The check accepted the box part (then the other was refused and
        the reset applies the check's package), or it did not (then the
        other's package stands alone)."""
        print("race: the check answered %s, the other %s" %
              (check, "took it" if other_taken else "was refused"), file=sys.stderr, flush=True)
        if check == "7101ff0100":
            self.assertFalse(other_taken, "both took /data/update/")
            self.assertEqual(box.ask("11 01"), "5101")
            self.assertEqual(box.k.wait(60), 19)
            self.assertEqual(snap(), {"kxb.bin": (stat.S_IFREG, mine_md5)})
        else:
            self.assertIn(check, ("7f3122", "7f3112", "dcm: Broken pipe", None))
            self.assertTrue(other_taken, "neither took it: check %s" % check)
            self.assertEqual(box.k.wait(60), 0)
            self.assertNotIn("kxb.bin", snap())

    def test_a_part_named_as_a_file_the_program_keeps(self):
        """A part whose file is a name the program keeps in the update
        directory itself (the generated package, which the ECU reset and a
        failed MCU2 result remove, its part, the markers), at any spelling,
        is refused by the check though its file is there and its sign
        right: nothing is held or started for it and its file is left as it
        was. The directory stays free: a package for the box checked next is
        held, and the reset ends the program with it in place."""
        box = self.start()
        pkg = up.full([("kxb", "kxb.bin", b"the tester's kxb", None)])
        names = [("VYK_Wren_update.tar.gz", "VYK_Wren_update.tar.gz"),
                 ("VYK_Wren_update.tar.gz", "./VYK_Wren_update.tar.gz"),
                 ("VYK_Wren_update.tar.gz", ".//./VYK_Wren_update.tar.gz"),
                 ("VYK_Wren_update.tar.gz.part", "VYK_Wren_update.tar.gz.part"),
                 (".kxb_flashing", ".kxb_flashing"),
                 (".kxb_unpacking", "./.kxb_unpacking")]
        for name, spelt in names:
            for kind in ("kxb", "mcu2"):
                with self.subTest(spelt, kind=kind):
                    empty_update_dir()
                    up.write(UPDATE + name, pkg)
                    description([(kind, spelt, "good")])
                    failed = box.count("update file check failed, nothing is started")
                    self.assertEqual(box.ask("31 01 ff 01"), "7101ff0100")
                    self.assertEqual(box.count("update file check failed, nothing is started"),
                                     failed + 1)
                    self.assertEqual(snap(), {name: (stat.S_IFREG, up.md5(pkg))})
        self.assertEqual(box.count("SEND update EVENT"), 0)
        empty_update_dir()
        up.write(UPDATE + "kxb.bin", b"the tester's kxb")
        description([("kxb", "kxb.bin", "good")])
        self.assertEqual(box.ask("31 01 ff 01"), "7101ff0100")
        held = snap()
        self.assertEqual(sorted(held), ["kxb.bin"])
        self.assertEqual(box.ask("11 01"), "5101")
        self.assertEqual(box.k.wait(60), 19)
        self.assertEqual(snap(), held)


if __name__ == "__main__":
    unittest.main(verbosity=2)
