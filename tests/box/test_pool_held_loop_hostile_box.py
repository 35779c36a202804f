#!/usr/bin/python3
"""Peers that post into a loop while another peer would hold it, against
the memory pool, in one run of the box: the OTA client hands over a delta
whose installer takes its time (its start is answered only once the
installer has ended), and while it runs the platform asks the box to
notify the OTA client (0x8FB4 0xC001) and the DCM's tester changes its
category at every TesterPresent, each as fast as the box answers, each
answer an event for loop "ota" and a signal to the client, which reads
nothing meanwhile. Then the bus itself stops reading the box (its daemon
stopped) while the platform asks again: loop "ota" must take every
request all the same, what waits for the bus is bounded (the rest dropped
and logged), and the client is served once the bus reads again. What a
held loop would queue is in the pool: it must stay under 10 MiB of the 16
whatever the peers send, the program must not end with "Exceed memory
maximum limits", every request is answered, and once the installer has
ended the loop serves again. At the end a real MCU2 update through the
OTA client succeeds, after which the UDS server ends the program with
status 19."""
import os
import signal
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import platform_support  # noqa: E402
from platform_support import CRED, active_box, peer, tsp_peer, wait_for  # noqa: E402
from pool_hostile_support import EXCEED, POOL_MAX, SELF, PoolWatch, flash_mcu2  # noqa: E402
from probe_support import Probe  # noqa: E402
import dcm  # noqa: E402
import jt808  # noqa: E402
import ota_client  # noqa: E402
import update_pkg as up  # noqa: E402

T = tsp_peer
TASK = platform_support.TASK.replace(
    "<task>\n",
    '<task>\n'
    '  <module type="diagnostic" name="diagnostic" loop="diag" required="1" active="1"/>\n'
    '  <module type="dbus-server" name="dbus" loop="ota" required="1" active="1"/>\n'
    '  <module type="uds-if" name="proc-uds-if" loop="uds" required="1">\n'
    '    <funcid>uds_if</funcid>\n  </module>\n'
    '  <module type="probe" name="ota" loop="main" required="1"/>\n')
OTA = Probe("ota", record=("EVENT_PROC_ECU_UPDATE_RESULT",))
BASE = "/extdata/base/VYK_Wren_tbox_update"
INSTALLER_MODE = "/run/testbox.d/installer_mode"
INSTALLER = "installer_linux"
# what each peer sends while the loop is held: some 200 bytes of the pool a
# queued event, so that either count alone passes the figure when nothing
# bounds the queue
PLATFORM_NOTIFIES = 40000
TESTER_CHANGES = 30000
BATCH = 200
# the notifies sent while the bus reads nothing: their signals are far more
# than the bus's socket and the box's send queue hold
STALLED_NOTIFIES = 12000
RECV = "Dbus Server: notify client connect OTA -->>>>>>>>>>>> recv"


def children(pid, argv0):
    """The processes whose parent is pid and whose program's name is argv0."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % d, "rb") as f:
                arg0 = f.read().split(b"\0")[0].decode(errors="replace")
        except (OSError, IndexError, ValueError):
            continue
        if ppid == pid and os.path.basename(arg0) == argv0:
            out.append(int(d))
    return out


class HeldLoop(platform_support.PlatformChecks, unittest.TestCase):
    findings = {}
    class Refusal:
        """What the box's start reports a failure to, before any test runs."""

        def fail(self, why):
            raise AssertionError(why)

    @classmethod
    def setUpClass(cls):
        for d in ("/data/update", "/extdata/update", "/extdata/bak", BASE):
            os.makedirs(d, exist_ok=True)
        up.write(BASE + "/kxb", b"base tree")
        cls.bus_pid, addr = ota_client.start_bus()
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = addr
        cls.p = peer()
        cls.box = active_box(cls.Refusal(), cls.p, before_start=OTA.write_init, credential=CRED,
                             task=TASK)
        assert cls.box.wait_log("Dbus server unix fd is", 60), cls.box.log()[-3000:]
        assert cls.box.wait_log("uds_if listen fd", 60), cls.box.log()[-3000:]
        assert OTA.ready()
        cls.c = ota_client.Client(addr)
        cls.watch = PoolWatch(OTA)

    @classmethod
    def tearDownClass(cls):
        cls.box.stop()
        cls.p.close()

    def alive(self, what):
        self.assertIsNone(self.box.k.p.poll(), (what, self.box.log()[-3000:]))
        self.assertEqual(0, self.box.count_log(EXCEED), what)

    # ---- the peers
    def flood_notify(self, count, stop, sent):
        """0x8FB4 0xC001 in batches, each batch's last answered before the
        next: what the link posts for the OTA client is its own."""
        seen = len(self.p.frames)
        while sent[0] < count and not stop.is_set():
            msgs = [jt808.Msg(id=T.ID_CAR_CTRL, body=T.car_ctrl_body(0xC001, 1))
                    for _ in range(BATCH)]
            last = self.p.send_many(msgs)[-1]

            def answered():
                for f in self.p.frames[seen:]:
                    b = f.msg.body
                    if f.id == T.ID_RESP and len(b) == 5 and T.decode_usual(b)[:2] == \
                            (last, T.ID_CAR_CTRL):
                        return True
                return False
            if not self.p.wait(answered, 120):
                sent.append("unanswered at %d" % sent[0])
                return
            seen = max(seen, len(self.p.frames) - 4 * BATCH)
            sent[0] += BATCH

    def flood_tester(self, count, stop, sent):
        """TesterPresent, its sub-function alternating between a tester's and
        an OBD tool's: a new category at every request, each answered."""
        d = dcm.Dcm()
        try:
            while sent[0] < count and not stop.is_set():
                sub = 0x00 if sent[0] % 2 else 0x75
                if d.request(bytes([0x3E, sub]), 60) != bytes([0x7E, sub]):
                    sent.append("unanswered at %d" % sent[0])
                    return
                sent[0] += 1
        finally:
            d.close()

    def held_loop_attack(self):
        """The attack, its findings in self.findings: whether the loop was held,
        what each peer sent, whether everything was answered and the loop
        served again after."""
        run = self.__class__.findings = {"held": False}
        up.write(INSTALLER_MODE, b"sleep 600")
        delta = "/extdata/pool_delta.lfs"
        up.delta(BASE, {"tbox_update.xml": up.description(
            [("kxb", "VYK_Wren_tbox_update/kxb", up.md5(b"new"))]), "kxb": b"new"}, delta)
        res = []
        self.c.call_async(SELF, "startGeneration", "s", [delta], res, timeout=900)
        run["held"] = bool(wait_for(lambda: self.c.pump(0.05) or
                                    children(self.box.k.pid, INSTALLER), 60))
        stop = threading.Event()
        sent = run["sent"] = {"platform": [0], "tester": [0]}
        threads = [threading.Thread(target=self.flood_notify,
                                    args=(PLATFORM_NOTIFIES, stop, sent["platform"]),
                                    daemon=True),
                   threading.Thread(target=self.flood_tester,
                                    args=(TESTER_CHANGES, stop, sent["tester"]), daemon=True)]
        with self.watch.row("0x8FB4 0xC001 and TesterPresent categories into a held loop") as r:
            for t in threads:
                t.start()
            # until both have sent all, or the pool has passed the figure
            # (before the budget would end the program)
            while any(t.is_alive() for t in threads) and self.box.k.p.poll() is None:
                time.sleep(1)
                if self.watch.charge() >= POOL_MAX:
                    stop.set()
            for t in threads:
                t.join(120)
            run["stopped"] = stop.is_set()
            r.outcome = "sent %r while the loop was held" % sent
        run["row"] = r
        # the installer ends, the loop serves again
        for pid in children(self.box.k.pid, INSTALLER):
            os.kill(pid, signal.SIGTERM)
        run["generation"] = wait_for(lambda: self.c.pump(0.05) or res, 300) and res[0]
        run["serves"] = self.c.call(SELF, "getVersions", "", [], 120)[0]
        up.write(INSTALLER_MODE, b"")

    def test_1_posts_into_a_held_loop(self):
        self.held_loop_attack()
        self.watch.assert_under(self)

    def test_2_the_held_loop_attack_ran_whole(self):
        """What the row above must not hide: the installer ran,
        each peer sent all it had (or was stopped as the pool passed the
        figure), every request was answered, the program lives and serves."""
        run = self.findings
        self.assertTrue(run["held"], run)
        self.alive("after the held loop")
        self.assertTrue(all(len(v) == 1 for v in run["sent"].values()), run)
        if not run["stopped"]:
            self.assertEqual(PLATFORM_NOTIFIES, run["sent"]["platform"][0])
            self.assertEqual(TESTER_CHANGES, run["sent"]["tester"][0])
        self.assertEqual("error", run["generation"][0], run)
        self.assertEqual("reply", run["serves"], run)
        self.marker()

    def test_2b_a_bus_that_stops_reading_holds_no_loop(self):
        self.alive("before the bus stops")
        before = self.box.count_log(RECV)
        sent = [0]
        os.kill(self.bus_pid, signal.SIGSTOP)
        try:
            with self.watch.row("0x8FB4 0xC001 while the bus reads nothing") as r:
                self.flood_notify(STALLED_NOTIFIES, threading.Event(), sent)
                taken = wait_for(lambda: self.box.count_log(RECV) - before >= STALLED_NOTIFIES,
                                 300, step=2)
                r.outcome = "sent %r, loop ota took %d" % (sent, self.box.count_log(RECV) - before)
        finally:
            os.kill(self.bus_pid, signal.SIGCONT)
        self.assertEqual([STALLED_NOTIFIES], sent, r)
        self.assertTrue(taken, r)
        self.assertGreaterEqual(self.box.count_log("the bus does not read"), 1)
        self.alive("after the bus stopped")
        # the bus reads again: the client is served, and what waited went out
        self.assertEqual("reply", self.c.call(SELF, "getVersions", "", [], 120)[0])
        self.assertTrue(wait_for(lambda: self.box.count_log("the bus reads again") >= 1, 120,
                                 step=1))
        self.watch.assert_under(self)

    def test_3_mcu2_update_after_all(self):
        self.alive("before the MCU2 update")
        for p in os.listdir("/data/update"):
            os.unlink("/data/update/" + p)
        flash_mcu2(self, self.c, OTA)
        self.assertEqual(19, self.box.k.wait(60))
        self.assertEqual(0, self.box.count_log(EXCEED))
        sys.stderr.write("".join("%r\n" % r for r in self.watch.rows))


if __name__ == "__main__":
    unittest.main()
