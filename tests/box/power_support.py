"""Helpers of the power tests: kxb_test with the generic probe standing in
for the owners of the devices (its answers: echo(), CONFIRM_4G) in loop
"main" ("stub", answering inside the posting handler) and in loop "can"
("qstub", answering queued), the "gpio-keys" peer, and waiting for what the
stand-ins record."""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import (CONF, KXB_TEST, TEST_DIR, TIMEOUT, Kxb, journal,  # noqa: E402,F401
                           messages, reset_conf, sys_key, wait_for)
from gpio_keys import GpioKeys  # noqa: E402
from probe_support import From, Probe, answer_line  # noqa: E402

# the real power-mode and switch modules only, without the start-up stand-in
os.environ["KXB_TEST_NO_EVPOWER"] = "1"

TASK = """<task>
  <module type="probe" name="stub" loop="main" required="1"/>
  <module type="probe" name="qstub" loop="can" required="1"/>
</task>
"""

# what both stand-ins record from the start
RECORDED = ("EVENT_APP_STARTUP", "EVENT_APP_RESUME", "EVENT_APP_POWERMODE", "EVENT_APP_SW",
            "EVENT_APP_DEV_GET", "EVENT_APP_DEV_PUT", "EVENT_APP_DEV_CTRL", "EVENT_APP_DEV_ST",
            "EVENT_APP_POWER", "EVENT_APP_POWER_UDS", "EVENT_APP_SHUTDOWN", "EVENT_APP_RESET_CFUN",
            "EVENT_APP_ENABLE_MCU2_SEND", "EVENT_APP_CONFIRM_4G_SHUTDOWN", "EVENT_APP_TIME_SYNC",
            "EVENT_APP_VOLTAGE", "EVENT_APP_NETWORK_MANAGEMENT",
            "EVENT_APP_NETWORK_NOT_IG_AWAKE_LARK", "EVENT_APP_MCU2_WAKE",
            "EVENT_APP_VYK_REMOTE_CTRL", "EVENT_PROC_EOL")

# A record as the tests write it: the identifier without its class prefix and
# the fields they compare ("POWER 24.0 2").
VIEW = {
    "EVENT_APP_POWERMODE": ("on",), "EVENT_APP_SW": ("code", "val"),
    "EVENT_APP_DEV_GET": ("type", "name"), "EVENT_APP_DEV_PUT": ("type", "name"),
    "EVENT_APP_DEV_CTRL": ("type", "on"), "EVENT_APP_DEV_ST": ("type", "on"),
    "EVENT_APP_POWER": ("value", "range"), "EVENT_APP_POWER_UDS": ("value", "range"),
    "EVENT_APP_SHUTDOWN": ("dev",), "EVENT_APP_VOLTAGE": ("power_voltage",),
    "EVENT_APP_TIME_SYNC": ("raw_time", "diff"), "EVENT_APP_NETWORK_MANAGEMENT": ("state",),
    "EVENT_APP_NETWORK_NOT_IG_AWAKE_LARK": ("state",), "EVENT_APP_VYK_REMOTE_CTRL": ("id",),
    "EVENT_PROC_EOL": ("item",),
}

# The posts of the tests' steps "VERB ARG...": the identifier and the fields
# the arguments fill, in order.
POSTS = {
    "voltage": ("EVENT_APP_VOLTAGE", ("power_voltage",)),
    "nm": ("EVENT_APP_NETWORK_MANAGEMENT", ("state",)),
    "lark": ("EVENT_APP_NETWORK_NOT_IG_AWAKE_LARK", ("state",)),
    "mcu2wake": ("EVENT_APP_MCU2_WAKE", ()),
    "confirm4g": ("EVENT_APP_CONFIRM_4G_SHUTDOWN", ()),
    "devst": ("EVENT_APP_DEV_ST", ("type", "on")),
    "timesync": ("EVENT_APP_TIME_SYNC", ("raw_time", "diff")),
    "remotectrl": ("EVENT_APP_VYK_REMOTE_CTRL", ("id",)),
    "eol": ("EVENT_PROC_EOL", ("item",)),
    "get": ("EVENT_APP_DEV_GET", ("type", "name")),
    "put": ("EVENT_APP_DEV_PUT", ("type", "name")),
}


def view(r):
    words = [r.name.split("_", 2)[2]]
    for f in VIEW.get(r.name, ()):
        v = r[f]
        words.append("%.1f" % v if isinstance(v, float) else
                     v.decode() if isinstance(v, bytes) else str(v))
    return " ".join(words)


def arg(word):
    try:
        return int(word, 0)
    except ValueError:
        try:
            return float(word)
        except ValueError:
            return word


DEV_RADIO, DEV_WLAN, DEV_LOCATION, DEV_MCU2, DEV_CAN = range(5)
SHUTDOWN_4G = 0


def echo(dev):
    """The stand-in's answer for the owner of dev: EVENT_APP_DEV_CTRL {dev, on}
    answered by EVENT_APP_DEV_ST {dev, on}, an event_add from its loop."""
    return answer_line("EVENT_APP_DEV_CTRL", {"type": dev}, "post", "EVENT_APP_DEV_ST",
                       type=dev, on=From("on"))


# the modem's owner confirming its shutdown
CONFIRM_4G = answer_line("EVENT_APP_SHUTDOWN", {"dev": SHUTDOWN_4G}, "post",
                         "EVENT_APP_CONFIRM_4G_SHUTDOWN")
GPIO124 = "/sys/class/gpio/gpio124/"
POWER_STATE = "/sys/power/state"


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


class Box:
    """One run of kxb_test -r -v. keys: the gpio-keys switch states to create
    the device with (None: no device). sys_keys go into the system file;
    init: stand-in name -> commands it runs before any event."""

    def __init__(self, sys_keys=None, keys=None, codes=None, before_start=None, init=None):
        reset_conf(task=TASK, sys_keys=sys_keys)
        # commands each stand-in runs before any event reaches it
        self.stubs = {n: Probe(n, RECORDED, (init or {}).get(n, ())) for n in ("stub", "qstub")}
        for p in self.stubs.values():
            p.write_init()
        self.keys = None
        if keys is not None:
            self.keys = GpioKeys(keys, codes) if codes is not None else GpioKeys(keys)
        if before_start:
            before_start()
        self.start_time = time.monotonic()
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        ok = all(p.ready() for p in self.stubs.values())
        if not ok:
            self.close()
            raise AssertionError("the stand-ins did not start:\n" + self.k.stderr()[-3000:])

    def close(self):
        self.k.kill()
        if self.keys:
            self.keys.remove()

    # ---- the stand-ins
    def recv(self, stub="stub", prefix=""):
        """What the stand-in recorded, each as view() writes it."""
        return [v for v in map(view, self.stubs[stub].records()) if v.startswith(prefix)]

    def cmd(self, line, stub="stub", timeout=TIMEOUT):
        """Runs one step: a post of POSTS, or else a command of the stand-in."""
        verb, *args = line.split()
        if verb in POSTS:
            name, fields = POSTS[verb]
            self.stubs[stub].post(name, dict(zip(fields, map(arg, args))))
        else:
            self.stubs[stub].command(line, timeout)

    def settle(self):
        """Returns once loop "main" has handled everything queued to it before:
        a marker (EVENT_APP_TIME_SYNC {0, 0}, which changes nothing) from loop
        "can" reaches "stub" behind it."""
        n = self.recv().count("TIME_SYNC 0 0")
        self.cmd("timesync 0 0", "qstub")
        if not self.wait_recv("TIME_SYNC 0 0", times=n + 1):
            raise AssertionError("loop main did not get the marker")

    def wait_recv(self, line, stub="stub", times=1, timeout=TIMEOUT):
        return wait_for(lambda: self.recv(stub).count(line) >= times, timeout)

    # ---- kxb's own output
    def msgs(self):
        return messages(self.k.lines())

    def count(self, text):
        return sum(1 for m in self.msgs() if text in m)

    def wait_msg(self, text, times=1, timeout=TIMEOUT):
        return wait_for(lambda: self.count(text) >= times, timeout)
