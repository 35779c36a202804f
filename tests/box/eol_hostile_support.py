"""Helpers of the hostile tests of the end-of-line test mode: kxb_test with
the end-of-line proc, the probe (and, for the DCM's ECU reset, the UDS
server) started and stopped again and again, the production tester of
tests/peers/eol_tester.py on can1 opened afresh after each start (a start
brings the CAN channels up again, which ends a socket opened before), and
the keys: the right one for a fresh challenge, a wrong one, and whether the
box answered a request at all (read in order against a version request
sent after it, so that an answer late on a loaded machine is never taken
for the next one's). After the tries are spent the right key must be
refused for the wait's length: on a loaded machine that long may pass
before the key comes, so a take is a failure only when it comes sooner
(lower bounds only, from the box's own monotonic clock)."""
import os
import signal
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import KXB_TEST, SRC, TEST_DIR, Kxb, log_lines, remove, reset_conf, wait_for  # noqa: E402,F401
from probe_support import Probe  # noqa: E402
sys.path.insert(0, SRC + "/tests/peers")
import eol_tester  # noqa: E402
import dcm  # noqa: E402

os.environ["KXB_TEST_NO_EVPOWER"] = "1"

SECRET = bytes.fromhex("6b78622d656f6c2d746573742d6b6579")   # the sample's test value
COUNT = "/data/eol_key_fails"
CAN_STATUS_NORMAL = 1
ANSWER_TIMEOUT = 30.0     # an answer the box owes: late on a loaded machine, never lost
KEY_WAIT = 10.0           # s: the shortest wait, after the third wrong key in a row

TASK = """<task>
  <module type="probe" name="probe" loop="main" required="1" active="1"/>
  <module type="vyk-eol" name="proc-vyk-eol" loop="eol" required="1" active="1"/>
</task>
"""
# with the UDS server, whose ECU reset (11 01 from the DCM) ends the program
TASK_UDS = TASK.replace("</task>", """  <module type="uds-if" name="proc-uds-if" loop="uds" required="1">
    <funcid>uds_if</funcid>
  </module>
</task>""")


def ff(*b):
    return bytes(b) + b"\xff" * (8 - len(b))


REFUSED = ff(0x10, 0, 0x13, 0)
TAKEN = ff(0x10, 0, 0x13, 1)
VERSION = ff(0x42, 1)
CHALLENGE = ff(0x10, 0, 0x15)


class EolBox:
    """kxb_test with the end-of-line proc, started and ended by the test."""

    def __init__(self, task=TASK):
        self.task = task
        self.k = None
        self.tester = None
        self.probe = None
        self.started_at = None
        # no wait the box honours now began before this: the latest start,
        # or the latest wrong key sent after it (the one that began the wait
        # when the row's keys spent the tries)
        self.wait_from = None
        reset_conf(task=task)
        with open("/sys/class/net/can1/ifindex") as f:
            self.ifindex = int(f.read())

    # ---- the program
    def start(self, timeout=90.0):
        """kxb_test started and its test socket open; False when the start
        did not get there (hung) within timeout."""
        self.close_tester()
        for f in ("probe.cmd", "probe.log"):
            remove(os.path.join(TEST_DIR, f))
        self.started_at = self.wait_from = time.monotonic()
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.probe = Probe("probe")
        if not self.probe.ready(timeout):
            return False
        self.probe.post("EVENT_APP_CAN_STATUS", channel=2, ifindex=self.ifindex,
                        status=CAN_STATUS_NORMAL)
        if not wait_for(lambda: self.logged("open socket success"), timeout):
            return False
        self.tester = eol_tester.Tester("can1", SECRET, ANSWER_TIMEOUT)
        return True

    def running(self):
        return self.k is not None and self.k.p.poll() is None

    def kill(self):
        """SIGKILL, as a power cut ends it (its page cache stays, though)."""
        self.close_tester()
        if self.k:
            self.k.kill()

    def end(self, sig):
        """The program ended by sig; its exit status."""
        self.close_tester()
        self.k.signal(sig)
        st = self.k.wait(60)
        if st is None:
            self.k.kill()
        else:
            self.k.kill()      # closes its output files
        return st

    def reset_by_dcm(self):
        """The DCM's ECU reset 11 01: its answer and the exit status."""
        self.close_tester()
        d = dcm.Dcm("/tmp/uds.domain", timeout=60)
        try:
            ans = d.request(b"\x11\x01", ANSWER_TIMEOUT)
        finally:
            d.close()
        st = self.k.wait(60)
        self.k.kill()
        return ans, st

    def close_tester(self):
        if self.tester:
            self.tester.close()
            self.tester = None

    # ---- its log
    def lines(self):
        return log_lines(self.k.pid) if self.k else []

    def logged(self, text):
        return any(text in l for l in self.lines())

    def key_lines(self, n=3):
        return [l.split("]: ", 1)[-1] for l in self.lines()
                if "key" in l or "count" in l or "EOL MODE" in l][-n:]

    # ---- the tester
    def challenge(self):
        c = self.tester.challenge(ANSWER_TIMEOUT)
        if c is None:
            raise AssertionError("no challenge answered")
        return c

    def key_of(self, c):
        return self.tester.key_of(c)

    def key(self, k):
        """The answer to key k (the box owes one while a challenge stands)."""
        return self.tester.key(k, ANSWER_TIMEOUT)

    def right_key(self):
        """The answer to the right key for a fresh challenge."""
        return self.key(self.key_of(self.challenge()))

    def wrong_key(self):
        """The answer to a wrong key for a fresh challenge."""
        k = self.key_of(self.challenge()) ^ 0x5A
        self.wait_from = time.monotonic()
        return self.key(k)

    def answers_to(self, data, raw=None, sync=VERSION):
        """Every answer the box gives to data (sent as it is, or by raw(t)),
        read in order up to the answer of a request sent after it (sync: the
        version in test mode, a challenge request outside it); None when even
        that one does not come (the loop is held)."""
        t = self.tester
        t.flush()
        if raw:
            raw(t)
        else:
            t.raw(data)
        t.raw(sync)
        head = bytes([sync[0] if sync[0] == 0x10 else (sync[0] + 0x40) & 0xFF, sync[1]])
        got = []
        end = time.monotonic() + 2 * ANSWER_TIMEOUT
        while time.monotonic() < end:
            a = t.answer(ANSWER_TIMEOUT)
            if a is None:
                return None
            if a[:2] == head and (sync[0] != 0x10 or a[2] == sync[2]):
                return got
            got.append(a)
        return None

    def unlock(self):
        why = self.tester.unlock()
        if why:
            raise AssertionError("unlock: " + why)

    def leave(self):
        return self.tester.ask(ff(0x10, 0, 0x14), ANSWER_TIMEOUT)


def late_take(box, answers, wait=KEY_WAIT):
    """Whether the right key was taken among answers (one, or a list) with
    the tries spent; that is allowed only once wait seconds have passed
    since box.wait_from (the wait may be over by then), and fails the test
    sooner. After such a take the test mode is left and three wrong keys are
    spent again, so that the row goes on as it was."""
    if isinstance(answers, bytes):
        answers = [answers]
    if TAKEN not in answers:
        return False
    late = time.monotonic() - box.wait_from
    assert late >= wait, "the right key was taken %.1f s after the wait began: %s; count %r" % (
        late, box.key_lines(), count_text())
    assert box.leave() == ff(0x10, 0, 0x13, 0)
    for _ in range(3):
        assert box.wrong_key() == REFUSED
    return True


def right_key_refused(box, wait=KEY_WAIT):
    """The right key for a fresh challenge, with the tries spent: refused,
    or taken only once the wait may be over (late_take)."""
    a = box.right_key()
    if not late_take(box, a, wait):
        assert a == REFUSED, "the right key was answered %s: %s; count %r" % (
            a, box.key_lines(), count_text())


def fresh(box):
    """A box never tried: no count (nor its temporary neighbour), kxb_test
    started."""
    box.kill()
    for p in (COUNT, COUNT + ".new"):
        remove(p)
    assert box.start(), box.lines()[-5:]


def restart(box, how):
    """The program ended by how ("kill", "term", "int" or "reset", the DCM's
    ECU reset), then started again."""
    if how == "kill":
        box.kill()
    elif how == "reset":
        ans, st = box.reset_by_dcm()
        assert (ans, st) == (b"\x51\x01", 19), (ans, st)
    else:
        box.end({"term": signal.SIGTERM, "int": signal.SIGINT}[how])
    assert box.start(), box.lines()[-5:]


def count_text():
    """The count file's first bytes, or what kind of thing is there (never
    opened unless it is a regular file: a FIFO would hold the reader)."""
    try:
        st = os.lstat(COUNT)
        if not stat.S_ISREG(st.st_mode):
            return "mode %o" % st.st_mode
        with open(COUNT, "rb") as f:
            return f.read(64)
    except OSError as e:
        return "%s" % e.strerror


__all__ = ["SECRET", "EolBox", "TASK", "TASK_UDS", "COUNT", "REFUSED", "TAKEN", "VERSION", "CHALLENGE", "ff",
           "count_text", "fresh", "restart", "signal", "wait_for", "remove", "ANSWER_TIMEOUT",
           "KEY_WAIT", "late_take", "right_key_refused"]
