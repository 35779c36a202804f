#!/usr/bin/python3
"""The whole box on one drive: the product kxb with the sample configuration
and every peer beside it in the test box, driven from ignition on through a
platform session, a remote command, a lost link and sleep to the next wake.

    drive.py [--kxb PATH] [--log FILE] [--echo] [--wait-minutes N]
             [--gap S] [--eol] [--bare] [-- KXB-ARGS...]

Each stage prints one line as it is reached: its name, its time since the
start and its proof. A stage that does not come within its time-out prints
what it waited for, and the drive ends with status 1 (2: the box could not
be set up). At the end the drive prints kxb's own figures. --gap S is how
long the carrier keeps the platform away in the link-loss stage (100 s:
long enough for the link to ask the modem daemon for a redial). --eol runs
the production line's end-of-line tester (eol_tester.py --run) on can1 after
the wake, then the line's power cycle (kxb started afresh) before the dial.
--wait-minutes N shortens the sleep countdown of the run's copy of the
system file (1). --log FILE gets
every line of kxb and the peers; --echo copies them to standard output too.
--bare starts kxb and the peers and runs no stage: each peer's control file
is printed, and the drive waits until kxb ends (SIGINT or SIGTERM here stops
kxb with SIGINT).

The peers: MCU2 on can1 (mcu2_peer, with its voltage reports and, at each
wake-up command, the network's state) and on the SPI devices (mcu2_drive),
the vehicle's other ECUs on can1 (j1939_ecus, the sample's monitored ones
but the DCM, which is the box), the "gpio-keys" switches (ignition),
the GNSS receiver on a route, the modem, whose dials lease lte0 its address,
the carrier (tools/testbox/carrier: network namespace "carrier" behind lte0
and lte1) with the platform (tsp_peer, inside the carrier), the WLAN chip,
the motion sensors and the DM1 listener on can1; in their stages the DCM
(dcm.py on "/tmp/uds.domain"), the phone app (phone_app.py on the access
point's 192.168.48.100), the OTA update client (ota_client.py on a private
dbus-daemon that the drive starts before kxb) with a vehicle ECU on can1
(uds_ecu.py) and MCU2's bootloader (mcu2_boot.py) for a flash, and the
head unit (head_unit.py from 2.2.2.3 to the box's 2.2.2.2 on the dummy link
hu0 the drive adds).

Adding a stage: write a function taking the Drive, which waits with
d.wait(predicate, timeout, "what it waits for") and returns its proof as one
line of text (or raises Missing), and put (name, function, time-out in
seconds) into STAGES where it belongs in the scenario. d.log_lines(),
d.platform, d.mcu2, d.keys, d.dm1, d.ecus, d.mark() and d.since(mark) are there for
its checks; d.check(cond, text) fails the stage with text.
"""
import argparse
import ctypes
import json
import os
import signal
import struct
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "box"))
import entry_support  # noqa: E402  (the configuration's keys)
from control_fifo import control  # noqa: E402
from entry_support import get_key  # noqa: E402

CONF = "/etc/conf/kxb/"
PLATFORM_HOST, PLATFORM_PORT = "203.0.113.10", 5000
CARRIER = "/usr/libexec/testbox/carrier"
REAL_IP = "/usr/libexec/testbox/real/ip"
# the sample configuration's platform keys and the modem peer's IMSI
ROOT_KEY = bytes.fromhex("00112233445566778899aabbccddeeff")
ROOT_IV = bytes.fromhex("0f0e0d0c0b0a09080706050403020100")
SKEY = bytes.fromhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf")
S_IV = bytes.fromhex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebf")
IMSI = "460012345678901"
# the GNSS route: start, speed and course of the receiver
ROUTE = (31.846388, 117.198660, 36.0, 90.0)
WORK = "/run/drive"
UNSET_CLOCK = 1420070400  # 2015-01-01: before any time a set clock shows
VEHICLE_CTL = WORK + "/vehicle.ctl"   # mcu2_drive.py: "stop", "go"
KXB_END = 180   # kxb's own end (at SIGINT, after MCU2's update) on a loaded guest


class Missing(Exception):
    """A stage that did not come: what it waited for."""


def set_key(path, key, value):
    tree = ET.parse(path)
    entry_support.set_key(tree.getroot(), key, value)
    tree.write(path, encoding="UTF-8", xml_declaration=True)


def sh(*cmd):
    return subprocess.run(list(cmd), capture_output=True, text=True)


def in_netns(path, fn):
    """fn() run on a thread that has joined the network namespace at path:
    sockets it makes stay in that namespace."""
    out = {}

    def run():
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(path, os.O_RDONLY)
        try:
            if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
                raise OSError(ctypes.get_errno(), "setns " + path)
        finally:
            os.close(fd)
        try:
            out["v"] = fn()
        except Exception as e:  # handed to the caller
            out["e"] = e
    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "e" in out:
        raise out["e"]
    return out["v"]


class Log:
    """Every line of kxb and the peers, with its source and time."""

    def __init__(self, path, echo):
        if path:
            os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        self.f = open(path, "a", buffering=1) if path else None
        self.echo = echo
        self.lock = threading.Lock()
        self.t0 = time.monotonic()

    def write(self, src, line):
        text = "%8.3f %s: %s" % (time.monotonic() - self.t0, src, line)
        with self.lock:
            if self.f:
                self.f.write(text + "\n")
            if self.echo:
                print(text, flush=True)

    def stage(self, text):
        with self.lock:
            if self.f:
                self.f.write(text + "\n")
            print(text, flush=True)


class Proc:
    """A child whose output lines go to the log (and are kept)."""

    def __init__(self, log, name, argv, keep=False, stdin=subprocess.DEVNULL, **kw):
        self.name = name
        self.lines = []
        self.keep = keep
        self.lock = threading.Lock()
        self.p = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, errors="replace",
                                  start_new_session=True, **kw)
        self.log = log
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()

    def _read(self):
        for line in self.p.stdout:
            line = line.rstrip("\n")
            self.log.write(self.name, line)
            if self.keep:
                with self.lock:
                    self.lines.append(line)

    def count(self):
        with self.lock:
            return len(self.lines)

    def since(self, n):
        with self.lock:
            return self.lines[n:]

    def stop(self, sig=signal.SIGTERM, wait=10, group=True):
        """Ends the child with sig: its whole process group, or with
        group=False the child alone (its own children, such as the commands
        kxb runs, finish undisturbed and would otherwise be counted as failed
        by kxb), what is left of the group killed once it has ended."""
        if self.p.poll() is None:
            try:
                if group:
                    os.killpg(self.p.pid, sig)
                else:
                    os.kill(self.p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.p.wait(wait)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.p.wait()
        if not group:
            try:
                os.killpg(self.p.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass


class Drive:
    def __init__(self, a):
        self.a = a
        self.log = Log(a.log, a.echo)
        self.t0 = time.monotonic()
        self.procs = []
        self.kxb = None
        self.kxb_runs = []
        self.before_restart = None   # (CPU s, Private_Dirty kB, time) of the first run's end
        self.platform = None
        self.mcu2 = None
        self.ecus = None
        self.nm = 2              # the vehicle network: awake with the ignition
        self.nm_told = 0         # MCU2's wake-up commands answered with it
        self.keys = None
        self.dm1 = None
        self.spi = None
        self.stop_ev = threading.Event()
        self.kxb_status = None
        self.deadline = float("inf")
        # when the link was cut (monotonic): a report that reached the
        # platform then may come again as a resend
        self.cuts = []
        self.outages = []   # [start, end] of the stages that take the link away
        self.settings_at = 0.0   # when the platform sent its driving-event settings (monotonic)
        self.voltage = (24000, 300, 2)   # mV, GNSS antenna supply in 10 mV, 4G antenna
        self.rebase = False   # kxb started afresh: its figures count from here
        self.link_since, self.link_logins = 0.0, 0   # the login the link stage waits for

    # ------------------------------------------------------------ helpers
    def now(self):
        return time.monotonic() - self.t0

    def wait(self, pred, timeout, what, step=0.1):
        # no wait outlasts its stage's time-out
        end = min(time.monotonic() + timeout, self.deadline)
        while True:
            v = pred()
            if v:
                return v
            if time.monotonic() >= end:
                raise Missing(what)
            if self.kxb and self.kxb.p.poll() is not None:
                raise Missing("%s (kxb ended with status %d)" % (what, self.kxb.p.returncode))
            time.sleep(step)

    @staticmethod
    def check(cond, text):
        if not cond:
            raise Missing(text)

    def log_lines(self, start=0):
        return self.kxb.since(start) if self.kxb else []

    def mark(self):
        return self.kxb.count() if self.kxb else 0

    def logged(self, needle, start=0):
        return [l for l in self.log_lines(start) if needle in l]

    def start(self, name, argv, **kw):
        p = Proc(self.log, name, argv, **kw)
        self.procs.append(p)
        return p

    # ------------------------------------------------------------ set-up
    def setup(self):
        if not os.path.exists("/run/testbox"):
            raise SystemExit("drive: not in the test box: refusing to run")
        os.makedirs(WORK, exist_ok=True)
        r = sh(CARRIER, "up")
        if r.returncode != 0:
            raise RuntimeError("the carrier did not come up: " + r.stderr.strip())
        # the run's copy of the sample configuration: the platform in the
        # carrier, a short sleep countdown
        sysf = CONF + "sys_config.xml"
        set_key(sysf, "remote.host", PLATFORM_HOST)
        set_key(sysf, "remote.port", str(PLATFORM_PORT))
        set_key(sysf, "powermode.wait_minutes", str(self.a.wait_minutes))
        # the key exchange before the authentication
        set_key(sysf, "vyk.remote.zr_auth", "1")
        # a box whose clock is not set yet (a cold start): the first GNSS fix
        # sets it, and the reports cached before get their times corrected
        r = sh("date", "-u", "-s", "@%d" % UNSET_CLOCK)
        if r.returncode != 0:
            raise RuntimeError("the guest's clock could not be set back: " + r.stderr.strip())
        self.start_platform()
        self.start_peers()
        self.start_ota_bus()

    def start_platform(self):
        import tsp_peer
        self.platform = in_netns("/run/netns/carrier", lambda: tsp_peer.Platform(
            PLATFORM_PORT, ROOT_KEY, ROOT_IV, SKEY, S_IV, IMSI, host=PLATFORM_HOST))
        self.tsp = tsp_peer
        threading.Thread(target=self._show_platform, daemon=True).start()

    def _show_platform(self):
        shown = 0
        logins = 0
        while not self.stop_ev.is_set():
            time.sleep(0.2)
            # as the platform does after every login: it sets the box's
            # clock (and so starts the drain of the box's cache)
            if len(self.platform.accepted_creds) > logins:
                logins = len(self.platform.accepted_creds)
                self.platform.set_time(self.tsp.bcd(platform_clock(self)))
                self.log.write("platform", "set the time after login %d" % logins)
            with self.platform.lock:
                new = self.platform.frames[shown:]
                shown = len(self.platform.frames)
            for f in new:
                self.log.write("platform", "got 0x%04x seq %d enc %d resend %d len %d" % (
                    f.id, f.msg.seq, f.msg.enc, f.msg.resend, len(f.msg.body)))
                if f.id == 0x0200:
                    v = decode_report(f)
                    self.log.write("platform", "  location %s" % (
                        "lat %(lat)d lon %(lon)d speed %(gspeed)d vehicle speed %(vspeed)d "
                        "time %(time)s" % v if v else "that does not decode"))

    def start_peers(self):
        import gpio_keys
        import mcu2_peer
        import dm1_peer
        import j1939_ecus
        py = "/usr/bin/python3"
        kxb = self.a.kxb
        spi_cuse = os.path.join(os.path.dirname(kxb), "..", "..", "tests", "box", "spi_cuse")
        # the SPI devices first: kxb opens them at start
        if os.access(spi_cuse, os.X_OK):
            self.start("mcu2-spi", [py, HERE + "/mcu2_drive.py", spi_cuse,
                                    CONF + "Lark_conf/vehicle-can-in.xml",
                                    "--control", VEHICLE_CTL])
            self.wait(lambda: os.path.exists("/dev/spidev1.0"), 60, "the SPI devices")
        self.keys = gpio_keys.GpioKeys({0: 1})
        self.mcu2 = mcu2_peer.Mcu2(channel="can1", keys=self.keys)
        threading.Thread(target=self._mcu2_reports, daemon=True).start()
        threading.Thread(target=self._mcu2_network, daemon=True).start()
        self.dm1 = dm1_peer.Peer("can1")
        # the vehicle's other ECUs on the box's J1939 bus (can1) from the
        # start; the DCM's DM1 (0x4A) is the box's own
        self.ecus = j1939_ecus.Ecus([e for e in j1939_ecus.SAMPLE_ECUS if e[0] != "DCM"],
                                    "can1")
        self.start("gnss", [py, HERE + "/gnss_peer.py", "--link", "/dev/ttymxc3", "--gpio", "88",
                            "--journal", WORK + "/gnss.journal", "--control", WORK + "/gnss.ctl",
                            "--start", "%f,%f" % ROUTE[:2], "--speed", str(ROUTE[2]),
                            "--course", str(ROUTE[3])])
        motion = self.start("motion", [py, HERE + "/motion_peer.py", "--control",
                                       WORK + "/motion.ctl"], keep=True)
        self.modem = self.start("modem", [py, HERE + "/modem.py", "--power",
                                          "/sys/class/gpio/gpio110/value", "--reset",
                                          "/sys/class/gpio/gpio111/value", "--lease",
                                          "/run/testbox.d/lease"], keep=True,
                                stdin=subprocess.PIPE)
        # the access point comes up with a default route through it, which
        # the box drops
        wlan = self.start("wlan", [py, HERE + "/wlan_chip_peer.py", "--default-route"], keep=True)
        # kxb opens the receiver's port and the sensors at start: they come first
        self.wait(lambda: os.path.exists("/dev/ttymxc3"), 120, "the GNSS receiver's port")
        self.wait(lambda: "ready" in motion.since(0), 120, "the motion sensors")
        self.wait(lambda: "ready" in wlan.since(0), 120, "the WLAN chip")
        # the module takes its key's resting level before it announces its
        # port: kxb's first press must come after that
        self.wait(lambda: any(l.startswith("ok path=") for l in self.modem.since(0)), 120,
                  "the modem")

    def start_ota_bus(self):
        # the OTA update client's bus: kxb's D-Bus server finds it in its
        # environment at start
        import ota_client
        self.ota_bus_pid, self.ota_bus = ota_client.start_bus()
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.ota_bus

    def _mcu2_reports(self):
        # a healthy box's MCU2: its supply and antenna voltages every 2 s
        while not self.stop_ev.is_set():
            mv, rf, ant = self.voltage
            try:
                self.mcu2.report(1, mv >> 8, mv & 0xFF, rf >> 8, rf & 0xFF, ant)
            except Exception:  # the bus going down and up under it
                pass
            self.stop_ev.wait(2)

    def _mcu2_network(self):
        # MCU2 tells a box that wakes it the vehicle network's state (self.nm:
        # 2 awake, 1 asleep), as soon as can1 takes the report
        while not self.stop_ev.is_set():
            wakes = len(self.mcu2.got(1, lambda b: len(b) >= 2 and b[:2] == b"\x02\x01"))
            if wakes > self.nm_told and try_report(self, 4, self.nm):
                self.nm_told = wakes
            self.stop_ev.wait(0.5)

    def start_kxb(self, args):
        self.kargs = args
        self.kxb = self.start("kxb", [self.a.kxb] + args, keep=True, cwd="/")
        self.kxb_runs.append(self.kxb)

    def all_kxb_lines(self):
        """The lines of every run of kxb (it is started again after MCU2's update)."""
        return [l for k in self.kxb_runs for l in k.since(0)]

    # ------------------------------------------------------------ figures
    def pid(self):
        return self.kxb.p.pid if self.kxb else None

    def cpu_seconds(self):
        try:
            with open("/proc/%d/stat" % self.pid()) as f:
                f = f.read().rsplit(")", 1)[1].split()
            return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError, TypeError):
            return None

    def private_dirty(self):
        try:
            with open("/proc/%d/smaps_rollup" % self.pid()) as f:
                for line in f:
                    if line.startswith("Private_Dirty:"):
                        return int(line.split()[1])
        except (OSError, TypeError):
            pass
        return None

    def stop(self):
        if self.stop_ev.is_set():
            return self.kxb_status
        self.stop_ev.set()
        status = None
        if self.kxb:
            self.kxb.stop(signal.SIGINT, KXB_END, group=False)
            status = self.kxb.p.returncode
        for p in reversed(self.procs):
            if p is not self.kxb:
                p.stop()
        for o in (self.mcu2, self.dm1, self.ecus):
            try:
                o and (o.close() if hasattr(o, "close") else o.stop())
            except Exception:
                pass
        if self.platform:
            self.platform.close()
        if getattr(self, "ota_bus_pid", None):
            try:
                os.kill(self.ota_bus_pid, signal.SIGTERM)   # the daemon this drive started
            except ProcessLookupError:
                pass
        self.kxb_status = status
        return status


# ---------------------------------------------------------------- stages

def ip_up(name):
    return " UP " in sh(REAL_IP, "-br", "link", "show", name).stdout.replace("UP ", " UP ", 1) \
        or ",UP" in sh(REAL_IP, "link", "show", name).stdout


def stage_wake(d):
    d.wait(lambda: d.logged("power mode [1]"), 120, "power mode on in kxb's log")
    wake = d.wait(lambda: d.mcu2.got(1, lambda b: len(b) >= 2 and b[:2] == b"\x02\x01"), 120,
                  "MCU2's wake-up command (id 1: 02 01)")
    d.wait(lambda: ip_up("can0") and ip_up("can1"), 120, "can0 and can1 up")
    d.wait(lambda: d.nm_told >= 1, 60, "MCU2's network report (awake) reaching can1")
    return ("ignition on, power mode on, MCU2 woken (%d wake-up commands), can0 and can1 UP, "
            "network awake" % len(wake))


def routes():
    return sh(REAL_IP, "route").stdout


def lte0_addr():
    out = sh(REAL_IP, "-4", "-o", "addr", "show", "dev", "lte0").stdout.split()
    return out[3] if len(out) > 3 else None


def stage_dial(d):
    d.wait(lambda: d.logged("to [PING]"), 240, "the modem daemon online (state PING)")
    # a redial that overtakes a slow bring-up (a busy machine) can leave the
    # daemon online without the address; its ping check finds that within
    # two minutes and dials again
    d.wait(lambda: lte0_addr() and "default dev lte0" in routes() and
           ("%s dev lte0" % PLATFORM_HOST) in routes(), 300,
           "the default route and the host route to the platform through lte0")
    return "APN1 online through lte0 (%s), default route and host route to %s on lte0" % (
        lte0_addr(), PLATFORM_HOST)


def authenticated(d):
    return d.platform.accepted_creds


def stage_link(d):
    # after the end-of-line power cycle only the new kxb's key exchange and
    # login count: on a busy machine the first one may have logged in during
    # the line's test (a registration is kept across runs, and not made again)
    p, since, logins = d.platform, d.link_since, d.link_logins
    d.wait(lambda: p.of(0x0100), 240, "the box's registration at the platform")
    d.wait(lambda: [f for f in p.of(0x0FB0) if f.msg.body[:1] == b"\x04" and f.time >= since],
           240, "the key exchange's phase 4 at the platform")
    d.wait(lambda: len(authenticated(d)) > logins, 120, "the box's authentication accepted")
    d.check(not p.wrong_numbers, "frames with a wrong terminal number: %d" % len(p.wrong_numbers))
    num = p.of(0x0102)[-1].msg.number.hex()
    return "registered, key exchange done (4 phases), authenticated as terminal %s" % num


def decode_report(f):
    import inspector_bodies
    try:
        return inspector_bodies.decode_0200(f.msg.body)
    except inspector_bodies.BodyError:
        return None


def driving_events(d):
    """The driving events decoded at the platform so far, counted: "12 x1"
    for standard event 12, "e1.21 x2" for extended 1 bit 21."""
    import inspector_bodies
    seen = {}
    for f in d.platform.of(0x0FB1):
        try:
            v = inspector_bodies.decode_0fb1(f.msg.body)
        except inspector_bodies.BodyError:
            key = "bad"
        else:
            flag, r1, r2 = (int(v[k], 16) for k in ("flag", "r1", "r2"))
            if flag != 0x80000000:
                key = str(flag.bit_length() - 1)
            elif r1 or r2:
                key = "e%d.%d" % ((1, r1.bit_length() - 1) if r1 else (2, r2.bit_length() - 1))
            else:
                key = "e"
        seen[key] = seen.get(key, 0) + 1
    return ", ".join("%s x%d" % kv for kv in sorted(seen.items())) or "none"


def location_reports(d, since=0.0):
    return [(f, decode_report(f)) for f in d.platform.of(0x0200) if f.time >= since]


def stage_reports(d):
    def fixed():
        # a report made before the first fix carries no position (0xFFFFFFFF)
        r = [r for r in location_reports(d)
             if r[1] and r[1]["lat"] not in (0, 0xFFFFFFFF)]
        return r if len(r) >= 2 else None
    reps = d.wait(fixed, 180, "two location reports with a position at the platform")
    bad = [f for f, v in location_reports(d) if v is None]
    d.check(not bad, "location reports the platform cannot decode: %d" % len(bad))
    v = reps[-1][1]
    lat, lon = v["lat"] / 1e6, v["lon"] / 1e6
    d.check(abs(lat - ROUTE[0]) < 0.05 and abs(lon - ROUTE[1]) < 0.5,
            "a position on the GNSS route (got %.6f,%.6f)" % (lat, lon))
    d.check(abs(v["gspeed"] / 10.0 - ROUTE[2]) < 5,
            "the GNSS route's speed %.0f km/h (got %.1f)" % (ROUTE[2], v["gspeed"] / 10.0))
    vs = max(r[1]["vspeed"] for r in reps)
    # the inspector reads every signal of the sample's table from the road
    unmapped = d.logged("can not get DB[")
    d.check(not unmapped, "every signal the inspector reads from the signal road: %s" % (
        unmapped[0] if unmapped else ""))
    mapped = len(d.logged("mapped to signal ["))
    # reports made before the first fix carry the corrected time
    times = sorted(report_seconds(v) for f, v in location_reports(d) if v)
    d.check(times[-1] - times[0] < 3600,
            "every report's time on the GNSS clock (from %s to %s)" % (
                time.strftime("%y%m%d %H:%M:%S", time.gmtime(times[0])),
                time.strftime("%y%m%d %H:%M:%S", time.gmtime(times[-1]))))
    return ("%d location reports, last at %.6f,%.6f %.1f km/h (GNSS), vehicle speed item up "
            "to %d; times on the GNSS clock; the inspector's %d parameters all on road signals; "
            "driving events so far: %s" % (
                len(reps), lat, lon, v["gspeed"] / 10.0, vs, mapped, driving_events(d)))


# The fleet's driving-event settings, as its platform sends them (0x8FB3):
# over-speed above 90 km/h for 6 x 5 s, which the route's speeding stretch
# (about 47 s above 90 km/h a round) holds; the harsh braking's thresholds
# stay the sample's.
SET_OVERSPEED_VEHICLE = 4097
OVER_SPEED = (90, 6)
OVER_SPEED_AFTER = 20


def stage_settings(d):
    p, T = d.platform, d.tsp
    n0 = len(d.logged("update inspector cfg success!"))
    body = T.special_body([(SET_OVERSPEED_VEHICLE, bytes((0,) + OVER_SPEED))])
    d.settings_at = time.monotonic()
    got = p.ask(T.ID_SET_SPECIAL, body, 60)
    d.check(got == ("result", 0), "the box's general answer 0 to the settings (got %r)" % (got,))
    d.wait(lambda: len(d.logged("update inspector cfg success!")) > n0, 30,
           "the platform settings file saved and the inspector told")
    return "over-speed set to %d km/h for %d s (the platform's 0x8FB3), answered 0" % (
        OVER_SPEED[0], OVER_SPEED[1] * 5)


def event_records(d, since=0.0):
    """The driving-event records decoded at the platform since then: (number
    or "e1.N"/"e2.N", the decoded fields)."""
    import inspector_bodies
    out = []
    for f in d.platform.of(0x0FB1):
        if f.time < since:
            continue
        try:
            v = inspector_bodies.decode_0fb1(f.msg.body)
        except inspector_bodies.BodyError:
            continue
        flag = int(v["flag"], 16)
        if flag != 0x80000000:
            out.append((flag.bit_length() - 1, v))
    return out


def stage_events(d):
    """The route's speeding stretch and harsh braking as the platform decodes
    them: over-speed on (8) and off (9, with its duration), rapid
    deceleration (13)."""
    since = d.settings_at

    def seen():
        evs = event_records(d, since)
        ns = [n for n, _ in evs]
        if 13 in ns and 8 in ns and 9 in ns[ns.index(8):]:
            return evs
        return None
    evs = d.wait(seen, 300, "over-speed on and off (events 8, 9) and a harsh braking (event 13) "
                 "decoded at the platform after the settings (got %s)" % driving_events(d))
    ns = [n for n, _ in evs]
    on = ns.index(8)
    off = evs[on + ns[on:].index(9)][1]
    dur = int(off["data"][:4], 16) if off["data"] != "-" else -1
    # counted from the start event: the stretch holds about 17 s past the 30
    d.check(0 <= dur <= OVER_SPEED_AFTER, "the over-speed's duration in event 9 from its start "
            "event, at most %d s (got %s)" % (OVER_SPEED_AFTER, off["data"]))
    brake = [v for n, v in evs if n == 13][0]
    return ("speeding: over-speed on (8) at %s, off (9) at %s after %d s; harsh braking (13) "
            "at %s; every driving event so far: %s" % (
                evs[on][1]["time"], off["time"], dur, brake["time"], driving_events(d)))


def stage_command(d):
    p = d.platform
    before = len(d.mcu2.got(0x80000000 | 0x14FC124A))
    ans = p.ask(0x8FB4, d.tsp.car_ctrl_body(0xB002, 1), timeout=60)
    d.check(ans is not None, "the box's answer to the door lock (0x8FB4)")
    d.check(ans == ("result", 0), "the door lock answered 0 (got %r)" % (ans,))
    frames = d.wait(lambda: d.mcu2.got(0x80000000 | 0x14FC124A)[before:], 60,
                    "the door lock frames 0x14FC124A at MCU2")
    return "door lock (0x8FB4) answered 0, %d frame(s) 0x14FC124A at MCU2: %s" % (
        len(frames), frames[0][2].hex())


def dcm(*args):
    """The DCM peer's command line against the running box: its lines."""
    r = subprocess.run(["/usr/bin/python3", HERE + "/dcm.py", "--timeout", "30"] + list(args),
                       capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout.splitlines(), r.stderr.strip()


def stage_uds(d):
    d.wait(lambda: os.path.exists("/tmp/uds.domain"), 60, "the UDS server's socket")
    rc, ids, err = dcm("read", "F190", "F195")
    d.check(rc == 0 and len(ids) == 2, "the VIN and version DIDs (F190 F195) over the DCM: %s" % (
        "; ".join(ids) or err))
    rc, when, err = dcm("time", "F1D3")
    d.check(rc == 0 and len(when) == 1, "the time DID F1D3 over the DCM: %s" % (
        "; ".join(when) or err))
    rc, dtcs, err = dcm("dtcs", "09")
    d.check(rc == 0, "the DTCs of status mask 09 over the DCM: %s" % err)
    return "DCM read %s; %s; %d DTC(s) of status mask 09" % (
        "; ".join(" ".join(l.split()[::2]) if len(l.split()) == 3 else l for l in ids),
        when[0], len(dtcs))


# the timeout DTC of the ECU the dtc stage silences (BCM: 3 s at 1000 ms)
DTC_ECU, DTC_ECU_CODE = "BCM", 0xC14000
# the sample's monitored ECUs by their timeout DTCs
MONITORED = {0xC10000: "EMS", 0xC19900: "DCM", 0xC15500: "IC", 0xC16800: "VCU",
             0xC18500: "PS", 0xC10100: "TCU", 0xE9F500: "LDW", 0xC12700: "TPMS",
             0xC13200: "ECAS", 0xD03500: "AVM", 0xC12A00: "Retarder", 0xC14000: "BCM",
             0xC12200: "ABS/EBS", 0xC14600: "GW", 0xC25500: "Brix"}


def failed_ecus(d):
    """The monitored ECUs whose timeout DTC is failed now (status mask 01)
    over the DCM; None when the DCM read fails."""
    rc, lines, err = dcm("dtcs", "01")
    if rc != 0:
        d.log.stage("drive: DTC read failed: %s" % err)
        return None
    return sorted(MONITORED[c] for c in (int(l.split()[0], 16) for l in lines if l.split())
                  if c in MONITORED)


def stage_dtc(d):
    d.wait(lambda: d.logged("ctlDtcSet conds fullfill, open DTC record func."), 60,
           "DTC recording on (supply, network awake, can1 normal, ignition)")
    d.wait(lambda: d.logged("uds_if in the can_timer : open j1939 socket"), 60,
           "the monitors' J1939 socket on can1")
    # a peer that stalls on a loaded machine fails its ECU's short time-out
    # for a moment and passes again at its next frame: none failed in one read
    last = [None]

    def none_failed():
        last[0] = failed_ecus(d)
        return last[0] == []
    try:
        d.wait(none_failed, 60, "", step=1.0)
    except Missing:
        d.check(False, "no monitored ECU failed in normal driving (failed: %s)" % (
            ", ".join(last[0]) if last[0] is not None else "the DCM did not answer"))
    t0 = time.monotonic()
    d.ecus.stop(DTC_ECU)
    try:
        d.wait(lambda: DTC_ECU in (failed_ecus(d) or ()), 20,
               "%s's timeout DTC %06X failed" % (DTC_ECU, DTC_ECU_CODE), step=0.5)
        t_fail = time.monotonic() - t0
    finally:
        d.ecus.resume(DTC_ECU)
    d.wait(lambda: failed_ecus(d) == [], 40, "%s's DTC test-passed again" % DTC_ECU, step=0.5)
    return ("no monitored ECU failed; %s silent: %06X failed after %.1f s; resumed: passed" % (
        DTC_ECU, DTC_ECU_CODE, t_fail))


# an ECU of the vehicle for the OTA client's UDS link, on can1
OTA_FUNC, OTA_PHYS, OTA_RESP = 0x18DBFEF1, 0x18DA20F1, 0x18DAF120
OTA_TP, OTA_ENV = "TPAPI_1", "EnvAPI_1"


def stage_ota(d):
    import ota_client
    import uds_ecu
    d.wait(lambda: d.logged("Dbus server unix fd is"), 60, "the OTA D-Bus server on its bus")
    d.wait(lambda: d.logged("inner can status for diag is ready."), 60,
           "channel 2's status at the diagnostic module")
    c = d.ota_client = ota_client.Client(d.ota_bus)
    ecu = uds_ecu.Ecu("can1", OTA_PHYS, OTA_RESP, OTA_FUNC)
    try:
        vin = get_key(CONF + "sys_config.xml", "vin")
        r = c.call(OTA_ENV, "getVIN")
        d.check(r == ("reply", [vin]), "getVIN answered the VIN %r (got %r)" % (vin, r))
        # a link (P2 1.5 s, the filler 0x55) to the ECU, one request, released
        i3 = [1500000, 0, 0, 0, 3, 1, 0, 0, 0, 0, 0, 0]
        i2 = [0, 0, 0, 0, 0, 0, 0, 0, 0x55, 1, 0, 0, 0, OTA_FUNC, 0, 0, OTA_PHYS, 0, 0, OTA_RESP]
        r = c.call(OTA_TP, "createUdsOnCanLogicalLink", "uauau", [7, i3, i2])
        d.check(r == ("reply", [OTA_PHYS]), "the link created with handle 0x%08x (got %r)" % (
            OTA_PHYS, r))
        r = c.call(OTA_TP, "sendUdsOnCanRequest", "iiay", [OTA_PHYS, 0, b"\x22\xf1\x90"],
                   timeout=30)
        d.check(r == ("reply", [0, b"\x62\xf1\x90"]),
                "the ECU's answer 62 f1 90 to 22 f1 90 (got %r)" % (r,))
        d.check(ecu.requests and ecu.requests[-1][1] == b"\x22\xf1\x90",
                "the request 22 f1 90 at the ECU")
        r = c.call(OTA_TP, "releaseUdsOnCanLogicalLink", "i", [OTA_PHYS])
        d.check(r == ("reply", [0]), "the link released (got %r)" % (r,))
    finally:
        ecu.close()
    return "OTA client on its bus: getVIN %s; a UDS link to the ECU 0x%08x: 22 f1 90 answered " \
        "62 f1 90, released" % (vin, OTA_PHYS)


# the ECU a platform diagnosis script names, on can1 (29-bit identifiers)
DIAG_TX, DIAG_RX = 0x18DA00FA, 0x18DAFA00


def stage_diag(d):
    """The platform sends a diagnosis script (0x8FB5), the ECU answers its
    requests, and the result file comes back to the platform (0x0FB5)."""
    import uds_ecu
    p, T = d.platform, d.tsp
    ecu = uds_ecu.Ecu("can1", DIAG_TX, DIAG_RX)
    try:
        script = ('<?xml version="1.0" encoding="UTF-8"?>\n<config>'
                  '<key name="ApplicationLayerProtocol">14229</key>'
                  '<key name="ExecutionDiagnosticScriptTimeOut">5000</key>'
                  '<array name="EMS"><key name="Requst_ID">%X</key>'
                  '<key name="Response_ID">%X</key></array><array name="actions">'
                  '<array name="action_ReadBasicInfo"><key name="requst-param">0x22F190</key>'
                  '<key name="TimeOut">3000</key></array>'
                  '<array name="action_ReadDTC"><key name="requst-param">0x1902FF</key>'
                  '<key name="TimeOut">3000</key></array>'
                  '</array></config>\n' % (DIAG_TX, DIAG_RX))
        n0 = len(p.of(0x0FB5))
        with p.lock:
            p.send(T.jt808.Msg(id=0x8FB5, body=b"\x01" + script.encode()))
            seq = p.seq
        ans = p.answer(seq, 0x8FB5, timeout=60)
        d.check(ans == ("result", 0), "the script 0x8FB5 taken with result 0 (got %r)" % (ans,))
        frames = d.wait(lambda: p.of(0x0FB5)[n0:], 120, "the diagnosis result 0x0FB5")
        body = frames[0].msg.body
        d.check(len(body) >= 3 and struct.unpack(">H", body[:2])[0] == seq and body[2] == 0,
                "the result heads with the script's serial %d and 0 (got %s)" % (
                    seq, body[:3].hex()))
        lines = body[3:].decode(errors="replace").split("\n")
        d.check(lines[-1] == "", "every result line ends with its line end")
        got = [(int(l.split()[1], 16), bytes.fromhex("".join(l.split()[4:]))) for l in lines[:-1]
               if len(l.split()) > 4]
        want = [(DIAG_TX, b"\x22\xf1\x90"), (DIAG_RX, b"\x62\xf1\x90"),
                (DIAG_TX, b"\x19\x02\xff"), (DIAG_RX, b"\x59\x02\xff")]
        d.check(got == want and len(lines) == 5,
                "the request and response lines of 22 f1 90 and 19 02 ff (got %r)" % (lines,))
        d.check([r[1] for r in ecu.requests] == [b"\x22\xf1\x90", b"\x19\x02\xff"],
                "the two requests at the ECU (got %r)" % ([r[1].hex() for r in ecu.requests],))
    finally:
        ecu.close()
    return "script 0x8FB5 seq %d run against the ECU 0x%08X: 22 f1 90 -> 62 f1 90, 19 02 ff -> " \
        "59 02 ff; result 0x0FB5 0 with %d lines" % (seq, DIAG_TX, len(got))


def stage_mcu2_flash(d):
    import mcu2_boot
    import update_pkg as up
    # a full package whose one part is MCU2's firmware, flashed to MCU2's
    # bootloader; the drive goes on with MCU2 back in its application
    app = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(12 * 1024))
    fw = mcu2_boot.package([(0x10, 0, b"\xA1\xA2\xA3\xA4", [(0x80000, app)])])
    os.makedirs("/extdata/update", exist_ok=True)
    path = "/extdata/update/drive_mcu2.tar.gz"
    up.write(path, up.full([("mcu2", "mcu2.bin", fw, None)]))
    m = d.mark()
    # the drive's figures are the first run's: taken before it ends
    d.before_restart = (d.cpu_seconds(), d.private_dirty(), time.monotonic())
    # its answers are due within the flow's P2: a process of its own, not a
    # thread of this busy one
    boot = mcu2_boot.BootProcess()
    try:
        r = d.ota_client.call("SelfUpdateAPI_1", "startUpdate_tbox", "s", [path])
        d.check(r == ("reply", [0]), "startUpdate_tbox of the MCU2 package answered 0 (got %r)" % (
            r,))
        line = d.wait(lambda: d.logged("REMOTE UPDATE NODE[MCU2] RESULT[", m), 120,
                      "the flash flow's result in kxb's log")
    finally:
        boot.close()
    d.check("RESULT[0]" in line[0], "the flash ended with 0: %s" % line[0])
    d.check(not boot.errors, "the bootloader saw the sequence in order: %s" % boot.errors)
    d.check(boot.reset and boot.image.get(0x80000) == app,
            "MCU2's image flashed whole and MCU2 reset")
    d.check(not os.path.exists("/data/update/mcu2.bin"), "the firmware removed after the flash")
    blocks = len([q for q in boot.log if q[:1] == b"\x36"])
    # the UDS server ends the program with 19 after MCU2's update, and the
    # box's supervisor starts it again: the drive does, and goes on once
    # MCU2 is back in its application (woken by the new kxb)
    end = time.monotonic() + KXB_END
    while d.kxb.p.poll() is None and time.monotonic() < end:
        time.sleep(0.1)
    st = d.kxb.p.poll()
    d.check(st == 19, "kxb ending with 19 after MCU2's update (got %r)" % st)
    # the module powered off as at the end-of-line power cycle: a new kxb
    # dialling a module that still holds the last one's data connection gets
    # no address at times (counted as a failed command)
    d.modem.p.stdin.write('{"op":"power_off"}\n')
    d.modem.p.stdin.flush()
    end = time.monotonic() + 120
    while os.path.exists("/dev/ttyUSB2") and time.monotonic() < end:
        time.sleep(0.1)
    d.start_kxb(d.kargs)
    d.wait(lambda: d.logged("power mode [1]"), 120, "power mode on in the restarted kxb's log")
    n = len(d.mcu2.got(1))
    d.wait(lambda: [f for f in d.mcu2.got(1)[n:] if f[2][:2] == b"\x02\x01"], 120,
           "MCU2's wake-up command (id 1: 02 01) from the restarted kxb")
    # the restarted box online again before the drive ends it: a stop while
    # its start-up's commands (the dial, the bring-up) still run would end
    # them and count each as failed
    d.wait(lambda: d.logged("to [PING]"), 300, "the restarted kxb online again (APN1)")
    return "MCU2 flashed from a full package over the OTA client: %d bytes in %d blocks, reset, " \
        "firmware removed; kxb ended with 19, started again, MCU2 woken, online again" % (
            len(app), blocks)


AP_ADDR, APP_PORT = "192.168.48.100", 5001
SIGLIGHT = 0x80000000 | 0x18FFC64A


def ap_listening():
    import socket
    try:
        socket.create_connection((AP_ADDR, APP_PORT), timeout=2).close()
        return True
    except OSError:
        return False


def stage_phone(d):
    import mcu2_peer
    from phone_app import PhoneApp
    # the server listens once the access point is up and the supply is normal
    d.wait(ap_listening, 180, "the phone app's server on %s:%d" % (AP_ADDR, APP_PORT), step=0.5)
    sysf = CONF + "sys_config.xml"
    app = PhoneApp(AP_ADDR, APP_PORT, get_key(sysf, "local.rootKey"), get_key(sysf, "local.iv"),
                   get_key(sysf, "vin"), 1)
    app.authenticate()
    r = app.login()["result"]
    d.check(r == 100, "the phone app's login answered 100 (got %r)" % r)
    n = len(d.mcu2.got(SIGLIGHT))
    r = app.control("ac", {"type": 0, "state": 0})["result"]
    d.check(r == 100, "the air conditioner on answered 100 (got %r)" % r)
    frames = d.wait(lambda: [f for f in d.mcu2.got(SIGLIGHT)[n:]
                             if mcu2_peer.comfort_fields(SIGLIGHT, f[2])["ac_on_off"] == 1], 60,
                    "the air conditioner on (0x18FFC64A) at MCU2")
    r = app.logout()["result"]
    d.check(r == 100, "the phone app's logout answered 100 (got %r)" % r)
    return "phone app on %s: authenticated, login 100, air conditioner on 100 (%s at MCU2), " \
        "logout 100" % (AP_ADDR, frames[0][2].hex())


HU_ADDR, HU_PEER_ADDR, HU_PORT = "2.2.2.2", "2.2.2.3", 7001


def stage_head_unit(d):
    import head_unit
    from phone_app import PhoneApp
    # the head unit's network: the box's address and the head unit's on a
    # link of their own (the box listens there again and again until it can)
    for cmd in (("link", "add", "hu0", "type", "dummy"),
                ("addr", "add", HU_ADDR + "/24", "dev", "hu0"),
                ("addr", "add", HU_PEER_ADDR + "/24", "dev", "hu0"),
                ("link", "set", "hu0", "up")):
        r = sh(REAL_IP, *cmd)
        d.check(r.returncode == 0, "the head unit's network: " + r.stderr.strip())
    m = d.mark()
    hu = head_unit.HeadUnit(HU_ADDR, HU_PORT, source=HU_PEER_ADDR)
    d.wait(lambda: try_start(hu), 180, "the head unit's link to %s:%d" % (HU_ADDR, HU_PORT),
           step=1.0)
    try:
        d.wait(lambda: d.logged("HU connected, [is_brix_connected] turns to [1]", m), 60,
               "the box taking the head unit's link")
        sysf = CONF + "sys_config.xml"
        app = PhoneApp(AP_ADDR, APP_PORT, get_key(sysf, "local.rootKey"),
                       get_key(sysf, "local.iv"), get_key(sysf, "vin"), 2)
        app.authenticate()
        r = app.login()["result"]
        d.check(r == 100, "the phone app's login answered 100 (got %r)" % r)
        # the phone's volume up reaches the head unit, its answer the phone
        a = app.control("volume", {"type": 0, "state": 1})
        d.check(a["result"] == 100, "the volume up answered 100 (got %r)" % (a,))
        try:
            hu.wait_frame(head_unit.MEDIA_CTRL, body=bytes([1, 17]), timeout=60)
        except AssertionError as e:
            raise Missing("the volume up (media control 1 17) at the head unit: %s" % e)
        app.logout()
    finally:
        hu.stop()
    return "head unit on %s:%d linked; the phone's volume up reached it (media control 01 11) " \
        "and its answer came back to the phone (100)" % (HU_ADDR, HU_PORT)


def try_start(hu):
    try:
        hu.start(timeout=5.0)
        return True
    except (OSError, RuntimeError, AssertionError):
        return False


def platform_clock(d):
    """The platform's time in the box's own zone: the guest's clock shifted
    as the box's last report shows (its times are local), in whole quarter
    hours."""
    off = 8 * 3600
    reps = [v for f, v in location_reports(d) if v]
    if reps:
        off = round((report_seconds(reps[-1]) - time.time()) / 900.0) * 900
    t = time.gmtime(time.time() + off)
    return (t.tm_year % 100, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)


BOX_SA = 0x4A
ANTENNA_SHORT = (523751, 6)


def box_dm1(d, n0):
    """The box's DM1 messages after the first n0 ones, decoded."""
    import dm1_peer
    return [dm1_peer.decode(m.data)[1] for m in d.dm1.messages(BOX_SA)[n0:]]


def led(n):
    try:
        with open("/sys/class/leds/kxb_led_%d/trigger" % n) as f:
            return f.read().strip()
    except OSError:
        return "-"


def dtc_list(dtcs):
    return ", ".join("SPN %d FMI %d" % (x[0], x[1]) for x in dtcs) or "no fault"


def gnss_control(word):
    fd = os.open(WORK + "/gnss.ctl", os.O_WRONLY | os.O_NONBLOCK)
    try:
        os.write(fd, (word + "\n").encode())
    finally:
        os.close(fd)


def stage_faults(d):
    # The box's own faults are read once its start is over: the WLAN chip
    # reports a fault until its access point is up, which a loaded machine
    # can put well past the wake (the first start and the line's power cycle
    # alike).
    d.wait(lambda: d.logged("Set wlan at AP mode success"), 150,
           "the WLAN's access point up (before the box's faults are read)")
    n0 = len(d.dm1.messages(BOX_SA))
    dm1 = d.wait(lambda: box_dm1(d, n0), 60, "a DM1 of the box (0x4A) on can1")
    d.check(not dm1[-1], "a DM1 without faults on a clean drive (got %s)" % dtc_list(dm1[-1]))
    return "the box's DM1 carries no fault; LED 2 (GNSS) trigger %s" % led(2)


def stage_antenna(d):
    def has_short(x):
        return any(tuple(t[:2]) == ANTENNA_SHORT for t in x)
    n0 = len(d.dm1.messages(BOX_SA))
    # a shorted antenna: its supply at 0 V, and the receiver loses its fix
    d.voltage = (24000, 0, 2)
    gnss_control("nofix")
    try:
        d.wait(lambda: [x for x in box_dm1(d, n0) if has_short(x)], 120,
               "SPN %d FMI %d in the box's DM1 with the antenna at 0 V" % ANTENNA_SHORT)
        blink = led(2)
        # the supply back while the receiver still searches, which is when
        # the box judges the antenna
        d.voltage = (24000, 300, 2)
        n1 = len(d.dm1.messages(BOX_SA))
        d.wait(lambda: [x for x in box_dm1(d, n1) if not has_short(x)], 120,
               "the antenna fault cleared from the box's DM1 at 3.00 V")
    finally:
        d.voltage = (24000, 300, 2)
        gnss_control("normal")
    return "antenna at 0 V: SPN %d FMI %d in the DM1, LED 2 %s; at 3.00 V cleared, LED 2 %s" % (
        ANTENNA_SHORT + (blink, led(2)))


def report_seconds(v):
    """A report's time (yymmddhhmmss, UTC) in seconds."""
    t = v["time"]
    return time.mktime((2000 + int(t[0:2]), int(t[2:4]), int(t[4:6]), int(t[6:8]),
                        int(t[8:10]), int(t[10:12]), 0, 0, 0))


def report_order(d, what, since=None):
    """The reports' times in the order they came, each report once. From
    `since` on (a platform time) the reports that came are checked in order,
    the box's resends (bit 14: kept copies and the drain of the cache) and its
    live reports each rising on their own. Across the two and across a login
    they need not rise: the drain's one report a second lets a live report
    pass the older cached ones, and the platform sets the clock after each
    login, which may step it back between two reports."""
    reps = [(report_seconds(v), f.msg.body, f) for f, v in location_reports(d) if v]
    times = [t for t, _, _ in reps]
    # the same report twice (a report at ignition off may share its second
    # with the periodic one, but not its body). One exception: a report that
    # reached the platform as the link was cut (the platform dropped, lte0
    # down, the sleep) may have lost its acknowledgement in the cut; the box
    # then rightly sends its kept copy again, flagged as a resend.
    copies = {}
    for t, b, f in reps:
        copies.setdefault((t, b), []).append(f)

    def acknowledgement_lost(fs):
        if any(abs(fs[0].time - c) <= 5 for c in d.cuts):
            return all(f.msg.resend == 1 for f in fs[1:])
        # within an outage stage the box's own redial (the link's, or the
        # daemon's ifdown of lte0) can cut a connection whose frames TCP
        # still delivers later: the box then sends its kept copy again, the
        # same frame with its serial and the resend flag
        return (any(a <= fs[0].time <= (e or fs[0].time) for a, e in d.outages) and
                all(f.msg.resend == 1 and f.msg.seq == fs[0].msg.seq for f in fs[1:]))

    def gnss_fault_twice(fs):
        # a GNSS status with a faulty antenna and the receiver in error makes
        # the box report twice at once, once for each: two reports of their
        # own serial numbers, alike to the byte (antenna bits 5 and 6), both
        # live or, made before the link, both from the cache's drain
        alarm = int.from_bytes(fs[0].msg.body[:4], "big")
        return (len(fs) == 2 and alarm & 0x60 and fs[0].msg.resend == fs[1].msg.resend and
                fs[0].msg.seq != fs[1].msg.seq)
    dup = sorted((t, fs) for (t, _), fs in copies.items()
                 if len(fs) > 1 and not acknowledgement_lost(fs) and not gnss_fault_twice(fs))
    # each copy named, so that a failed drive tells which of the box's paths sent it
    d.check(not dup, "%s: reports that came twice: %s" % (what, ", ".join(
        "%s (%s; body %s)" % (time.strftime("%H:%M:%S", time.gmtime(t)), ", ".join(
            "seq %d resend %d at %.1f s" % (f.msg.seq, f.msg.resend, f.time - d.log.t0) for f in fs),
            fs[0].msg.body.hex()) for t, fs in dup)))
    if since is not None:
        for kind, resend in (("resent", 1), ("live", 0)):
            seq = [t for t, _, f in reps if f.time >= since and f.msg.resend == resend]
            back = [(a, b) for a, b in zip(seq, seq[1:]) if b < a]
            d.check(not back, "%s: %s reports out of order: %s" % (what, kind, ", ".join(
                "%s after %s" % (time.strftime("%H:%M:%S", time.gmtime(b)),
                                 time.strftime("%H:%M:%S", time.gmtime(a))) for a, b in back)))
    return times


def no_hole(d, times, before, what):
    """The largest gap between the reports' times from the last one before an
    outage on; at most two report periods."""
    st = sorted(t for t in times if before and t >= max(before))
    span = [b - a for a, b in zip(st, st[1:])]
    hole = max(span) if span else 0
    d.check(hole <= 75, "%s: a hole of %.0f s in the reports' times" % (what, hole))
    return hole


def outage(d, what):
    """Before an outage: the logins so far, the reports so far (each once),
    the log's mark and the time."""
    return (len(d.platform.accepted_creds), report_order(d, what), d.mark(), time.monotonic())


def stage_link_loss(d):
    p = d.platform
    auth0, before, m, t_drop = outage(d, "before the loss")
    d.cuts.append(t_drop)
    d.outages.append([t_drop, None])
    r = sh(CARRIER, "drop")
    d.check(r.returncode == 0, "the carrier dropping the platform: " + r.stderr.strip())
    try:
        d.wait(lambda: d.logged("connect to host", m) or d.logged("disconnect", m),
               d.a.gap + 120, "the link noticing the platform gone")
        # the rest of the gap: reports made meanwhile stay in the cache
        d.stop_ev.wait(max(0.0, d.a.gap - (time.monotonic() - t_drop)))
        during = len(location_reports(d, t_drop))
    finally:
        sh(CARRIER, "restore")
    t_back = time.monotonic()
    redial = d.logged("redial apn1", m) or d.logged("radio st offline", m)
    d.wait(lambda: len(p.accepted_creds) > auth0, 300, "the box logged in again")
    # every report of the gap, then a live one: the gap's reports each once,
    # in order, with no hole longer than two report periods
    gap_end = time.monotonic()

    def drained():
        times = [report_seconds(v) for f, v in location_reports(d) if v]
        live = [f for f, v in location_reports(d, gap_end + 35)]
        return times if live else None
    d.wait(drained, 240, "the cached reports and a live one after the link came back")
    # the copies kept of what went out while the platform was gone, then the
    # cache oldest first, each once
    times = report_order(d, "after the loss", since=t_back)
    new = times[len(before):]
    hole = no_hole(d, times, before, "every report of the gap")
    d.outages[-1][1] = time.monotonic()
    return ("platform dropped %.0f s (%d reports reached it meanwhile), %d reports after it "
            "came back, each once and in order (largest gap %.0f s); the link's redial %s" % (
                t_back - t_drop, during, len(new), hole,
                "reached the daemon" if redial else "was not needed"))


def stage_lte0_down(d):
    p = d.platform
    auth0, before, m, t_down = outage(d, "before lte0 went down")
    d.cuts.append(t_down)
    d.outages.append([t_down, None])
    # the network ends APN1's data connection: lte0 loses its address and
    # routes, and only the modem daemon's own check can find out
    d.modem.p.stdin.write(json.dumps({"op": "hangup", "cid": 1}) + "\n")
    d.modem.p.stdin.flush()
    d.wait(lambda: not lte0_addr(), 30, "lte0 without its address")
    d.wait(lambda: d.logged("radio st offline", m), 300,
           "the modem daemon finding APN1 gone (its connectivity check)")
    d.wait(lambda: d.logged("disconnect", m) or d.logged("connect to host", m), 120,
           "the link down with lte0")
    d.wait(lambda: lte0_addr() and ("%s dev lte0" % PLATFORM_HOST) in routes(), 300,
           "lte0 dialled again, with the host route to the platform")
    t_up = time.monotonic()
    d.wait(lambda: len(p.accepted_creds) > auth0, 300, "the box logged in again")
    back = time.monotonic()
    d.wait(lambda: location_reports(d, back + 35), 240,
           "the cached reports and a live one after lte0 came back")
    times = report_order(d, "after lte0 came back", since=t_down)
    hole = no_hole(d, times, before, "every report while lte0 was down")
    d.outages[-1][1] = time.monotonic()
    return ("APN1 dropped by the network: lte0 without its address for %.0f s, the daemon's "
            "check redialled, the link down and back (login again after %.0f s); every report "
            "once and in order (largest gap %.0f s)" % (t_up - t_down, back - t_down, hole))


def stage_sleep(d):
    m = d.mark()
    auth = len(d.platform.accepted_creds)
    sleeps = len(d.mcu2.got(1, lambda b: len(b) >= 2 and b[:2] == b"\x01\x01"))
    d.keys.switch(0, 0)
    # the vehicle network goes to sleep once ignition is off
    d.nm = 1
    d.mcu2.report(4, 1)
    d.wait(lambda: d.logged("start sleep count", m), 60, "the sleep countdown starting")
    def ticks():
        try:
            v = int(get_key(CONF + "sys_config.xml", "powermode.sleep_cnt") or "-1")
        except (ValueError, ET.ParseError, OSError):
            return None
        return v if v > 0 else None
    cnt = d.wait(ticks, 60, "the countdown's ticks in the system file")
    d.wait(lambda: d.logged("power mode [0]", m), 60 * d.a.wait_minutes + 120,
           "power mode off at the countdown's end")
    d.cuts.append(time.monotonic())  # the link sleeps at once
    d.wait(lambda: d.logged("Radio Stoped.", m), 120, "the radio released")
    d.wait(lambda: len(d.mcu2.got(1, lambda b: len(b) >= 2 and b[:2] == b"\x01\x01")) > sleeps,
           120, "MCU2's sleep command (id 1: 01 01)")
    d.wait(lambda: d.logged("enter suspend", m), 180, "the suspend")
    state = open("/sys/power/state").read().strip() if os.path.exists("/sys/power/state") else "-"
    del auth
    return ("ignition off, MCU2 network sleep, countdown (%s ticks left when read), power mode "
            "off, radio released, MCU2 sleep command, suspend (/sys/power/state: %s); driving "
            "events of the drive at the platform: %s" % (cnt, state, driving_events(d)))


def stage_wake_again(d):
    m = d.mark()
    auth = len(d.platform.accepted_creds)
    reps = len(location_reports(d))
    t_wake = time.monotonic()
    d.nm = 2
    d.keys.switch(0, 1)
    d.wait(lambda: d.logged("power mode [1]", m), 120, "power mode on again")
    # the vehicle network wakes with ignition; MCU2 says so once can1 is up
    d.wait(lambda: ip_up("can1"), 120, "can1 up again")
    d.wait(lambda: try_report(d, 4, 2), 60, "MCU2's network report reaching can1")
    d.wait(lambda: len(d.platform.accepted_creds) > auth, 300, "the box logged in again")
    d.wait(lambda: len(location_reports(d)) > reps, 120, "a location report after the wake")
    times = report_order(d, "after the wake", since=t_wake)
    return ("ignition on, power mode on, logged in again, %d reports in all, each once, those "
            "since the wake in order" % len(times))


EOL_DEV = "/dev/mmcblk2boot1"
EOL_FORCE_RO = "/sys/class/block/mmcblk2boot1/force_ro"


def stage_eol(d):
    """The production line's end-of-line tester on can1 against the whole
    box: every item passes (the sleep test and the power cut refused with the
    ignition on, the modem kept), the serial number is on the boot partition
    with its protection back; then the line's power cycle (kxb started
    afresh), since the components keep their test flags until then."""
    secret = get_key(CONF + "config.xml", "vyk.eol.secret")
    d.check(secret, "the end-of-line secret vyk.eol.secret in the sample configuration")
    # the line's WLAN instrument: the packets its receive test counts
    # (the labtool_rx stand-in hands them to the box as "/tmp/rxpacket")
    with open("/run/testbox.d/rxpacket", "w") as f:
        f.write("1000,\n")
    m = d.mark()
    sleeps0 = len(d.mcu2.got(1, lambda b: len(b) >= 2 and b[:2] == b"\x01\x01"))
    left = max(10.0, min(240.0, d.deadline - time.monotonic() - 60))
    try:
        r = subprocess.run(["/usr/bin/python3", HERE + "/eol_tester.py", "--secret", secret,
                            "--run"], capture_output=True, text=True, timeout=left)
    except subprocess.TimeoutExpired:
        raise Missing("the end-of-line tester's run within %.0f s" % left)
    lines = r.stdout.splitlines()
    for line in lines:
        d.log.write("eol", line)
    fails = [l for l in lines if not l.startswith("pass ")]
    d.check(lines and not fails and r.returncode == 0,
            "every end-of-line item passing: %s" % ("; ".join(fails[:5]) or r.stderr.strip()))
    for text in ("CHECKSUM IS CORRECT. ENTER EOL MODE", "IGN ON, cannot enter deepsleep",
                 "TBOX  enters TEST IDLE mode"):
        d.wait(lambda: d.logged(text, m), 30, "\"%s\" in kxb's log" % text)
    # the sleep test's timer refuses with the ignition on, unless the tester
    # left the test mode first, which cancels it: either way no sleep
    idle = time.monotonic()
    d.wait(lambda: d.logged("IGN ON, cannot go sleep", m) or time.monotonic() - idle > 5, 30,
           "the sleep test refused with the ignition on or cancelled by the test's end")
    d.check(not d.mcu2.got(1, lambda b: len(b) >= 2 and b[:2] == b"\x01\x01")[sleeps0:],
            "no sleep command at MCU2 during the end-of-line test")
    with open(EOL_DEV, "rb") as f:
        f.seek(1 << 20)
        sn = f.read(16)
    with open(EOL_FORCE_RO) as f:
        ro = f.read().strip()
    d.check(ro == "1", "force_ro back at 1 after the serial number (got %r)" % ro)
    # the line's power cycle, the module's supply cut with the box's; the
    # box comes up in normal mode
    d.kxb.stop(signal.SIGINT, KXB_END, group=False)
    st = d.kxb.p.returncode
    d.check(st == 0, "kxb ending at the power cycle with status 0 (got %s)" % st)
    d.modem.p.stdin.write('{"op":"power_off"}\n')
    d.modem.p.stdin.flush()
    # (d.wait ends at once while kxb is down)
    end = time.monotonic() + 120
    while os.path.exists("/dev/ttyUSB2") and time.monotonic() < end:
        time.sleep(0.1)
    d.check(not os.path.exists("/dev/ttyUSB2"), "the module powered off at the power cycle")
    d.link_since, d.link_logins = time.monotonic(), len(d.platform.accepted_creds)
    d.start_kxb(d.kargs)
    d.rebase = True
    d.wait(lambda: d.logged("power mode [1]"), 120, "power mode on after the power cycle")
    d.check(not d.logged("CHECKSUM IS CORRECT"), "the test mode left behind")
    return "%d end-of-line items passed (sleep and power cut refused, ignition on), serial " \
        "number %s on the boot partition, force_ro 1; power cycle: kxb up again, power " \
        "mode on" % (len(lines), sn.hex())


def vehicle(word):
    fd = os.open(VEHICLE_CTL, os.O_WRONLY | os.O_NONBLOCK)
    try:
        os.write(fd, (word + "\n").encode())
    finally:
        os.close(fd)


RECORDS = "/extdata/record/"


def record_files():
    try:
        return {n for n in os.listdir(RECORDS) if n.endswith(".txt")}
    except OSError:
        return set()


def stage_record(d):
    """A stop: the vehicle brakes and stands; the box keeps the stop's
    accident-doubt record, and the platform's query (0x8700) is answered
    with it (0x0700), newest first."""
    p, T = d.platform, d.tsp
    before = record_files()
    vehicle("stop")
    try:
        d.wait(lambda: record_files() - before, 90,
               "the stop's accident-doubt record in %s" % RECORDS)
    finally:
        vehicle("go")
    # the round's own stops keep records too: the newest is the one answered
    name = max(record_files())
    with open(RECORDS + name, "rb") as f:
        rec = f.read()
    d.check(len(rec) == 241 and rec[:3] == b"\x55\x7a\x10",
            "a 241-byte record 55 7A 10 in %s (got %d bytes)" % (name, len(rec)))
    speeds = rec[30:230:2]   # 100 samples 200 ms apart, newest first
    d.check(max(speeds) > 0, "the speeds before the stop in the record (got %s)" % (
        speeds.hex()))
    n0 = len(p.of(T.ID_RECORD_UP))
    seq = p.request(T.ID_RECORD_QUERY, T.record_query_body((0, 1, 1, 0, 0, 0),
                                                           (99, 12, 31, 23, 59, 59), 1))
    got = d.wait(lambda: p.of(T.ID_RECORD_UP)[n0:], 60, "the box's answer 0x0700")
    try:
        s, recs = T.decode_record_upload(got[0].msg.body)
    except AssertionError as e:
        raise Missing("a 0x0700 the platform can decode: %s" % e)
    d.check(s == seq, "the answer to the query's serial %d (got %d)" % (seq, s))
    d.check(recs == [rec], "the stop's record as the newest in the answer (got %s)" % (
        [x[:12].hex() for x in recs or []]))
    return "stopped: record %s (speeds before the stop up to %d km/h), the platform's query " \
        "0x8700 answered 0x0700 with it" % (name[:-4], max(speeds))


def try_report(d, *data):
    try:
        d.mcu2.report(*data)
        return True
    except Exception:  # the interface not up yet
        return False


def failed_commands(d):
    return len(d.logged("SYSTEM_CALL_TIMEOUT fatal error occured: "))


STAGES = [
    ("wake", stage_wake, 240),
    ("eol", stage_eol, 300),
    ("dial", stage_dial, 480),
    ("link", stage_link, 300),
    ("settings", stage_settings, 120),
    ("reports", stage_reports, 240),
    ("faults", stage_faults, 210),
    ("command", stage_command, 120),
    ("record", stage_record, 180),
    ("uds", stage_uds, 300),
    ("dtc", stage_dtc, 120),
    ("ota", stage_ota, 120),
    ("diag", stage_diag, 240),
    ("phone", stage_phone, 300),
    ("head unit", stage_head_unit, 300),
    ("antenna", stage_antenna, 300),
    ("link loss", stage_link_loss, 900),
    ("lte0 down", stage_lte0_down, 900),
    ("events", stage_events, 300),
    ("sleep", stage_sleep, 600),
    ("wake again", stage_wake_again, 600),
    ("mcu2 flash", stage_mcu2_flash, 480),
]


def bare(d):
    """kxb and the peers without a scenario, driven by hand through the
    control files."""
    def keys(line):
        f = line.split()
        if f[0] == "sw" and len(f) == 3:
            d.keys.switch(int(f[1]), int(f[2]))

    def mcu2(line):
        f = line.split()
        if f[0] == "report":
            d.mcu2.report(*[int(x, 16) for x in f[1:]])
        elif f[0] == "voltage" and len(f) == 4:
            d.voltage = (int(f[1]), int(f[2]), int(f[3]))

    def platform(line):
        if line == "door":
            seq = d.platform.request(0x8FB4, d.tsp.car_ctrl_body(0xB002, 1))
            d.log.stage("drive: platform sent the door lock (0x8fb4) seq %d" % seq)
        elif line in ("drop", "restore"):
            sh(CARRIER, line)

    def modem(line):
        d.modem.p.stdin.write(line + "\n")
        d.modem.p.stdin.flush()
    files = [("/tmp/gpio_keys.cmd", keys, "switches: \"sw CODE VAL\" (code 0: ignition)"),
             (WORK + "/mcu2.cmd", mcu2, "MCU2: \"report HEX...\" on id 3 (\"report 4 1\": "
              "network sleep, \"report 4 2\": awake), \"voltage MV RF10MV ANT\""),
             (WORK + "/platform.cmd", platform, "platform: \"door\" (a door lock), \"drop\", "
              "\"restore\" (the carrier)"),
             (WORK + "/modem.cmd", modem, "modem: its JSON requests (tests/peers/modem.py)")]
    d.log.stage("drive: control %s  vehicle: \"stop\" (brakes and stands), \"go\"" % (
        VEHICLE_CTL))
    for path, fn, text in files:
        control(path, fn)
        d.log.stage("drive: control %s  %s" % (path, text))
    d.log.stage("drive: control %s  GNSS receiver (tests/peers/gnss_peer.py)" % (
        WORK + "/gnss.ctl"))
    d.log.stage("drive: control %s  motion sensors (tests/peers/motion_peer.py)" % (
        WORK + "/motion.ctl"))
    d.log.stage("drive: control %s up|drop|restore|status  the carrier" % CARRIER)
    try:
        d.wait(lambda: d.logged("Start Quelvo KXB version"), 120, "kxb's start line")
        n, quiet = -1, 0
        while quiet < 1 and n < 30 * 10:
            m = d.mark()
            quiet = quiet + 1 if m == n else 0
            n = m
            time.sleep(1)
    except Missing:
        pass
    if sys.stdout.isatty():
        how = "Ctrl-C stops it (Ctrl-A x cuts the guest off if it does not end)"
    else:
        pid = os.environ.get("KXB_RUN_PID")
        how = "SIGINT or SIGTERM to scripts/run%s stops it" % (
            " (process %s here)" % pid if pid else "")
    d.log.stage("run: kxb is up in the test box and waiting; " + how)
    d.kxb.p.wait()


def pool_charge(d):
    """The pool's charge against its budget, read from the running kxb (the
    program reports it nowhere else): its two counters, found by their
    symbols, read from its memory. A debugger would stop kxb while it reads
    (for minutes on a loaded machine), which its watchdog takes for dead
    loops; this does not stop it."""
    pid = d.pid()
    if not pid or d.kxb.p.poll() is not None:
        return "not read (kxb not running)"
    try:
        syms = subprocess.run(["nm", "-C", d.a.kxb], capture_output=True, text=True,
                              timeout=600).stdout
        at = {}
        for line in syms.splitlines():
            f = line.split(None, 2)
            if len(f) == 3 and f[2] in ("(anonymous namespace)::mem_total",
                                        "(anonymous namespace)::mem_max"):
                at[f[2].rsplit(":", 1)[1]] = int(f[0], 16)
        if len(at) != 2:
            return "not read (no counters among kxb's symbols)"
        exe = os.path.realpath("/proc/%d/exe" % pid)
        with open("/proc/%d/maps" % pid) as f:
            base = next(int(l.split("-", 1)[0], 16) for l in f
                        if l.split()[2:3] == ["00000000"] and l.rstrip().endswith(exe))
        with open("/proc/%d/mem" % pid, "rb") as f:
            vals = []
            for name in ("mem_total", "mem_max"):
                f.seek(base + at[name])
                vals.append(struct.unpack("<Q", f.read(8))[0] & 0xFFFFFFFF)
    except (OSError, StopIteration, ValueError, struct.error, subprocess.TimeoutExpired) as e:
        return "not read (%s)" % e
    return "%d kB of %d kB" % (vals[0] >> 10, vals[1] >> 10)


def figures(d, cpu0, t_cpu0, pd0):
    # the first run's, up to its end after MCU2's update when kxb was started again
    cpu1, pd1, t1 = d.before_restart or (d.cpu_seconds(), d.private_dirty(), time.monotonic())
    minutes = (t1 - t_cpu0) / 60.0
    out = []
    if cpu0 is not None and cpu1 is not None and minutes > 0:
        out.append("CPU %.2f s per minute of driving (%.1f s in %.1f min)" % (
            (cpu1 - cpu0) / minutes, cpu1 - cpu0, minutes))
    out.append("Private_Dirty %s kB at the start, %s kB at the end" % (pd0, pd1))
    out.append("pool charge %s" % pool_charge(d))
    lines = d.all_kxb_lines()
    fails = [i for i, l in enumerate(lines) if "SYSTEM_CALL_TIMEOUT fatal error occured: " in l]
    # each named by the last command started before it
    named = []
    for i in fails:
        cmd = next((l.split("exe system ", 1)[1] for l in reversed(lines[max(0, i - 200):i])
                    if "exe system " in l), "?")
        named.append(cmd.strip()[:120])
    out.append("failed commands counted: %d%s" % (len(fails), (" (" + "; ".join(named) + ")")
                                                  if named else ""))
    errors = [l for l in d.all_kxb_lines() if 'AT rtn "ERROR"' in l]
    out.append("AT commands the module answered ERROR: %d" % len(errors))
    nat = [l for l in sh("/usr/sbin/iptables", "--table", "nat", "-S", "POSTROUTING").stdout
           .splitlines() if "MASQUERADE" in l]
    out.append("NAT rules in the box's table: %d (%s)" % (len(nat), "; ".join(nat) or "none"))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kxb", default=os.path.join(REPO, "build", "src", "kxb", "kxb"))
    ap.add_argument("--log")
    ap.add_argument("--echo", action="store_true")
    ap.add_argument("--wait-minutes", type=int, default=1)
    ap.add_argument("--gap", type=float, default=100.0)
    ap.add_argument("--bare", action="store_true")
    ap.add_argument("--eol", action="store_true",
                    help="the end-of-line stage after the wake (and the power cycle after it)")
    ap.add_argument("args", nargs="*")
    a = ap.parse_args()
    kargs = a.args or ["-r", "-v"]
    d = Drive(a)

    def term(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, term)
    signal.signal(signal.SIGINT, term)
    status = 0
    try:
        try:
            d.setup()
            d.start_kxb(kargs)
        except (RuntimeError, OSError, Missing) as e:
            d.log.stage("drive: the box could not be set up: %s" % e)
            return 2
        d.log.stage("drive: %7.1f s  start: kxb %s (process %d), the platform on %s:%d in "
                    "the carrier" % (d.now(), " ".join(kargs), d.pid(), PLATFORM_HOST,
                                     PLATFORM_PORT))
        if a.bare:
            try:
                bare(d)
            except KeyboardInterrupt:
                pass
            return d.stop()
        pd0 = None
        cpu0, t_cpu0 = None, time.monotonic()
        for name, fn, timeout in STAGES:
            if name == "eol" and not a.eol:
                continue
            try:
                start = time.monotonic()
                d.deadline = start + timeout
                proof = fn(d)
            except Missing as e:
                d.log.stage("drive: %7.1f s  %s: MISSING after %.0f s: %s" % (
                    d.now(), name, time.monotonic() - start, e))
                status = 1
                break
            except (OSError, ValueError, RuntimeError) as e:
                d.log.stage("drive: %7.1f s  %s: MISSING after %.0f s: the stage failed: %r" % (
                    d.now(), name, time.monotonic() - start, e))
                status = 1
                break
            except KeyboardInterrupt:
                d.log.stage("drive: %7.1f s  %s: stopped" % (d.now(), name))
                status = 130
                break
            d.deadline = float("inf")
            d.log.stage("drive: %7.1f s  %s: %s" % (d.now(), name, proof))
            if pd0 is None or d.rebase:
                d.rebase = False
                pd0 = d.private_dirty()
                cpu0, t_cpu0 = d.cpu_seconds(), time.monotonic()
        for line in figures(d, cpu0, t_cpu0, pd0):
            d.log.stage("drive: figures: " + line)
    finally:
        kst = d.stop()
        d.log.stage("drive: %7.1f s  end: kxb status %s, drive status %d" % (d.now(), kst, status))
    return status


if __name__ == "__main__":
    sys.exit(main())
