"""Helpers of the power tests: kxb_test with the stand-in proc "pwrstub" in
loop "main" ("stub", answering inside the posting handler) and in loop "can"
("qstub", answering queued), the "gpio-keys" peer, and waiting for what the
stand-ins record."""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from entry_support import (CONF, KXB_TEST, TEST_DIR, Kxb, journal, messages,  # noqa: E402,F401
                           reset_conf, sys_key, wait_for)
from gpio_keys import GpioKeys  # noqa: E402

# the real power-mode and switch modules only, without the start-up stand-in
os.environ["KXB_TEST_NO_EVPOWER"] = "1"

TASK = """<task>
  <module type="pwrstub" name="stub" loop="main" required="1"/>
  <module type="pwrstub" name="qstub" loop="can" required="1"/>
</task>
"""

DEV_RADIO, DEV_WLAN, DEV_LOCATION, DEV_MCU2, DEV_CAN = range(5)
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
        os.makedirs(TEST_DIR, exist_ok=True)
        for stub, lines in (init or {}).items():
            with open("%s/%s.init" % (TEST_DIR, stub), "w") as f:
                f.write("".join(l + "\n" for l in lines))
        self.keys = None
        if keys is not None:
            self.keys = GpioKeys(keys, codes) if codes is not None else GpioKeys(keys)
        if before_start:
            before_start()
        self.start_time = time.monotonic()
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        ok = wait_for(lambda: "prepare" in self.log("stub") and "prepare" in self.log("qstub"))
        if not ok:
            self.close()
            raise AssertionError("the stand-ins did not start:\n" + self.k.stderr()[-3000:])

    def close(self):
        self.k.kill()
        if self.keys:
            self.keys.remove()

    # ---- the stand-ins
    def log(self, stub="stub"):
        try:
            with open("%s/%s.log" % (TEST_DIR, stub)) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def recv(self, stub="stub", prefix=""):
        return [l[5:] for l in self.log(stub) if l.startswith("recv " + prefix)]

    def cmd(self, line, stub="stub", timeout=20.0):
        """Sends one command and waits until the stand-in has run it."""
        verb = line.split()[0]
        n = self.log(stub).count("done " + verb)
        fd = os.open("%s/%s.cmd" % (TEST_DIR, stub), os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)
        if not wait_for(lambda: self.log(stub).count("done " + verb) > n, timeout):
            raise AssertionError("stand-in %s did not run %r" % (stub, line))

    def settle(self):
        """Returns once loop "main" has handled everything queued to it before:
        a marker (EVENT_APP_TIME_SYNC {0, 0}, which changes nothing) from loop
        "can" reaches "stub" behind it."""
        n = self.recv().count("TIME_SYNC 0 0")
        self.cmd("timesync 0 0", "qstub")
        if not self.wait_recv("TIME_SYNC 0 0", times=n + 1):
            raise AssertionError("loop main did not get the marker")

    def wait_recv(self, line, stub="stub", times=1, timeout=20.0):
        return wait_for(lambda: self.recv(stub).count(line) >= times, timeout)

    # ---- kxb's own output
    def msgs(self):
        return messages(self.k.lines())

    def count(self, text):
        return sum(1 for m in self.msgs() if text in m)

    def wait_msg(self, text, times=1, timeout=20.0):
        return wait_for(lambda: self.count(text) >= times, timeout)
