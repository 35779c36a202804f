#!/usr/bin/python3
"""The end-of-line test in the test box: kxb_test with the end-of-line proc
and the generic probe, the tester peer on can1 (channel 2). One start of kxb:
the line commands' table (unlock, items, serial number on the boot
partition's image, the WLAN tools' stand-ins), then the hostile run; kxb
still runs at the end; then wrong keys, kxb killed and started again. Before
these, with the UDS server beside the proc (its ECU reset, 11 01 from the
DCM peer, ends each start): keys whose attempt cannot be counted durably."""
import hashlib
import hmac
import os
import shutil
import subprocess
import sys
import time
import unittest

os.environ["KXB_TEST_NO_EVPOWER"] = "1"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import (KXB_TEST, SRC, TEST_DIR, Kxb, journal, log_lines,  # noqa: E402
                           remove, reset_conf, wait_for)
from probe_support import Probe  # noqa: E402
sys.path.insert(0, SRC + "/tests/peers")
import dcm  # noqa: E402

TESTER = SRC + "/tests/peers/eol_tester.py"
SECRET = "6b78622d656f6c2d746573742d6b6579"   # the sample's test value
DEV = "/dev/mmcblk2boot1"
FORCE_RO = "/sys/class/block/mmcblk2boot1/force_ro"
CAN_STATUS_NORMAL = 1
SW_IGN, SW_ON = 0, 1

TASK = """<task>
  <module type="probe" name="probe" loop="main" required="1" active="1"/>
  <module type="vyk-eol" name="proc-vyk-eol" loop="eol" required="1" active="1"/>
</task>
"""
# with the UDS server, whose ECU reset ends the program as on the line
TASK_UDS = TASK.replace("</task>", """  <module type="uds-if" name="proc-uds-if" loop="uds" required="1">
    <funcid>uds_if</funcid>
  </module>
</task>""")
COUNT = "/data/eol_key_fails"


def ff(*b):
    return (bytes(b) + b"\xff" * (8 - len(b))).hex()


class Line:
    def __init__(self, *args):
        # an answer the box owes is waited for as long as a loaded machine
        # takes (the boot partition's write and read run dd); a silence is
        # asked for with a short timeout= of its own
        self.p = subprocess.Popen(["/usr/bin/python3", TESTER, "--secret", SECRET,
                                   "--timeout", "30"] + list(args),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def cmd(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def close(self):
        try:
            self.p.stdin.write("quit\n")
            self.p.stdin.close()
        except OSError:
            pass
        try:
            self.p.wait(30)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.p.stdout.close()


def key_of(challenge):
    return hmac.new(bytes.fromhex(SECRET), bytes([challenge]), hashlib.md5).digest()[0]


REFUSED = "ok " + ff(0x10, 0, 0x13, 0)
TAKEN = "ok " + ff(0x10, 0, 0x13, 1)


def small_data(options):
    """/data on a 64 KiB file system of its own."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755," + options, "tmpfs",
                    "/data"], check=True)


def full_data():
    small_data("rw")
    fd = os.open("/data/fill", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError:
        pass
    finally:
        os.close(fd)


def planted_dir():
    remove(COUNT)
    os.mkdir(COUNT)
    with open(COUNT + "/x", "w") as f:
        f.write("x")


def planted_fifo():
    remove(COUNT)
    os.mkfifo(COUNT)


def planted_link():
    remove(COUNT)
    with open("/data/victim", "w") as f:
        f.write("0\n")
    os.symlink("/data/victim", COUNT)


def device_sn():
    with open(DEV, "rb") as f:
        f.seek(1 << 20)
        return f.read(16)


class EolBox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reset_conf(task=TASK)
        cls.start()

    @classmethod
    def start(cls, task=None):
        """kxb started (the dead run's probe files removed first; task: the
        configuration afresh with that task), its test socket open."""
        for f in ("probe.cmd", "probe.log"):
            remove(os.path.join(TEST_DIR, f))
        if task:
            reset_conf(task=task)
        cls.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        cls.probe = Probe("probe")
        assert cls.probe.ready()
        with open("/sys/class/net/can1/ifindex") as f:
            ifindex = int(f.read())
        cls.probe.post("EVENT_APP_CAN_STATUS", channel=2, ifindex=ifindex,
                       status=CAN_STATUS_NORMAL)
        assert wait_for(lambda: any("open socket success" in l for l in log_lines(cls.k.pid)), 30)

    @classmethod
    def tearDownClass(cls):
        cls.k.kill()

    def logged(self, text):
        return any(text in l for l in log_lines(self.k.pid))

    def reset_by_dcm(self):
        """The DCM's ECU reset: answered, and the program ends with 19."""
        d = dcm.Dcm("/tmp/uds.domain", timeout=60)
        try:
            self.assertEqual(d.request(b"\x11\x01", 30), b"\x51\x01")
        finally:
            d.close()
        self.assertEqual(self.k.wait(), 19)

    def right_key(self):
        """The answer to the right key for a fresh challenge."""
        t = Line()
        try:
            c = t.cmd("challenge timeout=30")
            self.assertTrue(c.startswith("ok "), c)
            return t.cmd("key %d timeout=30" % key_of(int(c[3:])))
        finally:
            t.close()

    def test_a_key_that_cannot_be_counted_durably_is_refused(self):
        """Where the count of wrong keys cannot be stored, every key, the
        right one too, is answered as a wrong key, at this start and at the
        next: with /data full or read-only, a directory planted at the count
        while the program runs. Where no count can be read (a FIFO, a link,
        a directory at its name) the start goes on, and keys wait as after
        the most wrong keys. A stored count still outlives the DCM's reset."""
        self.k.kill()
        rows = [
            # name, before the start, while it runs, starts, what the log says
            ("full /data", full_data, None, 2, "key refused, its attempt cannot be counted"),
            ("read-only /data", lambda: small_data("ro"), None, 1,
             "key refused, its attempt cannot be counted"),
            ("a directory at the count", None, planted_dir, 1,
             "key refused, its attempt cannot be counted"),
            ("a FIFO at the count", planted_fifo, None, 1, "wrong key count unreadable"),
            ("a link at the count", planted_link, None, 1, "wrong key count unreadable"),
            ("a directory at the start", planted_dir, None, 1, "wrong key count unreadable"),
        ]
        for name, before, running, starts, said in rows:
            with self.subTest(name):
                try:
                    if before:
                        before()
                    for n in range(starts):
                        type(self).start(TASK_UDS)
                        if running:
                            running()
                        for _ in range(2):
                            self.assertEqual(self.right_key(), REFUSED, "start %d" % n)
                        self.assertTrue(wait_for(lambda: self.logged(said), 30))
                        self.reset_by_dcm()
                finally:
                    self.k.kill()
                    if os.path.ismount("/data"):
                        subprocess.run(["umount", "/data"], check=True)
                    remove(COUNT)
                if name == "a link at the count":
                    with open("/data/victim") as f:
                        self.assertEqual(f.read(), "0\n")
                    remove("/data/victim")
        # three wrong keys stored: the start after the reset waits for them
        type(self).start(TASK_UDS)
        t = Line()
        try:
            c = t.cmd("challenge timeout=30")
            self.assertTrue(c.startswith("ok "), c)
            for _ in range(3):
                self.assertEqual(t.cmd("key %d timeout=30" % (key_of(int(c[3:])) ^ 0x5A)),
                                 REFUSED)
        finally:
            t.close()
        self.reset_by_dcm()
        started = time.monotonic()
        type(self).start(TASK_UDS)
        self.assertTrue(wait_for(
            lambda: self.logged("keys wait [10000] ms from the start after [3] wrong keys"), 30))
        # a fourth wrong key, then the right one: refused, whether the start's
        # 10 s still run (a loaded machine may take longer to ask) or the
        # fourth began a longer wait; with the count lost, the right key
        # would unlock at once
        t = Line()
        try:
            c = t.cmd("challenge timeout=30")
            self.assertTrue(c.startswith("ok "), c)
            self.assertEqual(t.cmd("key %d timeout=30" % (key_of(int(c[3:])) ^ 0x5A)), REFUSED)
            # the start's wait may end between the two keys on a loaded
            # machine: taken then, never sooner
            a = t.cmd("key %d timeout=30" % key_of(int(c[3:])))
            if a != REFUSED:
                self.assertEqual(a, "ok " + ff(0x10, 0, 0x13, 1))
                self.assertGreaterEqual(time.monotonic() - started, 10)
        finally:
            t.close()
        # (a wrong key while the wait runs is not counted)
        with open(COUNT) as f:
            self.assertIn(f.read(), ("3\n", "4\n"))
        # the tests after this one start from a box never tried
        self.k.kill()
        remove(COUNT)
        type(self).start(TASK)

    def test_line_then_hostile(self):
        t = Line()
        try:
            self.line_table(t)
        finally:
            t.close()
        h = subprocess.run(["/usr/bin/python3", TESTER, "--secret", SECRET, "--hostile"],
                           stdout=subprocess.PIPE, text=True, timeout=400)
        fails = [l for l in h.stdout.splitlines() if not l.startswith("pass ")]
        self.assertEqual(fails, [], h.stdout)
        self.assertEqual(h.returncode, 0)
        self.assertIsNone(self.k.p.poll())
        self.assertFalse(any(SECRET in l for l in log_lines(self.k.pid)))

    def test_wrong_keys_outlive_a_power_cut(self):
        """Three wrong keys, then kxb killed (a power cut) and started again:
        the new start gives no fresh attempts, its wait for the three runs
        from the start, and the right key is refused until a wait is over."""
        refused = "ok " + ff(0x10, 0, 0x13, 0)
        t = Line()
        try:
            self.assertEqual(t.cmd("send " + ff(0x10, 0, 0x14)), "ok " + ff(0x10, 0, 0x13, 0))
            c = t.cmd("challenge")
            self.assertTrue(c.startswith("ok "), c)
            bad = key_of(int(c[3:])) ^ 0x5A
            for _ in range(3):
                self.assertEqual(t.cmd("key %d" % bad), refused)
        finally:
            t.close()
        self.k.kill()
        started = time.monotonic()
        type(self).start()
        t = Line()
        try:
            # a fourth wrong key, then the right one: refused, whether the
            # start's wait still runs or the fourth began a longer one (with
            # the count lost, the right key would unlock at once)
            c = t.cmd("challenge")
            self.assertTrue(c.startswith("ok "), c)
            self.assertEqual(t.cmd("key %d" % (key_of(int(c[3:])) ^ 0x5A)), refused)
            # the start's wait may end between the two keys on a loaded
            # machine: taken then, never sooner
            a = t.cmd("key %d" % key_of(int(c[3:])))
            if a != refused:
                self.assertEqual(a, "ok " + ff(0x10, 0, 0x13, 1))
                self.assertGreaterEqual(time.monotonic() - started, 10)
            while a == refused and time.monotonic() < started + 120:
                time.sleep(1)
                c = t.cmd("challenge")
                a = t.cmd("key %d" % key_of(int(c[3:])))
            self.assertEqual(a, "ok " + ff(0x10, 0, 0x13, 1))
            self.assertGreaterEqual(time.monotonic() - started, 10)
            self.assertEqual(t.cmd("send " + ff(0x10, 0, 0x14)), "ok " + ff(0x10, 0, 0x13, 0))
        finally:
            t.close()
        self.assertTrue(self.logged("keys wait [10000] ms from the start after [3] wrong keys"))
        with open("/data/eol_key_fails") as f:
            self.assertEqual(f.read(), "0\n")
        self.assertEqual(os.stat("/data/eol_key_fails").st_mode & 0o777, 0o600)

    def line_table(self, t):
        self.assertEqual(t.cmd("send " + ff(0x10, 0, 0x14)), "ok " + ff(0x10, 0, 0x13, 0))
        # before the unlock: a key and a test item get nothing
        self.assertEqual(t.cmd("key 1 timeout=0.5"), "none")
        self.assertEqual(t.cmd("send %s timeout=0.5" % ff(0x42, 1)), "none")
        self.assertTrue(wait_for(lambda: self.logged("not under eol_test state[0]")))
        self.assertEqual(t.cmd("unlock"), "ok")
        self.probe.post("EVENT_APP_SW", code=SW_IGN, val=SW_ON)       # ignition on
        rows = [
            ("switches", ff(0x11, 1, 0xFF, 0xFF), "ok " + ff(0x51, 1, 0x80, 0)),
            ("gnss 1", ff(0x31, 1, 1), "ok " + ff(0x71, 1, 1, 1)),
            ("gnss 4 no satellites", ff(0x31, 1, 4), "ok " + ff(0x71, 1, 4, 0, 0)),
            ("motion before samples", ff(0x31, 4, 2), "ok " + ff(0x71, 4, 2, 0x7F, 0xFF)),
            ("spi without link", ff(0x34, 1) + " timeout=0.5", "none"),
            ("unknown part", ff(0x31, 1, 5) + " timeout=0.5", "none"),
            ("unknown code", ff(0x21, 3) + " timeout=0.5", "none"),
            ("wlan state", ff(0x31, 3, 6), "ok " + ff(0x71, 3, 6, 0)),
        ]
        for name, req, want in rows:
            with self.subTest(name):
                self.assertEqual(t.cmd("send " + req), want)
        a = t.cmd("send " + ff(0x42, 1))
        self.assertTrue(a.startswith("ok 8201") and a.endswith("ffffff"), a)
        # the WLAN tools run as the line's stand-ins
        n = len(journal())
        self.assertEqual(t.cmd("send " + ff(0x31, 3, 1)), "ok " + ff(0x71, 3, 1, 0xFF, 0xFF, 0xFF, 1))
        self.assertEqual(journal()[n:n + 3], ["wlantest.sh pwrdown", "wlantest.sh labtoolup",
                                              "labtool_tx"])
        for text, want in (("123,x", "ok " + ff(0x71, 3, 4, 0, 123)), ("-1,", "none"),
                           (None, "none")):
            if text is None:
                for p in ("/run/testbox.d/rxpacket", "/tmp/rxpacket"):
                    if os.path.exists(p):
                        os.unlink(p)
            else:
                with open("/run/testbox.d/rxpacket", "w") as f:
                    f.write(text)
            with self.subTest(rxpacket=text):
                self.assertEqual(t.cmd("send %s timeout=%d" % (ff(0x31, 3, 4),
                                                                30 if want != "none" else 1)),
                                 want)
        # a name the program cannot make its own file: the tool does not run,
        # the step is answered as failed
        remove("/tmp/rxpacket")
        os.mkdir("/tmp/rxpacket")
        with open("/tmp/rxpacket/x", "w") as f:
            f.write("7,")
        n = len(journal())
        for step, want in ((3, "ok " + ff(0x71, 3, 3, 0xFF, 0xFF, 0xFF, 0)), (4, "none")):
            with self.subTest(rxpacket="a directory", step=step):
                self.assertEqual(t.cmd("send %s timeout=%d" % (ff(0x31, 3, step),
                                                                30 if want != "none" else 1)),
                                 want)
        self.assertNotIn("labtool_rx", journal()[n:])
        shutil.rmtree("/tmp/rxpacket")
        # the serial number on the boot partition, shell characters and all
        sn = b";`$(reboot)" + bytes([1, 2, 3, 4, 5])
        self.assertEqual(t.cmd("send 4301" + sn[0:6].hex()), "ok 8301" + sn[0:6].hex())
        self.assertEqual(t.cmd("send 4302" + sn[6:12].hex()), "ok 8302" + sn[6:12].hex())
        self.assertEqual(t.cmd("send 4303" + sn[12:16].hex() + "aabb"),
                         "ok 8303" + sn[12:16].hex() + "aabb")
        self.assertEqual(device_sn(), sn)
        with open(FORCE_RO) as f:
            self.assertEqual(f.read().strip(), "1")
        self.assertFalse([l for l in journal() if "reboot" in l])
        back = b""
        for p in (1, 2, 3):
            a = t.cmd("send " + ff(0x41, p))
            self.assertTrue(a.startswith("ok "), a)
            b = bytes.fromhex(a[3:])
            back += b[2:8] if p < 3 else b[2:6]
        self.assertEqual(back, sn)
        # the partition takes no write while force_ro holds "1", as the kernel's
        r = subprocess.run(["dd", "if=/dev/zero", "of=" + DEV, "bs=16", "count=1",
                            "seek=65536"], capture_output=True, text=True)
        self.assertEqual((r.returncode, "Operation not permitted" in r.stderr), (1, True),
                         r.stderr)
        self.assertEqual(device_sn(), sn)
        # the box's copy failing: no answer, the device and its protection kept
        with open("/run/testbox.d/fail/dd", "w") as f:
            f.write("1 of=/dev/mmcblk2boot1\n")
        try:
            self.assertEqual(t.cmd("send 4301" + "00" * 6), "ok 8301" + "00" * 6)
            self.assertEqual(t.cmd("send 4302" + "00" * 6), "ok 8302" + "00" * 6)
            self.assertEqual(t.cmd("send 4303%s timeout=3" % ("00" * 6)), "none")
            self.assertTrue(wait_for(lambda: self.logged("write sn failed."), 20))
        finally:
            os.unlink("/run/testbox.d/fail/dd")
        self.assertEqual(device_sn(), sn)
        with open(FORCE_RO) as f:
            self.assertEqual(f.read().strip(), "1")
        # 43 03 alone: nothing, the device unchanged
        self.assertEqual(t.cmd("send 4303%s timeout=0.5" % "01020304ffff"), "none")
        self.assertEqual(device_sn(), sn)
        # the sleep test with the ignition on: answered, then only the refusal
        self.assertEqual(t.cmd("send " + ff(0x54, 1)), "ok " + ff(0x94, 1, 1))
        self.assertTrue(wait_for(lambda: self.logged("IGN ON, cannot go sleep"), 30))
        self.assertEqual(t.cmd("send " + ff(0x10, 0, 0x14)), "ok " + ff(0x10, 0, 0x13, 0))


if __name__ == "__main__":
    unittest.main()
