#!/usr/bin/python3
"""kxb's start-up and stopping in the test box: loops on threads named after
them, the pool's threads, the first events of start-up reaching a proc in a
named loop, and what each signal does."""
import os
import re
import signal
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from entry_support import (CONF, KXB, KXB_TEST, TEST_DIR, Kxb, reset_conf, thread_names,  # noqa: E402
                           wait_for, write)
from probe_support import Probe  # noqa: E402

POWERMODE = "EVENT_APP_POWERMODE"
SW = "EVENT_APP_SW"
DEV_CTRL = "EVENT_APP_DEV_CTRL"
DEV_ST = "EVENT_APP_DEV_ST"

LONG_LOOP = "a_loop_named_at_length"  # 22 characters: its thread keeps 15

TASK = """<task>
  <module type="probe" name="probe1" loop="can" required="1" active="1"/>
  <module type="probe" name="probe2" loop="%s" required="1" active="1"/>
  <module type="evclear" name="clear_can" loop="can" required="1"/>
  <module type="evclear" name="clear_main" loop="main" required="1"/>
  <module type="probe" name="skipped" loop="can" required="0" active="0"/>
</task>
""" % LONG_LOOP


def with_loops(names):
    with open(CONF + "config.xml") as f:
        text = f.read()
    text = re.sub(r'(<key name="loop_names">)[^<]*(</key>)', r"\g<1>%s\g<2>" % names, text)
    write(CONF + "config.xml", text)


RECORDED = (POWERMODE, SW, DEV_CTRL, DEV_ST)
PROBES = {n: Probe(n, record=RECORDED) for n in ("probe1", "probe2", "skipped")}


def seen(name):
    """The probe's "prepare" line and what it recorded, each record as
    (identifier, thread, start-up state, fields...)."""
    p = PROBES[name]
    return [l for l in p.lines() if l.startswith("prepare")] + \
        [(r.name, r.thread, r.state) + tuple(r.values()) for r in p.records()]


class Running(unittest.TestCase):
    """kxb_test with two probes and two clearing modules in three loops."""

    def setUp(self):
        reset_conf(task=TASK)
        for p in PROBES.values():
            p.write_init()
        with_loops("main,can," + LONG_LOOP)
        self.k = Kxb(("-r", "-v"), prog=KXB_TEST)
        self.assertTrue(self.k.wait_running(("main", "can", LONG_LOOP[:15])))

    def tearDown(self):
        self.k.kill()

    def test_threads_are_named_after_their_loops(self):
        names = sorted(thread_names(self.k.pid).values())
        self.assertEqual(names, sorted(["kxb_test", "main", "can", LONG_LOOP[:15],
                                        "thread-pool-0", "thread-pool-1"]))

    def test_start_up_events_reach_the_probes_in_order(self):
        want = {}
        for name, loop in (("probe1", "can"), ("probe2", LONG_LOOP[:15])):
            want[name] = ["prepare kxb_test", (POWERMODE, loop, 2, 1), (SW, loop, 2, 0, 1),
                          # the MCU2 link takes DEV_MCU2 when power mode comes on
                          (DEV_ST, loop, 2, 3, 1)]
        for name, lines in want.items():
            with self.subTest(name):
                got = wait_for(lambda: seen(name) if lines[3] in seen(name) else None)
                # the real power modules' own events follow the start-up ones
                self.assertEqual(got[:3], lines[:3])
                self.assertIn(lines[3], got[3:])
        self.assertFalse(os.path.exists(TEST_DIR + "/skipped.log"))
        self.assertIn("#1 OLD MODULE evpower LOAD IN MAIN LOOP!", self.k.stderr())

    def test_posts_on_command(self):
        # start-up is over once the power manager has asked for the devices
        # appsys holds (CAN, location, WLAN, then the radio)
        # (the MCU2 link's own request for MCU2 comes among them)
        started = [(DEV_CTRL, 2, d, 1) for d in (4, 2, 1, 0)]
        self.assertTrue(wait_for(lambda: [(r[0],) + r[2:] for r in seen("probe2")[1:]
                                          if r[0] == DEV_CTRL and r[3] != 3] == started))
        # (command to probe1, what probe1 then receives, what probe2 receives),
        # of power mode and the CAN device's requests: the real modules post
        # more (the channels' states, MCU2's device). Power mode off makes
        # appsys release the CAN device, and the MCU2 link once MCU2 is quiet.
        def power(name):
            return [r for r in seen(name)[1:]
                    if r[0] == POWERMODE or r[0] == DEV_CTRL and r[3] == 4]

        cases = (
            ("post %s on=0" % POWERMODE,
             [(POWERMODE, "can", 2, 0), (DEV_CTRL, "can", 2, 4, 0)],
             [(POWERMODE, LONG_LOOP[:15], 2, 0), (DEV_CTRL, LONG_LOOP[:15], 2, 4, 0)]),
            ("send %s type=4 on=1" % DEV_CTRL, [], [(DEV_CTRL, LONG_LOOP[:15], 2, 4, 1)]),
        )
        for cmd, mine, other in cases:
            with self.subTest(cmd):
                n1, n2 = len(power("probe1")), len(power("probe2"))
                self.assertEqual(PROBES["probe1"].command(cmd), 0)
                self.assertTrue(wait_for(lambda: power("probe2")[n2:] == other))
                # a proc hears its own event_add, never its own proc_event_send
                self.assertTrue(wait_for(lambda: power("probe1")[n1:] == mine or
                                         len(power("probe1")[n1:]) > len(mine)))
                self.assertEqual(power("probe1")[n1:], mine)

    def test_sigint_runs_the_clear_operations_and_exits_0(self):
        self.assertEqual(self.k.stop(), 0)
        with open(TEST_DIR + "/clear.log") as f:
            lines = f.read().splitlines()
        self.assertEqual(sorted(lines), ["clear clear_can can", "clear clear_main main"])
        self.assertNotIn("caught signal", self.k.stdout())


class Signals(unittest.TestCase):
    """The product kxb with the sample configuration, each run in its own
    working directory, where the dump goes."""

    def start(self, name, args=("-r",), loops=True):
        reset_conf()
        self.cwd = "/tmp/sig_" + name
        os.makedirs(self.cwd, exist_ok=True)
        k = Kxb(args, prog=KXB, cwd=self.cwd)
        if loops:
            self.assertTrue(k.wait_running())
        else:
            self.assertTrue(k.wait_line("config_file: "))
        self.addCleanup(k.kill)
        return k

    def dump(self):
        path = self.cwd + "/gdb_sigal.txt"
        if not os.path.exists(path):
            return None
        with open(path, errors="replace") as f:
            return f.read()

    def assert_dumped(self, k, signum):
        self.assertIn("caught signal %d, setting flaq to quit.\n" % signum, k.stdout())
        text = self.dump()
        self.assertIsNotNone(text, "no gdb_sigal.txt")
        # the debugger's view of every thread, from the command file
        self.assertRegex(text, r"Thread .*LWP %d" % k.pid)
        self.assertIn("sig_handler_quit", text)
        self.assertEqual(stat.S_IMODE(os.stat(self.cwd + "/gdb_sigal.txt").st_mode), 0o600)

    def test_fatal_signals_dump_and_abort(self):
        # (signal, whether the loops exist when it comes)
        cases = ((signal.SIGTERM, True), (signal.SIGSEGV, True), (signal.SIGINT, False))
        for sig, loops in cases:
            with self.subTest(sig.name):
                # without a configuration there are no loops, so SIGINT is
                # still the crash handler's
                k = self.start(sig.name, ("-r",) if loops else ("-r", "-c", "/nonexistent.xml"),
                               loops=loops)
                k.signal(sig)
                st = k.wait()
                self.assertEqual(st, -signal.SIGABRT)
                self.assert_dumped(k, sig)

    def test_real_crashes_on_a_loop_thread(self):
        # (probe command, the signal the handler reports)
        cases = (("segv", signal.SIGSEGV), ("abort", signal.SIGABRT))
        for cmd, sig in cases:
            with self.subTest(cmd):
                reset_conf(task='<task><module type="probe" name="crasher" loop="can" '
                                'required="1"/></task>')
                self.cwd = "/tmp/crash_" + cmd
                os.makedirs(self.cwd, exist_ok=True)
                k = Kxb(("-r",), prog=KXB_TEST, cwd=self.cwd)
                self.addCleanup(k.kill)
                self.assertTrue(k.wait_running())
                crasher = Probe("crasher")
                self.assertTrue(crasher.ready())
                crasher.write(cmd)
                self.assertEqual(k.wait(), -signal.SIGABRT)
                self.assert_dumped(k, sig)
                # one report: abort() after the dump does not come back
                self.assertEqual(k.stdout().count("caught signal"), 1)

    def test_without_its_own_path_no_dump_and_still_abort(self):
        # no /proc in its mount namespace: the program's path cannot be read
        reset_conf()
        self.cwd = "/tmp/sig_noproc"
        os.makedirs(self.cwd, exist_ok=True)
        k = Kxb(("-m", "--propagation", "private", "/bin/sh", "-c",
                 "umount /proc && exec %s -r -v" % KXB), prog="/usr/bin/unshare", cwd=self.cwd)
        self.addCleanup(k.kill)
        self.assertTrue(k.wait_line("INIT FINISHED"))
        k.signal(signal.SIGTERM)
        self.assertEqual(k.wait(), -signal.SIGABRT)
        self.assertIn("caught signal 15, setting flaq to quit.\n", k.stdout())
        self.assertIsNone(self.dump())

    def test_sigabrt_from_outside_dumps_and_goes_on(self):
        k = self.start("abrt")
        k.signal(signal.SIGABRT)
        self.assertTrue(wait_for(lambda: "caught signal 6" in k.stdout(), 60))
        self.assertTrue(wait_for(lambda: self.dump() and "sig_handler_quit" in self.dump(), 120))
        self.assertTrue(k.wait_running())
        self.assert_dumped(k, signal.SIGABRT)
        self.assertEqual(k.stop(), 0)

    def test_sigpipe_and_sigusr1_leave_it_running(self):
        k = self.start("harmless")
        for sig in (signal.SIGPIPE, signal.SIGUSR1, signal.SIGPIPE):
            k.signal(sig)
        self.assertIsNone(k.wait(2))
        self.assertTrue(k.wait_running())
        self.assertEqual(k.stop(), 0)
        self.assertNotIn("caught signal", k.stdout())
        self.assertIsNone(self.dump())


if __name__ == "__main__":
    unittest.main(verbosity=2)
