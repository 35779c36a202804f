"""Helpers of the tests of the platform link: the box's configuration for a
link to the simulated platform on loopback, kxb_test with the link in loop
"remote" and the probe "stub" standing in for modem, power and time, and
DiagRunner, the diagnosis runner's stand-in on a second probe "diag"."""
import os
import struct
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from entry_support import (CONF, KXB_TEST, TEST_DIR, Kxb, assert_loops_served, log_lines,  # noqa: E402,F401
                           remove, reset_conf, set_key, sys_key, wait_for)
import jt808  # noqa: E402,F401
import ds_header  # noqa: E402
import tsp_peer  # noqa: E402
from probe_support import Probe  # noqa: E402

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
  <module type="probe" name="stub" loop="main" required="1" active="1"/>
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


LTE = 4

# the probe instance the diagnosis runner's stand-in answers from: a task
# that runs scripts adds it
DIAG_MODULE = '  <module type="probe" name="diag" loop="main" required="1" active="1"/>\n'


# the accident-doubt records of the record store, and a task with the store
# and the diagnosis runner's stand-in
RECORDS = "/extdata/record/"
RECORD_TASK = TASK.replace(
    "<task>\n",
    '<task>\n  <module type="vyk-accident-doubt-record" name="adr" loop="vyk" required="1"'
    ' active="1"/>\n' + DIAG_MODULE)


def bcd(v):
    return ((v // 10) << 4) | (v % 10)


def fields(t):
    g = time.gmtime(t)
    return [g.tm_year % 100, g.tm_mon, g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec]


def record(t, fill):
    """A 241-byte accident-doubt record stamped t (UTC), its check byte right."""
    r = bytearray([fill]) * 241
    r[6:12] = bytes(bcd(v) for v in fields(t))
    x = 0
    for b in r[:240]:
        x ^= b
    r[240] = x
    return bytes(r)


def pattern(n):
    """The bytes of a result file of n bytes that DiagRunner writes."""
    return bytes(ord("a") + i % 26 for i in range(n))


def plant_records(n, base):
    """n accident-doubt records, a minute apart from base, as the record
    store keeps them (the directory emptied first)."""
    if os.path.isdir(RECORDS):
        for f in os.listdir(RECORDS):
            os.unlink(RECORDS + f)
    os.makedirs(RECORDS, exist_ok=True)
    for i in range(n):
        t = base + 60 * i
        with open(RECORDS + record_name(t) + ".txt", "wb") as f:
            f.write(record(t, 0x40 + i % 64))


def record_name(t):
    """The record store's file name of a record stamped t, without its suffix."""
    return "".join(chr(ord("a") + int(c)) for c in "%02d%02d%02d%02d%02d%02d" % tuple(fields(t)))


class DiagRunner:
    """The diagnosis runner beside the link, on the probe "diag": per
    EVENT_PROC_REMOTE_DIAG it reads the script file at once (requests) and
    answers with EVENT_PROC_DIAG_REMOTE, sent from the probe, as mode says:
    0 not at all, 1 a result file of size bytes it writes
    (TEST_DIR/diag_result_N, N counting requests), 2 an empty path, 3 a
    missing file, 4 a directory."""

    def __init__(self):
        self.probe = Probe("diag")
        assert self.probe.ready()
        self.probe.record("EVENT_PROC_REMOTE_DIAG")
        self.mode, self.size = 0, 0
        self.requests = []
        self.done = False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        seen = 0
        while not self.done:
            rs = self.probe.records("EVENT_PROC_REMOTE_DIAG")
            for r in rs[seen:]:
                self.answer((r["file_req"] or b"").decode())
            seen = len(rs)
            time.sleep(0.02)

    def answer(self, path):
        try:
            with open(path, "rb") as f:
                script = f.read()
        except OSError:
            script = b""
        self.requests.append((path, script))
        result = "%s/diag_result_%d" % (TEST_DIR, len(self.requests))
        if self.mode == 1:
            with open(result, "wb") as f:
                f.write(pattern(self.size))
        elif self.mode == 3:
            result += ".missing"
        elif self.mode == 4:
            result = TEST_DIR
        if self.mode in (1, 2, 3, 4):
            self.probe.send("EVENT_PROC_DIAG_REMOTE", file_resp="" if self.mode == 2 else result)

    def close(self):
        self.done = True
        self.t.join(5)


class Box:
    """kxb_test running the link, the probe "stub" posting for modem, power
    and time and recording what the link reports."""

    def __init__(self):
        self.stub = Probe("stub", record=("EVENT_APP_REMOTE", "EVENT_APP_DEV_GET",
                                          "EVENT_APP_DEV_PUT", "EVENT_REDIAL_CMD_PROC",
                                          "EVENT_PROC_SELF_UPDATE_ST"))
        self.stub.write_init()
        self.runner = None
        self.k = Kxb(["-r", "-v"], prog=KXB_TEST)
        assert self.stub.ready(), self.k.stderr()[-3000:]

    # ---- posts
    def power(self, range_):
        """EVENT_APP_POWER at 24 V in that range (2 normal, 1 low)."""
        self.stub.post("EVENT_APP_POWER", value=24.0, range=range_)

    def powermode(self, on):
        self.stub.post("EVENT_APP_POWERMODE", on=on)

    def modem(self, online):
        self.stub.post("EVENT_PROC_MODEM_ST", sim_ok=1, online=online, mode=LTE)

    def upload(self, msg_id, body):
        """A report of the inspector to send: EVENT_PROC_INSPECTOR_UPLOAD."""
        self.stub.post("EVENT_PROC_INSPECTOR_UPLOAD", msg_id=msg_id, data=body)

    def uploads(self, reports):
        """Many (msg_id, body) in one write; returns once all are posted."""
        self.stub.commands([self.stub.post_line("EVENT_PROC_INSPECTOR_UPLOAD", msg_id=m, data=b)
                            for m, b in reports])

    def reconnect(self):
        self.stub.post("EVENT_PROC_REMOTE_RECONNECT")

    def proctime(self):
        """The platform's time now: EVENT_PROC_TIME_SYNC."""
        self.stub.post("EVENT_PROC_TIME_SYNC", time=int(time.time()))

    def timediff(self, diff, raw=None):
        """A clock step of diff seconds announced, the clock untouched; raw is
        the clock before the step (now - diff when not given)."""
        if raw is None:
            raw = int(time.time()) - diff
        self.stub.post("EVENT_APP_TIME_SYNC", raw_time=raw, diff=diff)

    def settime(self, seconds):
        """The guest's clock set as the time synchronisation does, and the
        step announced."""
        before = int(time.time())
        subprocess.run(["date", "-s", "@%d" % seconds], stdout=subprocess.DEVNULL, check=True)
        self.stub.post("EVENT_APP_TIME_SYNC", raw_time=before, diff=seconds - before)

    def updres(self, value):
        """The outcome of an update: EVENT_PROC_UPDATE_RESULT."""
        self.stub.post("EVENT_PROC_UPDATE_RESULT", up_err=value)

    def recdata(self, data):
        """An accident-doubt record's data: EVENT_PROC_ACCIDENT_DOUBT_RECORD_DATA."""
        self.stub.post("EVENT_PROC_ACCIDENT_DOUBT_RECORD_DATA", record_data=bytes(data))

    def record(self, at, data):
        """An accident-doubt record of the inspector: EVENT_PROC_INSPECTOR_ACCIDENT_DOUBT."""
        self.stub.post("EVENT_PROC_INSPECTOR_ACCIDENT_DOUBT", time=at,
                       accident_doubt_data=bytes(data))

    def diagmode(self, mode, size=None):
        """How the diagnosis runner's stand-in (DiagRunner, started at the
        first call: the task needs DIAG_MODULE) answers from now on."""
        if self.runner is None:
            self.runner = DiagRunner()
        self.runner.mode, self.runner.size = mode, size or 0

    def pool(self):
        """The memory pool's charge in bytes."""
        return self.stub.command("pool")

    # ---- what the link reports
    def redials(self):
        return self.stub.records("EVENT_REDIAL_CMD_PROC")

    def link_devices(self, name):
        """The types of the link's own device gets or puts (EVENT_APP_DEV_GET
        or _PUT by "remote"): the other holders of the program (the power
        modules, the MCU2 link) ask too."""
        return [r["type"] for r in self.stub.records(name) if r["name"] == b"remote"]

    def self_updates(self):
        """The states of EVENT_PROC_SELF_UPDATE_ST in order."""
        return [r["state"] for r in self.stub.records("EVENT_PROC_SELF_UPDATE_ST")]

    def diag_requests(self):
        """(path, script bytes) of each run the runner's stand-in was asked for."""
        return list(self.runner.requests) if self.runner else []

    def remote_seq(self):
        return [r["status"] for r in self.stub.records("EVENT_APP_REMOTE")]

    def wait_active(self, times=1, timeout=30):
        """Until the link has reported itself connected that many times."""
        return wait_for(lambda: self.remote_seq().count(1) >= times, timeout)

    def wake(self):
        self.power(2)
        self.powermode(1)
        self.modem(1)

    def log(self):
        return self.k.stderr()

    def wait_log(self, needle, timeout=60):
        return self.k.wait_line(needle, timeout)

    def count_log(self, needle):
        return sum(1 for l in self.k.lines() if needle in l)

    def stop(self):
        if self.runner:
            self.runner.close()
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


class ScriptChecks(PlatformChecks):
    """Checks of the diagnosis scripts on top of PlatformChecks."""

    def script(self, body, num=0, total=0, multi=None, seq=None):
        """A 0x8FB5 piece (num 0: a single script) sent with the next serial
        or seq; its serial."""
        m = tsp_peer.jt808.Msg(id=tsp_peer.ID_DIAG, body=body,
                               multi=(1 if num or total else 0) if multi is None else multi,
                               total=total, num=num)
        with self.p.lock:
            self.p.send(m, seq=seq)
            return self.p.seq if seq is None else seq

    def message(self, total, sent=None):
        """The serials of one message of total sub-packets of which the first
        sent are sent: piece n goes with base + n, as the platform numbers
        them (a re-send keeps its serial)."""
        with self.p.lock:
            base = self.p.seq
            self.p.seq = (base + (sent or total) + 1) & 0xFFFF
        return lambda n: (base + n) & 0xFFFF

    def answered(self, s):
        """The result of the general response to script serial s."""
        a = self.p.answer(s, tsp_peer.ID_DIAG, timeout=60)
        self.assertIsNotNone(a, s)
        return a[1]

    def runs(self):
        """The script of each run the runner's stand-in was asked for."""
        return [script for _, script in self.box.diag_requests()]

    def next_script_taken(self):
        """A script after the others is taken and its result comes back."""
        self.box.diagmode(1, 20)
        n0 = len(self.p.of(tsp_peer.ID_DIAG_UP))
        s = self.script(b"Xnext")
        self.assertEqual(self.answered(s), 0)
        got = self.after(tsp_peer.ID_DIAG_UP, n0)
        self.assertEqual(got[0].msg.body, bytes([s >> 8, s & 0xFF, 0]) + pattern(20))
