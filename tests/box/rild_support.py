"""Helpers of the box tests of the modem daemon: kxb_test with the "rild"
proc in a loop of its own and the event probe in loop main, the simulated
module of tests/peers/modem.py powered through the box's GPIO files, and
the data interfaces lte0 and lte1 as dummy interfaces."""
import json
import os
import subprocess
import sys

# Power mode stays off: the tests command the radio themselves.
os.environ["KXB_TEST_NO_EVPOWER"] = "1"

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe_support  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import gpio_lines  # noqa: E402
from entry_support import (KXB_TEST, SRC, TEST_DIR, Kxb, journal, reset_conf,  # noqa: E402,F401
                           wait_for)

PEER = SRC + "/tests/peers/modem.py"
KEY, EN, RST = 110, 111, 112

EV_POWERMODE = "EVENT_APP_POWERMODE"
EV_DEV_CTRL = "EVENT_APP_DEV_CTRL"
EV_DEV_ST = "EVENT_APP_DEV_ST"
EV_SHUTDOWN = "EVENT_APP_SHUTDOWN"
EV_RESET_CFUN = "EVENT_APP_RESET_CFUN"
EV_CONFIRM_4G = "EVENT_APP_CONFIRM_4G_SHUTDOWN"
EV_MODEM_ST = "EVENT_PROC_MODEM_ST"
EV_COMM_CTL = "EVENT_PROC_CAN_COMM_CTL"
EV_REDIAL = "EVENT_REDIAL_CMD_PROC"
# what the probe records from the start
RECORDED = (EV_POWERMODE, EV_DEV_CTRL, EV_DEV_ST, EV_MODEM_ST, EV_CONFIRM_4G)

TASK = """<task>
  <module type="probe" name="probe" loop="main" required="1" active="1"/>
  <module type="rild" name="rild" loop="rild" required="1" active="1">
    <power_on_gpio>%d</power_on_gpio>
    <power_en_gpio>%d</power_en_gpio>
    <power_reset_gpio>%d</power_reset_gpio>
    <ctrlport>ctrlport</ctrlport>
  </module>
</task>
""" % (KEY, EN, RST)

NDIS_UP = {1: ['^NDISSTATQRY: 1,,,"IPV4"', "OK"], 2: ['^NDISSTATQRY: 1,,,"IPV4"', "OK"]}


def gpio_value(n):
    return "/sys/class/gpio/gpio%d/value" % n


def sh(cmd):
    return subprocess.run(cmd, shell=True, capture_output=True, text=True)


def make_if(name, addr):
    """A dummy interface with an address, up (a data interface or a ping
    target)."""
    sh("ip link del %s 2>/dev/null" % name)
    r = sh("ip link add %s type dummy && ip addr add %s dev %s && ip link set %s up" %
           (name, addr, name, name))
    if r.returncode != 0:
        raise RuntimeError("cannot make %s: %s" % (name, r.stderr))


class Modem:
    """The simulated module, powered off until kxb presses its key."""

    def __init__(self, boot=1):
        for n in (KEY, EN, RST):
            gpio_lines.reset(n)
        self.p = subprocess.Popen(
            ["/usr/bin/python3", PEER, "--power", gpio_value(KEY), "--reset", gpio_value(EN),
             "--boot", str(boot)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.p.stdout.readline()
        if not first.startswith("ok path="):
            raise RuntimeError("the modem peer did not start")
        self.script = {}

    def request(self, obj):
        self.p.stdin.write(json.dumps(obj) + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def power(self):
        return self.request({"op": "power"})

    def reply(self, cmd, lines):
        """Answers cmd with lines (None: silence) now and after every boot."""
        self.script[cmd] = lines
        return self.request({"op": "reply", "cmd": cmd, "lines": lines})

    def rescript(self):
        for cmd, lines in self.script.items():
            self.request({"op": "reply", "cmd": cmd, "lines": lines})

    def cmds(self):
        a = self.request({"op": "cmds"})
        if not a.startswith("cmds"):
            return []
        return [bytes.fromhex(h).decode("latin-1") if h != "-" else "" for h in a.split()[1:]]

    def on(self):
        return self.power().startswith("ok on=1")

    def stop(self):
        try:
            self.request({"op": "quit"})
        except (BrokenPipeError, OSError):
            pass
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def online_modem(cids=(1,)):
    """lte0 (and lte1) up with an address, and a module whose connections
    cids come up when dialled."""
    for cid in cids:
        make_if("lte%d" % (cid - 1), "10.6%d.0.2/24" % (3 + cid))
    m = Modem()
    for cid in cids:
        m.reply("AT^NDISSTATQRY=%d" % cid, NDIS_UP[cid])
    return m


def start(sys_keys, task=TASK):
    reset_conf(task=task, sys_keys=sys_keys)
    probe = probe_support.Probe("probe", record=RECORDED)
    probe.write_init()
    k = Kxb(("-r", "-v"), prog=KXB_TEST)
    if not probe.ready():
        raise RuntimeError("kxb_test did not start: " + k.stderr()[-3000:])
    return k, probe


def post(probe, ev, **fields):
    if probe.post(ev, fields) != 0:
        raise RuntimeError("the probe could not post %s %r" % (ev, fields))


def recv(probe, ev):
    """The probe's records of one identifier, each as its fields in order."""
    return [tuple(r.fields.values()) for r in probe.records(ev)]


def state_line(a, b):
    return "rild state change from [%s] to [%s]" % (a, b)
