"""Helpers of the tests of kxb's entry and start-up: the box's configuration
reset to the sample, starting kxb (or kxb_test) and waiting for what it does."""
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

if not os.path.exists("/run/testbox"):
    sys.exit("not in the test box: refusing to run")

SRC = os.environ.get("KXB_SOURCE_DIR", "/work/main")
BIN = os.environ.get("KXB_BINARY_DIR", SRC + "/build")
KXB = BIN + "/src/kxb/kxb"
KXB_TEST = BIN + "/tests/box/kxb_test"
CONF = "/etc/conf/kxb/"
LOG = "/run/testbox.d/log"
JOURNAL = "/run/testbox.d/journal"
TEST_DIR = "/tmp/kxb_test"
ZUP = "/usr/share/ZUP_Version"
DELTA = "/usr/share/Delta_Version"
SYS_VERSION = CONF + "sys_version.xml"
# A loaded machine runs the guest many times slower than an idle one: a wait
# is generous, since only a fault ever waits it out.
TIMEOUT = 60.0
# kxb's own start and end (at SIGINT, after an ECU reset, a crash) on such a guest
KXB_TIMEOUT = 180.0
# The loop watchdog: a dead verdict after 3 s without a stamp, a reboot at
# the 30th verdict in a row (some 33 s).
WATCHDOG_LIMIT = 30.0
HELD = re.compile(r"Loop (\S+) is dead for ([0-9.]+) seconds!|"
                  r"Execution time of event handlers of the loop '([^']*)' cost about (\d+)s")


def wait_for(pred, timeout=TIMEOUT, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() > deadline:
            return v
        time.sleep(step)


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def write(path, data, mode="w"):
    remove(path)
    with open(path, mode) as f:
        f.write(data)


def reset_conf(task=None, sys_keys=None):
    """The sample configuration afresh in /etc/conf/kxb/, with the system
    file's digests recomputed at the next start; task replaces the task
    configuration, sys_keys (dotted key -> value) go into the system file."""
    for name in os.listdir(CONF):
        remove(CONF + name)
    for name in os.listdir(SRC + "/conf"):
        src = SRC + "/conf/" + name
        if os.path.isdir(src):
            shutil.copytree(src, CONF + name)
        else:
            shutil.copy(src, CONF + name)
    if task is not None:
        write(CONF + "task_config.xml", task)
    if sys_keys:
        for f in ("sys_config.xml", "sys_config_bak.xml", "sys_config_orig.xml"):
            tree = ET.parse(CONF + f)
            for k, v in sys_keys.items():
                set_key(tree.getroot(), k, v)
            tree.write(CONF + f)
    remove(TEST_DIR)


def set_key(root, key, value):
    parts = key.split(".")
    node = root
    for a in parts[:-1]:
        nxt = [e for e in node if e.tag.lower() == "array" and e.get("name") == a]
        node = nxt[0] if nxt else ET.SubElement(node, "array", name=a)
    k = [e for e in node if e.tag.lower() == "key" and e.get("name") == parts[-1]]
    k = k[0] if k else ET.SubElement(node, "key", name=parts[-1])
    k.text = value


def get_key(path, key):
    """A dotted key of a configuration file, or None."""
    node = ET.parse(path).getroot()
    parts = key.split(".")
    for a in parts[:-1]:
        nxt = [e for e in node if e.tag.lower() == "array" and e.get("name") == a]
        if not nxt:
            return None
        node = nxt[0]
    k = [e for e in node if e.tag.lower() == "key" and e.get("name") == parts[-1]]
    return (k[0].text or "") if k else None


def sys_key(key):
    return get_key(CONF + "sys_config.xml", key)


def thread_names(pid):
    try:
        out = {}
        for t in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                out[int(t)] = f.read().strip()
        return out
    except OSError:
        return {}


def thread_state(pid, tid):
    """The kernel's state letter and wait channel of a thread."""
    try:
        with open("/proc/%d/task/%d/stat" % (pid, tid)) as f:
            st = f.read().rsplit(")", 1)[1].split()[0]
        with open("/proc/%d/task/%d/wchan" % (pid, tid)) as f:
            wchan = f.read().strip()
        return st, wchan
    except OSError:
        return None, None


def log_lines(pid):
    """The log service's lines written by process pid."""
    tag = "[KXB] [%d] " % pid
    try:
        with open(LOG, errors="replace") as f:
            return [l.rstrip("\n") for l in f if tag in l]
    except OSError:
        return []


def journal():
    try:
        with open(JOURNAL) as f:
            return f.read().splitlines()
    except OSError:
        return []


class Kxb:
    """One run of kxb, its standard output and error collected in files."""

    def __init__(self, args=(), prog=None, cwd="/"):
        self.prog = prog or KXB
        os.makedirs("/tmp/kxb_runs", exist_ok=True)
        n = len(os.listdir("/tmp/kxb_runs"))
        self.out_path = "/tmp/kxb_runs/%d.out" % n
        self.err_path = "/tmp/kxb_runs/%d.err" % n
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        self.p = subprocess.Popen([self.prog] + list(args), cwd=cwd, stdout=self.out,
                                  stderr=self.err, stdin=subprocess.DEVNULL)
        self.pid = self.p.pid

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def stdout(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def lines(self):
        return self.stderr().splitlines()

    def wait_line(self, needle, timeout=TIMEOUT):
        return wait_for(lambda: any(needle in l for l in self.lines()) or
                        self.p.poll() is not None and any(needle in l for l in self.lines()),
                        timeout)

    def wait_running(self, loops=("main", "can"), timeout=KXB_TIMEOUT):
        """Until a thread of each loop's name exists."""
        return wait_for(lambda: self.p.poll() is None and
                        all(n in thread_names(self.pid).values() for n in loops), timeout)

    def signal(self, sig):
        self.p.send_signal(sig)

    def wait(self, timeout=KXB_TIMEOUT):
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, timeout=KXB_TIMEOUT):
        """SIGINT, and the exit status (None when it did not end in time)."""
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
        st = self.wait(timeout)
        if st is None:
            self.p.kill()
            self.p.wait()
        self.out.close()
        self.err.close()
        return st

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        self.out.close()
        self.err.close()


def longest_gap(lines, loop=None, iterations=False):
    """The longest time a loop (any, or the one named) went without a stamp,
    as the watchdog reports it in these log lines, and with iterations also
    the longest iteration the loop warns of (a block that feeds the watchdog
    is one) (0: never)."""
    gaps = [0.0]
    for line in lines:
        m = HELD.search(line)
        if m and (m.group(1) or iterations) and (loop is None or loop in (m.group(1),
                                                                          m.group(3))):
            gaps.append(float(m.group(2) or m.group(4)))
    return max(gaps)


def assert_loops_served(test, lines, loop=None, within=WATCHDOG_LIMIT / 3, iterations=False):
    """No loop was held by the work a peer gave it. A starved guest can delay
    a loop's stamp past the watchdog's 3 s now and then, so a dead line alone
    proves nothing; a held loop goes on for as long as its work lasts. So:
    the longest gap (longest_gap) leaves the reboot limit a margin (two
    thirds of it unless told: within is the longest gap let pass), and
    nothing was rebooted."""
    gap = longest_gap(lines, loop, iterations)
    test.assertGreaterEqual(WATCHDOG_LIMIT - gap, WATCHDOG_LIMIT - within,
                            "loop %s held for %.1f s" % (loop or "of kxb", gap))
    test.assertEqual([l for l in journal() if l.split()[:1] == ["reboot"]], [])


def messages(lines):
    """The message part of log lines: what follows the source position."""
    out = []
    for l in lines:
        i = l.find("]: ")
        out.append(l[i + 3:] if i >= 0 else l)
    return out
