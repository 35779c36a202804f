"""Helpers of the tests of the platform link: the box's configuration for a
link to the simulated platform on loopback, kxb_test with the link in loop
"remote" and the stand-in "platstub" for modem, power and time."""
import os
import struct
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from entry_support import (CONF, KXB_TEST, TEST_DIR, Kxb, log_lines, remove, reset_conf,  # noqa: E402,F401
                           set_key, sys_key, wait_for)
import jt808  # noqa: E402,F401
import ds_header  # noqa: E402
import tsp_peer  # noqa: E402

ROOT_KEY = bytes.fromhex("00112233445566778899aabbccddeeff")
ROOT_IV = bytes.fromhex("0f0e0d0c0b0a09080706050403020100")
SKEY = bytes.fromhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf")
S_IV = bytes.fromhex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebf")
IMSI = "460011234567890"
VIN = "LKXBTEST000000001"
CACHE = "/extdata/kxb/cache"
TIME_DIFF = "/cache/time_diff"
COUNT = "/extdata/vyk_remote_count"
CRED = "PEERCRED42"

TASK = """<task>
  <module type="platstub" name="stub" loop="main" required="1" active="1"/>
  <module type="vyk-remote" name="vyk-remote" loop="remote" required="1" active="1">
    <path>%s</path>
    <filesize>1MB</filesize>
    <filenum>4</filenum>
  </module>
</task>
""" % CACHE


def setup(port, skey=True, credential=None, zr_auth=0, keeptime=1, extra=None,
          keep_cache=False, task=None):
    k = {"remote.host": "127.0.0.1", "remote.port": str(port), "vin": VIN,
         "remote.rootKey": ROOT_KEY.hex(), "remote.iv": ROOT_IV.hex(),
         "vyk.remote.keeptime": str(keeptime), "vyk.remote.zr_auth": str(zr_auth)}
    if skey:
        k["remote.skey"] = SKEY.hex()
        k["remote.s_iv"] = S_IV.hex()
    if credential is not None:
        k["vyk.remote.credential"] = credential
    k.update(extra or {})
    reset_conf(task=task or TASK, sys_keys=k)
    if not skey:
        # the sample configuration has a session key: this box has none
        for f in ("sys_config.xml", "sys_config_bak.xml", "sys_config_orig.xml"):
            tree = ET.parse(CONF + f)
            for a in tree.getroot().iter("array"):
                for key in [e for e in a if e.tag == "key" and e.get("name") in ("skey", "s_iv")]:
                    if a.get("name") == "remote":
                        a.remove(key)
            tree.write(CONF + f)
    tree = ET.parse(CONF + "keep_config.xml")
    set_key(tree.getroot(), "modem.imsi", IMSI)
    tree.write(CONF + "keep_config.xml")
    if not keep_cache:
        for p in (CACHE, TIME_DIFF, COUNT):
            remove(p)


class Box:
    """kxb_test running the link, the stand-in driven through its FIFO."""

    def __init__(self):
        self.k = Kxb(["-r", "-v"], prog=KXB_TEST)
        assert wait_for(lambda: "prepare" in self.stub_log(), 30), self.k.stderr()[-3000:]

    def cmd(self, line):
        n = self.stub_log().count("done ")
        fd = os.open(TEST_DIR + "/stub.cmd", os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)
        assert wait_for(lambda: self.stub_log().count("done ") > n, 20), line

    def cmds(self, lines):
        """Many commands in one write; returns once all are done."""
        n = self.stub_log().count("done ")
        fd = os.open(TEST_DIR + "/stub.cmd", os.O_WRONLY)
        try:
            data = "".join(l + "\n" for l in lines).encode()
            while data:
                data = data[os.write(fd, data):]
        finally:
            os.close(fd)
        assert wait_for(lambda: self.stub_log().count("done ") >= n + len(lines), 120)

    def stub_log(self):
        try:
            with open(TEST_DIR + "/stub.log") as f:
                return f.read()
        except OSError:
            return ""

    def stub_lines(self, prefix):
        return [l for l in self.stub_log().splitlines() if l.startswith(prefix)]

    def link_devices(self, verb):
        """The link's own device gets or puts ("devget"/"devput"): the other
        holders of the program (the power modules, the MCU2 link) ask too."""
        return [l for l in self.stub_lines(verb) if l.endswith(" remote")]

    def remote_seq(self):
        return [int(l.split()[1]) for l in self.stub_lines("remote ")]

    def wait_active(self, times=1, timeout=30):
        """Until the link has reported itself connected that many times."""
        return wait_for(lambda: self.remote_seq().count(1) >= times, timeout)

    def wake(self):
        self.cmd("power 2")
        self.cmd("powermode 1")
        self.cmd("modem 1")

    def log(self):
        return self.k.stderr()

    def wait_log(self, needle, timeout=60):
        return self.k.wait_line(needle, timeout)

    def count_log(self, needle):
        return sum(1 for l in self.k.lines() if needle in l)

    def stop(self):
        return self.k.stop()


def time_diff_records():
    try:
        with open(TIME_DIFF, "rb") as f:
            data = f.read()
    except OSError:
        return []
    return [struct.unpack("<HxxI", data[i:i + 8])[:1] + struct.unpack("<i", data[i + 4:i + 8])
            for i in range(0, len(data) - len(data) % 8, 8)]


def cache_count():
    try:
        with open(COUNT, "rb") as f:
            data = f.read()
    except OSError:
        return None
    assert len(data) == 20, data
    return int(data.rstrip(b"\0") or b"0")


def cached_records():
    """The records the cache's files hold unread, as an independent reader of
    their headers sees them; -1 while a file does not read whole (mid-write)."""
    names = sorted(n for n in (os.listdir(CACHE) if os.path.isdir(CACHE) else [])
                   if n.startswith("vyk_remote_") and n.endswith(".dat"))
    total = 0
    for n in names:
        r = ds_header.read(os.path.join(CACHE, n))
        if not r["ok"]:
            return -1
        total += len(r["records"])
    return total


def secrets_in(text):
    """Which key material shows in text, raw hex in either case."""
    found = []
    for name, v in (("root", ROOT_KEY), ("rootiv", ROOT_IV), ("skey", SKEY), ("siv", S_IV)):
        if v.hex() in text.lower():
            found.append(name)
    return found


def peer(**kw):
    """The simulated platform with the test keys and the credential CRED."""
    return tsp_peer.Platform(root_key=ROOT_KEY, root_iv=ROOT_IV, key=SKEY, iv=S_IV, imsi=IMSI,
                             credential=CRED.encode(), **kw)


def active_box(test, p, before_start=None, **setup_kw):
    """The box with its link active against platform p (set up with
    setup_kw, then before_start called); the box is stopped again when it
    does not get there."""
    setup(p.port, **setup_kw)
    if before_start:
        before_start()
    box = Box()
    box.wake()
    ok = p.wait(lambda: p.accepted_creds, 90) and box.wait_active()
    if not ok:
        log = box.log()[-3000:]
        box.stop()
        test.fail("the link did not become active:\n" + log)
    return box


class PlatformChecks:
    """Checks of a test whose self.p is the platform peer and self.box the box."""

    def after(self, mid, n0, count=1, timeout=60):
        """The frames mid after the first n0, once count of them came."""
        self.assertTrue(self.p.wait(lambda: len(self.p.of(mid)) >= n0 + count, timeout),
                        (hex(mid), len(self.p.of(mid)) - n0, self.box.log()[-2000:]))
        return self.p.of(mid)[n0:]

    def marker(self):
        """An answered request: whatever the box sent before its answer is in."""
        self.assertIsNotNone(self.p.ask(tsp_peer.ID_GET_ATTR, b""))
