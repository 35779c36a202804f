#!/usr/bin/python3
"""What outsiders make the program hold of its memory pool, in one run of the
box: a table of every store an outsider fills, each filled to its bound with
sizes stepped through the pool's size classes, one store after another: the
platform's split diagnosis scripts (pieces of every size at the largest
count), the diagnosis runner's trees of the scripts it parses (elements and
names of every class, at the element bound and at the 1 MiB the link takes),
the update download's description of a package from the platform's FTP
server (2 MiB of tiny elements in a 5 KB package, the description gzip'd,
parts of every class) and the self-update's of the OTA client's packages.
The pool never gives a chunk back, so what it charges after each store is
the sum over the classes of the highest charge each ever reached: it stays
under 10 MiB of the 16 (the program's own use is about 2), and after each
store a real MCU2 update through the OTA client succeeds and the platform is
answered."""
import gzip
import os
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import platform_support  # noqa: E402
from platform_support import CRED, active_box, peer, tsp_peer, wait_for  # noqa: E402
from probe_support import Probe  # noqa: E402
import ftp_server  # noqa: E402
import mcu2_boot  # noqa: E402
import ota_client  # noqa: E402
import update_pkg as up  # noqa: E402

T = tsp_peer
MIB = 1 << 20
# what the pool may charge after every store, the program's own included
POOL_MAX = 10 * MIB
# the split script's largest count and the runner's element bound (README)
PIECES_MAX = 1190
ELEMENTS_MAX = 512
# a piece of a script as the link itself cuts them (sealed bodies hold at
# most 1007 plain bytes)
PIECE = 992
# a script of the runner's at the bytes the link takes: within 1 MiB, and
# in no more pieces of PIECE bytes than whole pieces would carry 1 MiB in
SCRIPT_FILL = (MIB + 1022) // 1023 * PIECE - 1
# the sizes that take each pooled class of 4 to 2048 bytes (a text's length
# and its end)
CLASS_SIZES = (3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047)
FTP_PORT = 2121
USER, PWD = "kxbuser", "kxb-pool-pw"
EXT = "/extdata/update"
SELF = "SelfUpdateAPI_1"

TASK = platform_support.TASK.replace(
    "<task>\n",
    '<task>\n'
    '  <module type="vyk-diagnose" name="proc-vyk-diagnose" loop="vyk" required="1"'
    ' active="1">\n    <funcid>vyk</funcid>\n  </module>\n'
    '  <module type="ftp-download" name="proc-ftp-download" loop="vyk" required="1"'
    ' active="1"/>\n'
    '  <module type="diagnostic" name="diagnostic" loop="diag" required="1" active="1"/>\n'
    '  <module type="dbus-server" name="dbus" loop="ota" required="1" active="1"/>\n'
    '  <module type="probe" name="ota" loop="main" required="1"/>\n')
OTA = Probe("ota", record=("EVENT_PROC_ECU_UPDATE_RESULT",))


# ---- diagnosis scripts, as the platform writes them
def script(extra=""):
    """A script of the configuration layout with extra keys at its root. Of
    a protocol no runner knows: the runner reads the whole tree, then
    refuses it, so nothing is run and every script is answered at once."""
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<config>'
            '<key name="ApplicationLayerProtocol">0</key>'
            '<key name="ExecutionDiagnosticScriptTimeOut">5000</key>%s'
            '<array name="EMS"><key name="Requst_ID">18DA00FA</key>'
            '<key name="Response_ID">18DAFA00</key></array>'
            '<array name="actions"><array name="action_ReadStream">'
            '<key name="requst-param">0x22F190</key></array></array></config>\n' % extra)


def keys(name, value, n=None):
    """n keys of a name and a value of these lengths, or as many as the
    bytes of a script take."""
    one = '<key name="%s">%s</key>' % ("n" * name, "v" * value)
    fit = (SCRIPT_FILL - len(script())) // len(one)
    return one * (fit if n is None else min(n, fit))


def tiny(size):
    one = b'<key name="k"/>'
    return b"<config>" + one * ((size - 17) // len(one)) + b"</config>"


def stepped(length, parts=42):
    """A description of as many parts as its element bound takes, their
    names and files of one length."""
    return up.description([("n" * length + str(i), "f" * length, "0" * 32)
                           for i in range(parts)])


def package(desc):
    """A package with this update.xml and a part it does not name."""
    return up.archive([("update.xml", desc), ("kxb.bin", b"k")])


class PoolOutsideStores(platform_support.PlatformChecks, unittest.TestCase):
    def setUp(self):
        for d in ("/data/update", EXT):
            os.makedirs(d, exist_ok=True)
        self.bus_pid, addr = ota_client.start_bus()
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = addr
        self.ftp = ftp_server.Server("/tmp/ftproot", user=USER, password=PWD, port=FTP_PORT)
        self.addCleanup(self.ftp.close)
        self.p = peer()
        self.addCleanup(self.p.close)
        # the recorder's rules in place once the configuration is
        self.box = active_box(self, self.p, before_start=OTA.write_init, credential=CRED,
                              task=TASK)
        self.addCleanup(self.box.stop)
        self.assertTrue(self.box.wait_log("Dbus server unix fd is", 60), self.box.log()[-3000:])
        self.assertTrue(OTA.ready())
        self.c = ota_client.Client(addr)
        self.charges = []

    # ---- the platform
    def send(self, body, num=0, total=0, seq=None):
        m = T.jt808.Msg(id=T.ID_DIAG, body=body, multi=1 if total else 0, total=total, num=num)
        with self.p.lock:
            self.p.send(m, seq=seq)
            return self.p.seq if seq is None else seq

    def serials(self, total):
        """The serials of one message of total sub-packets: piece n goes
        with base + n, as the platform numbers them."""
        with self.p.lock:
            base = self.p.seq
            self.p.seq = (base + total + 1) & 0xFFFF
        return lambda n: (base + n) & 0xFFFF

    def pieces(self, body, total, count):
        """The first count pieces of a split script of total pieces, each
        body; once the last one sent is answered."""
        ser = self.serials(total)
        for n in range(1, count + 1):
            s = self.send(body, n, total, seq=ser(n))
        self.assertEqual(self.p.answer(s, T.ID_DIAG, timeout=120), ("result", 0),
                         self.box.log()[-2000:])

    def run_script(self, text):
        """A script sent as the platform cuts it, and the runner's answer
        (0x0FB5's result byte) once it came."""
        data = b"X" + text.encode()
        n0 = len(self.p.of(T.ID_DIAG_UP))
        if len(data) <= PIECE:
            s = self.send(data)
        else:
            total = (len(data) + PIECE - 1) // PIECE
            ser = self.serials(total)
            for n in range(1, total + 1):
                s = self.send(data[(n - 1) * PIECE:n * PIECE], n, total, seq=ser(n))
        self.assertEqual(self.p.answer(s, T.ID_DIAG, timeout=120), ("result", 0),
                         self.box.log()[-2000:])
        got = self.after(T.ID_DIAG_UP, n0, timeout=120)
        body = got[0].msg.body
        self.assertEqual(struct.unpack(">H", body[:2])[0], s)
        # its acknowledgement in too: the next script is not busy
        self.marker()
        return body[2]

    def order(self, path, user=USER):
        body = T.ctl_kxb_body(1, [path, "dial", user, PWD, "127.0.0.1",
                                  struct.pack(">H", FTP_PORT)])
        self.assertEqual(self.p.ask(T.ID_CTL_KXB, body), ("result", 0))

    # ---- the stores
    def fill_pieces(self):
        # split scripts of the largest count, all but a piece each, one of
        # every size after another (a new message drops the one before)
        for length in (2, 6, 12, 24, 48, 100, 200, 400, 1000):
            self.pieces(b"p" * length, PIECES_MAX, PIECES_MAX - 1)
        self.assertEqual(self.run_script("end"), 1)
        self.assertGreater(self.box.count_log("stale pieces dropped"), 0)

    def fill_trees(self):
        refused = self.box.count_log("vyk diagnose xml process failed!")
        # at the element bound, values and names of every class
        texts = []
        for length in CLASS_SIZES:
            texts.append(script(keys(1, length, n=ELEMENTS_MAX - 10)))
            texts.append(script(keys(length, 1, n=ELEMENTS_MAX - 10)))
        # at the bytes the link takes, elements of one size after another
        for length in (0, 3, 15, 63, 255, 1023):
            texts.append(script(keys(max(length, 1), length)))
        for text in texts:
            self.assertLessEqual(len(text) + 1, MIB)
            self.assertEqual(self.run_script(text), 1)
        self.assertEqual(self.box.count_log("vyk diagnose xml process failed!"),
                         refused + len(texts))

    def fill_ftp_descriptions(self):
        # what the platform's own small packages bring; the classes stepped
        # through by the OTA client's below, read the same way
        descs = [("tiny", tiny(2 * MIB), True), ("gzip", gzip.compress(tiny(2 * MIB)), True),
                 ("parts127", stepped(127), False), ("parts2047", stepped(2047), True)]
        for name, desc, must_refuse in descs:
            pkg = package(desc)
            if name == "tiny":
                # the platform's small package of a large description
                self.assertLess(len(pkg), 8 * 1024)
            self.ftp.put("/pkg/%s.tar.gz" % name, pkg)
            failed = self.box.count_log("config array of update.xml create failed.")
            ends = self.box.count_log("check MD5 value of update file finished")
            self.order("/pkg/%s.tar.gz" % name)
            self.assertTrue(wait_for(
                lambda: self.box.count_log("check MD5 value of update file finished") > ends,
                90), self.box.log()[-3000:])
            if must_refuse:
                self.assertGreater(
                    self.box.count_log("config array of update.xml create failed."), failed,
                    name)
        # the order's attempts end: a user ftpget would misread fails it
        n = self.box.count_log("ftp download file failed.")
        self.order("/pkg/none.tar.gz", user="-c")
        self.assertTrue(wait_for(lambda: self.box.count_log("ftp download file failed.") > n,
                                 60))

    def fill_ota_descriptions(self):
        descs = [tiny(2 * MIB), gzip.compress(tiny(2 * MIB))]
        descs += [stepped(n) for n in CLASS_SIZES]
        for i, desc in enumerate(descs):
            path = "%s/pool%d.tar.gz" % (EXT, i)
            up.write(path, package(desc))
            self.assertEqual(self.c.call(SELF, "startUpdate_tbox", "s", [path], 60),
                             ("reply", [-20]))
            if os.path.exists(path):
                os.unlink(path)

    # ---- after each
    def flash_mcu2(self):
        """A real MCU2 update through the OTA client: a package handed to the
        self-update, flashed to the bootloader peer, the image as sent."""
        app = bytes((i * 31) & 0xFF for i in range(5000))
        fw = mcu2_boot.package([(0x10, 0, b"\xA1\xA2\xA3\xA4", [(0x80000, app)])])
        results = len(OTA.records("EVENT_PROC_ECU_UPDATE_RESULT"))
        boot = mcu2_boot.Boot()
        try:
            path = EXT + "/mcu2pkg.tar.gz"
            up.write(path, up.full([("mcu2", "mcu2.bin", fw, None)]))
            self.assertEqual(self.c.call(SELF, "startUpdate_tbox", "s", [path], 60),
                             ("reply", [0]), self.box.log()[-3000:])
            self.assertTrue(wait_for(
                lambda: len(OTA.records("EVENT_PROC_ECU_UPDATE_RESULT")) > results, 120),
                self.box.log()[-3000:])
            r = OTA.records("EVENT_PROC_ECU_UPDATE_RESULT")[results]
            self.assertEqual((r["id"], r["result"]), (0, 0), (boot.log, boot.errors))
            self.assertEqual(boot.errors, [])
            self.assertEqual(boot.image[0x80000], app)
        finally:
            boot.close()

    def test_every_store_filled_one_after_another(self):
        rows = [("the pieces of split scripts", self.fill_pieces),
                ("the trees of the scripts the runner parses", self.fill_trees),
                ("the descriptions of the FTP download's packages", self.fill_ftp_descriptions),
                ("the descriptions of the OTA client's packages", self.fill_ota_descriptions)]
        start = self.box.pool()
        self.charges.append(("start", start))
        sys.stderr.write("pool at the start: %d bytes\n" % start)
        for what, fill in rows:
            with self.subTest(what):
                t0 = time.monotonic()
                fill()
                charge = self.box.pool()
                self.charges.append((what, charge))
                sys.stderr.write("pool after %s: %d bytes (%.0f s)\n"
                                 % (what, charge, time.monotonic() - t0))
                self.assertLess(charge, POOL_MAX, self.charges)
                self.flash_mcu2()
                self.marker()
                self.assertIsNone(self.box.k.p.poll())
        self.assertEqual(self.box.count_log("Exceed memory maximum limits"), 0)


if __name__ == "__main__":
    unittest.main()
