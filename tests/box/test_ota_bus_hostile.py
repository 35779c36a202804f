"""The OTA server against a session bus that stops reading it, made by the
test itself (tests/peers/fake_bus.py): a bus that authenticates the
server, answers its start-up as a bus would, says the OTA client owns its
name, and then, row by row, reads nothing of what the server writes, or
leaves the bus's own methods unanswered, while the client's calls, a
stranger's calls and forged owner changes keep coming and the DCM's
TesterPresent changes the tester's category as fast as the box answers
(each change a signal for the client). Each row starts kxb afresh on the
bus. While the bus does not read, loop "ota" and the UDS server's loop
"uds" go on serving (the watchdog's figures, every TesterPresent answered),
the pool stays under its figure and kxb's memory grows little; once the
bus reads again the client's getVersions is answered, no call of the
client is answered twice, nothing answers a call it never made, a
stranger gets nothing, and after the last row a real MCU2 update through
the client succeeds. The rows of the client's calls written without end
are in test_ota_bus_hostile_b.py (a guest of their own)."""
import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import loop_gaps_support as lg  # noqa: E402
from loop_gaps_support import Row  # noqa: E402
from entry_support import KXB_TEST, Kxb, assert_loops_served, reset_conf, wait_for  # noqa: E402
from pool_hostile_support import EXCEED, MIB, POOL_MAX, PoolWatch  # noqa: E402
from probe_support import Probe  # noqa: E402
import dcm  # noqa: E402
import fake_bus  # noqa: E402
import update_pkg as up  # noqa: E402

SOCK = "/run/fake-ota-bus.sock"
UDS_IF = ('  <module type="uds-if" name="proc-uds-if" loop="uds" required="1">\n'
          "    <funcid>uds_if</funcid>\n  </module>\n")
# how long the bus reads nothing: past the reboot limit's third, which
# the longest gap of a loop may not reach
STALL = 16.0
# kxb's own memory may grow so much while the bus reads nothing
RSS_GROWTH_MAX = 64 * MIB
CALLS_PER_WRITE = 200


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class FakeBusBox(lg.Box):
    """lg.Box with kxb on the fake bus; the bus stands for the OTA client."""

    def __init__(self, task):
        assert os.path.exists("/run/testbox")
        for d in (lg.DATA, lg.EXT, "/extdata/bak", lg.BASE):
            os.makedirs(d, exist_ok=True)
        if not os.listdir(lg.BASE):
            up.write(lg.BASE + "/kxb", b"old base")
        self.task = task
        self.ota = Probe("ota", record=("EVENT_PROC_ECU_UPDATE_RESULT",
                                        "EVENT_PROC_DIAG_REMOTE"))
        self.bus = fake_bus.FakeBus(SOCK)
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        os.environ["KXB_TEST_NO_EVPOWER"] = "1"
        self.c = self.bus
        self.k = None
        self.dcm = None
        self.figures = []
        self.start()

    def start(self):
        if self.dcm:
            self.dcm.close()
            self.dcm = None
        if self.k:
            self.k.kill()
        reset_conf(task=self.task)
        self.ota.write_init()
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.bus.accept(120)
        for line in ("Dbus server unix fd is", "inner can status for diag is ready",
                     "uds_if listen fd"):
            assert self.k.wait_line(line, 60), self.k.stderr()[-3000:]
        assert self.ota.ready(), self.k.stderr()[-3000:]
        self.dcm = dcm.Dcm()
        # the bus works: the client is served before any row
        r = self.bus.call(lg.SELF, "getVersions", timeout=120)
        assert r[0] == "reply", (r, self.tail())
        self.fresh = True
        self.pending = None

    def close(self):
        if self.dcm:
            self.dcm.close()
        super().close()
        self.bus.close()


class Stall:
    """What runs while the bus misbehaves: TesterPresent alternating
    between a tester's and an OBD tool's sub-function, every request
    answered (the UDS server's loop serves), and the row's own feed."""

    def __init__(self, box):
        self.box = box
        self.stop = threading.Event()
        self.tester = [0]
        self.unanswered = []
        self.rss0 = rss(box.k.pid)
        self.rss_peak = self.rss0

    def _tester(self):
        d = self.box.dcm
        while not self.stop.is_set():
            sub = 0x00 if self.tester[0] % 2 else 0x75
            if d.request(bytes([0x3E, sub]), 120) != bytes([0x7E, sub]):
                self.unanswered.append(self.tester[0])
                return
            self.tester[0] += 1

    def run(self, seconds, feed=None):
        th = [threading.Thread(target=self._tester, daemon=True)]
        if feed:
            th.append(threading.Thread(target=feed, args=(self.stop,), daemon=True))
        for t in th:
            t.start()
        end = time.monotonic() + seconds
        while time.monotonic() < end and self.box.k.p.poll() is None:
            time.sleep(0.5)
            self.rss_peak = max(self.rss_peak, rss(self.box.k.pid))
        self.stop.set()
        # a feed blocked in a write to a held server is left behind: the
        # row's checks tell of the hold
        for t in th:
            t.join(180)


def calls_flood(box, sender=fake_bus.CLIENT_UNIQUE, member="getVersions", sent=None,
                count=None):
    """The client's (or another sender's) calls written back to back to the
    server until stopped (or count of them)."""
    bus = box.bus

    def feed(stop):
        n = 0
        while not stop.is_set() and (count is None or n < count):
            n += CALLS_PER_WRITE
            chunk = b"".join(bus.call_msg(lg.SELF, member, sender=sender)[0]
                             for _ in range(CALLS_PER_WRITE))
            try:
                bus.write(chunk)
            except OSError:
                return
            if sent is not None:
                sent[0] += CALLS_PER_WRITE
    return feed


def stalled_row(name, setup, feed_of=None, resume=None, check=None):
    """A row: setup(box) makes the bus misbehave, the stall runs STALL
    seconds with TesterPresent and feed_of(box)'s feed, then resume(box)
    makes the bus behave again and check(t, box, stall) adds the row's own
    findings."""
    def feed(box):
        watch = PoolWatch(box.ota)
        stall = Stall(box)
        with watch.row(name) as r:
            setup(box)
            try:
                stall.run(STALL, feed_of(box) if feed_of else None)
            finally:
                (resume or read_again)(box)
            r.outcome = "%d TesterPresent answered, kxb grew %d bytes at most" % (
                stall.tester[0], stall.rss_peak - stall.rss0)
        box.last = (watch, stall)
    return feed


def read_slowly(box):
    # 512 bytes every 50 ms, behind a burst of the client's calls
    box.bus.trickle = (512, 0.05)
    calls_flood(box, count=2000)(threading.Event())


def read_again(box):
    box.bus.trickle = None
    box.bus.reading.set()
    box.bus.answer_again()


def stop_reading(box):
    box.bus.reading.clear()


def stop_answering(box):
    box.bus.answering.clear()


def owner_moves(box):
    # the client's name passes to another connection and back, which a
    # server tracking the owner asks the bus about
    box.bus.answering.clear()
    box.bus.bus_signal("NameOwnerChanged", "sss",
                       [fake_bus.CLIENT, fake_bus.CLIENT_UNIQUE, ":1.8"])
    box.bus.bus_signal("NameOwnerChanged", "sss",
                       [fake_bus.CLIENT, ":1.8", fake_bus.CLIENT_UNIQUE])


def forged_owner(box):
    # a stranger's own signal saying it owns the client's name: not the bus's
    box.bus.reading.clear()
    for member, args in (("NameOwnerChanged", [fake_bus.CLIENT, fake_bus.CLIENT_UNIQUE,
                                               fake_bus.STRANGER_UNIQUE]),
                         ("NameAcquired", [fake_bus.CLIENT])):
        box.bus.bus_signal(member, "sss" if len(args) == 3 else "s", args,
                           sender=fake_bus.STRANGER_UNIQUE)



def reads_all(box):
    pass


def pending_head_unit(box):
    # the socket filled with answers first, then a head-unit call whose
    # answer (the reply timer's, no head unit being there) is due while the
    # bus reads nothing
    box.bus.reading.clear()
    calls_flood(box, count=2000)(threading.Event())
    box.pending = box.bus.send_call("HUAPI_1", "readyForUpdate")


def ping_behind_the_backlog(box):
    # the client's own calls that its bus still holds come first: its next
    # call is answered once the server has worked through them, a share a turn
    assert box.c.call(lg.SELF, "getVersions", timeout=600)[0] == "reply"


ROWS = {
    "tester": Row("the bus reads nothing while the tester's category changes", "ota",
                  stalled_row("reads nothing, tester categories", stop_reading)),
    "forged": Row("a stranger forges the owner's change and calls while the bus reads "
                  "nothing", "ota",
                  stalled_row("forged owner, stranger calls", forged_owner,
                              lambda box: calls_flood(box, sender=fake_bus.STRANGER_UNIQUE))),
    "burst": Row("the bus reads nothing after a burst of 2000 calls of the client", "ota",
                 stalled_row("reads nothing, 2000 client calls", stop_reading,
                             lambda box: calls_flood(box, count=2000))),
    "pending": Row("a head-unit call pending while the bus reads nothing", "ota",
                   stalled_row("reads nothing, readyForUpdate pending", pending_head_unit)),
    "slow": Row("the bus reads slowly while the tester's category changes", "ota",
                stalled_row("reads slowly, tester categories", read_slowly)),
    "flood": Row("the bus reads all while the client's calls come as fast as it writes",
                 "ota", stalled_row("reads all, client calls", reads_all,
                                    lambda box: calls_flood(box)), ping_behind_the_backlog),
    "stalled_flood": Row("the bus reads nothing while the client's calls keep coming", "ota",
                         stalled_row("reads nothing, client calls", stop_reading,
                                     lambda box: calls_flood(box)), ping_behind_the_backlog),
    "unanswered": Row("the bus leaves its own methods unanswered after 2000 calls of the "
                      "client", "ota",
                      stalled_row("bus methods unanswered, 2000 client calls",
                                  stop_answering, lambda box: calls_flood(box, count=2000))),
    "owner_moves": Row("the client's name moves and the bus answers nothing, 2000 calls",
                       "ota", stalled_row("owner moves, bus methods unanswered, 2000 calls",
                                          owner_moves,
                                          lambda box: calls_flood(box, count=2000))),
}


class BusRows(lg.RowsCase):
    """One guest's rows (a subclass's tests), each on a fresh start of kxb,
    in the order of the test names; the MCU2 update last."""

    @classmethod
    def setUpClass(cls):
        cls.box = FakeBusBox(lg.task(UDS_IF))

    def row(self, key):
        box = self.box
        if not box.fresh:
            box.start()
        box.fresh = False
        box.run_row(self, ROWS[key])
        assert_loops_served(self, box.k.lines(), "uds", iterations=True)
        watch, stall = box.last
        self.assertEqual([], stall.unanswered, "TesterPresent unanswered")
        self.assertGreater(stall.tester[0], 0)
        watch.assert_under(self)
        self.assertLess(stall.rss_peak - stall.rss0, RSS_GROWTH_MAX, watch.rows)
        self.assertEqual(0, box.count(EXCEED))
        # once the bus reads again: served, nothing twice, nothing stray
        r = box.bus.call(lg.SELF, "getVersions", timeout=120)
        self.assertEqual("reply", r[0], box.tail())
        if box.pending:
            # the pending call answered (once), and the next one too
            self.assertIn(box.bus.wait_answer(box.pending, 120)[0], ("reply", "error"))
            r = box.bus.call("HUAPI_1", "readyForUpdate", timeout=120)
            self.assertIn(r[0], ("reply", "error"), box.tail())
        twice, strays = box.bus.twice()
        self.assertEqual({}, twice)
        self.assertEqual([], strays[:20])

    def mcu2_update(self):
        # on the connection the last row left; the UDS server ends kxb
        # after a successful flash
        self.box.mcu2_update(self, ends=19)
        self.assertEqual(0, self.box.count(EXCEED))


class OtaBusHostile(BusRows):
    def test_1_reads_nothing_tester_categories(self):
        self.row("tester")

    def test_2_forged_owner_stranger_calls(self):
        self.row("forged")

    def test_3_burst_then_reads_nothing(self):
        self.row("burst")

    def test_4_bus_methods_unanswered(self):
        self.row("unanswered")

    def test_5_owner_moves_bus_answers_nothing(self):
        self.row("owner_moves")

    def test_6_head_unit_call_pending(self):
        self.row("pending")

    def test_7_bus_reads_slowly(self):
        self.row("slow")

    def test_9_mcu2_update_after_all(self):
        self.mcu2_update()

if __name__ == "__main__":
    unittest.main()
