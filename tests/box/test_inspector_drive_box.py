#!/usr/bin/python3
"""Every driving-event and vehicle-state detector of the sample model in the
running program: the drive of tests/telematics/timelines/box_drive.tl (the
sample model with short durations, box_inspection.xml), played at its own
pace through the generic probe "insp" beside the executor, the platform link
and the MCU2 link (the simulated MCU2 on can1). The simulated platform decodes
and checks every body (tests/peers/inspector_bodies.py), and the
driving-event records, the period statistics, the states posted for the UDS
side, the OTA client and the phone app, the driver's login and fatigue
driving and the accident-doubt records at the stops are compared with the
oracle's (tests/peers/inspector_oracle.py) run on the times the steps were
played at. Then the executor's air-conditioner command: its frame at MCU2,
the state's answer ending its time-out, and with no answer the time-out and
the last state reported again.

Each signal carries the time it was written at, the oracle's too; what the
program stamps with its own clock (record times, durations in whole seconds,
the period's samples) may lag by the time the command takes to reach it: the
drive keeps every step half a second from a whole second, and the
comparison allows record times 2 s apart, durations 1 s apart, period
sample counts and accident-doubt samples a few samples apart; the samples a
loaded box's sampling timer missed in a period are counted in the cell the
period ended in (the count correction), the period's total is exact."""
import math
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from platform_support import Box, CRED, peer, setup, wait_for  # noqa: E402
from entry_support import CONF, SRC, remove, write  # noqa: E402
from probe_support import Probe  # noqa: E402
from test_inspector_box import FUEL, TASK_TSC, bcd_time, fields, step_line  # noqa: E402
from mcu2_peer import Mcu2  # noqa: E402
import inspector_bodies  # noqa: E402
import inspector_oracle  # noqa: E402

TIMELINES = SRC + "/tests/telematics/timelines/"
# the executor beside the inspector, as in the sample, and a probe that
# switches the CAN devices on as the power manager would
PROBE = Probe("probe")
TASK = TASK_TSC.replace("</task>", PROBE.module(loop="can", active=1) + "</task>")
DEV_CAN = 4
SIGLIGHT_ID = 0x98FFC64A
EMMC = ("/sys/devices/soc0/soc.0/2100000.aips-bus/2198000.usdhc/mmc_host/mmc2/mmc2:0001/"
        "poweroff_notification")
# the steps the probe takes as they stand (test_inspector_box.step_line), and
# the posts it makes
VERBS = ("sig", "sw", "nm", "driver")
POSTS = {"SDCV_REPORT": "sdcv", "TSC_TIMEOUT": "tscto"}
# standard events whose data starts with a duration in whole seconds: its
# offset and length
DURATIONS = {5: (0, 2), 9: (0, 2), 11: (0, 2), 15: (0, 2), 17: (0, 4), 24: (2, 2), 25: (2, 2)}
# the states the probe records, as the oracle names them, and the records'
# view in the oracle's words
STATES = ("NEUTRAL", "GEAR", "VINFO", "AC")
VIEWS = {
    "EVENT_APP_NEUTRAL_ALERT": lambda r: "NEUTRAL alert=%d" % r["alert"],
    "EVENT_PROC_PARKING_AND_GEAR": lambda r: "GEAR type=%d sta=%d data=%.17g" % (
        r["type"], r["sta"], r["data"]),
    "EVNET_PROC_VEHICLE_INFO": lambda r: "VINFO type=%d distance=%.17g state=%d" % (
        r["info_type"], r["distance"], r["state"]),
    "EVENT_APP_AC_INFO": lambda r: "AC item=%d id=%d data=%d value=%.17g" % (
        r["item"], r["id"], r["data"], r["value"]),
    "EVENT_PROC_INSPECTOR_ACCIDENT_DOUBT": lambda r: "DOUBT time=%d data=%s" % (
        r["time"], r["accident_doubt_data"].hex() if r["accident_doubt_data"] else "-"),
}
INSP = Probe("insp", record=tuple(VIEWS))
AC_CONTROL = 0xB006
AC_ON = "AC item=0 id=%d data=1 value=1" % AC_CONTROL


def steps():
    out = []
    with open(TIMELINES + "box_drive.tl") as f:
        for line in f:
            w = line.split("#", 1)[0].split()
            if w and not w[0].startswith("@"):
                assert w[1] in VERBS or (w[1] == "post" and w[2] in POSTS), line
                out.append((int(w[0]), w[1:]))
    return out


def flag_event(f):
    """The standard event of a record's flag, or None."""
    flag = int(f["flag"], 16)
    if flag & 0x80000000 or bin(flag).count("1") != 1:
        return None
    return flag.bit_length() - 1


def compare_records(test, got, want, fix=None):
    """The driving-event records got against the oracle's: events in order,
    times 2 s apart at most, durations 1 s, the rest exact; with fix (the
    receiver's position words, a receiver standing still) those words
    against it and the speed against the oracle's."""
    test.assertEqual([fields(g)["flag"] + "/" + fields(g)["r1"] + "/" + fields(g)["r2"]
                      for g in got],
                     [fields(w)["flag"] + "/" + fields(w)["r1"] + "/" + fields(w)["r2"]
                      for w in want],
                     "\n".join(" ".join(g) for g in got))
    for g, w in zip(got, want):
        gf, wf = fields(g), fields(w)
        what = "%s, want %s" % (" ".join(g), " ".join(w))
        # the alarm and status words follow the last location report,
        # which may be the GNSS manager's
        if fix is None:
            for k in ("lat", "lon", "alt", "speed", "course"):
                test.assertEqual(gf[k], wf[k], what)
        else:
            test.assertEqual({k: int(gf[k]) for k in fix}, fix, what)
            test.assertEqual(gf["speed"], wf["speed"], what)
        test.assertLessEqual(abs(bcd_time(gf["time"]) - bcd_time(wf["time"])), 2, what)
        n = flag_event(wf)
        if n in DURATIONS and wf["data"] != "-":
            off, size = DURATIONS[n]
            gd, wd = bytes.fromhex(gf["data"]), bytes.fromhex(wf["data"])
            test.assertEqual(len(gd), len(wd), what)
            cut = slice(2 * off, 2 * (off + size))
            test.assertLessEqual(abs(int(gf["data"][cut], 16) - int(wf["data"][cut], 16)),
                                 1, what)
            rest = lambda d: d[:off] + d[off + size:]  # noqa: E731
            if n != 17:  # the average speed follows the duration
                test.assertEqual(rest(gd), rest(wd), what)
        else:
            test.assertEqual(gf["data"], wf["data"], what)


def cells_of(text):
    """A histogram's decoded cells ("e/s/count" or "segment/count") by cell."""
    return {c.rsplit("/", 1)[0]: int(c.rsplit("/", 1)[1])
            for c in text.split(",")} if text != "-" else {}


class Drive(unittest.TestCase):
    def wake(self, box):
        """Power mode on at a whole second, which starts the period
        statistics (their samples then fall between the drive's steps):
        returns it, and the step for the oracle."""
        box.power(2)
        epoch = math.ceil(time.time())
        time.sleep(max(0.0, epoch - time.time()))
        at = time.time()
        box.powermode(1)
        box.modem(1)
        return epoch, (int((at - epoch) * 1000), ["pm", "1"])

    def play(self, epoch):
        """Each group of steps written at its time after a whole second t0;
        returns the steps with the times after epoch they were written at
        (ms), signals stamped with it."""
        t0 = math.ceil(time.time()) + 1
        played = []
        done = self.dones()
        todo = steps()
        i = 0
        while i < len(todo):
            due = todo[i][0]
            group = []
            while i < len(todo) and todo[i][0] == due:
                group.append(todo[i][1])
                i += 1
            delay = t0 + due / 1000.0 - time.time()
            if delay > 0:
                time.sleep(delay)
            at = time.time()
            lines = []
            for w in group:
                if w[0] == "sig":
                    sec, usec = int(at), int((at - int(at)) * 1e6)
                    w = w[:5] + [str(sec), str(usec)]
                lines.append(step_line(INSP, " ".join([POSTS[w[1]]] + w[2:]) if w[0] == "post"
                                       else " ".join(w)))
                played.append((int((at - epoch) * 1000), w))
            INSP.write(*lines)
        n = len(played)
        self.assertTrue(wait_for(lambda: self.dones() >= done + n, 60))
        return played

    def oracle(self, inspection, epoch, played):
        """The oracle's lines from the ignition on's record on, and for each
        period statistics line the cells its count corrections went to."""
        m = inspector_oracle.Model(inspection, 0, None, None)
        m.step(["0", "wall", str(epoch)])
        for ms, w in played:
            m.advance(ms)
            m.step([str(ms)] + w)
        lines = m.lines
        stats = [i for i, l in enumerate(lines) if l.split()[2] == "0FB2"]
        self.assertEqual(len(stats), len(m.stat.corrected))
        ended = dict(zip(stats, m.stat.corrected))
        on = min(i for i, l in enumerate(lines) if " flag=00000001 " in l)
        return lines[on:], [ended[i] for i in stats if i >= on]

    def dones(self):
        return sum(1 for l in INSP.lines() if l.startswith("done "))

    def stub_events(self, names):
        """The states and accident-doubt records the probe recorded, each as
        the oracle's words."""
        out = [VIEWS[r.name](r).split() for r in INSP.records()]
        return [e for e in out if e[0] in names]

    def received(self, p, ids):
        """The bodies from the ignition on's record on, checked and decoded."""
        chk = inspector_bodies.Checker(None)
        with p.lock:
            frames = [f for f in p.frames if f.id in (0x0200, 0x0FB1, 0x0FB2)
                      and f.msg.resend == 0]
        out = []
        for f in frames:
            text, _ = chk.check(f.id, f.msg.body)
            out.append(text.split())
        on = [i for i, g in enumerate(out) if g[0] == "0FB1" and fields(g)["flag"] == "00000001"]
        return [g for g in out[on[0]:] if g[0] in ids] if on else []

    def compare_records(self, got, want):
        compare_records(self, got, want)

    def compare_statistics(self, got, want, ended):
        """The period statistics got against the oracle's; ended holds the
        cells each of the oracle's periods ended in (speed, accelerator)."""
        self.assertEqual(len(ended), len(want))
        for g, w, last in zip(got, want, ended):
            gf, wf = fields(g), fields(w)
            what = "%s, want %s" % (" ".join(g), " ".join(w))
            for k in ("hs", "hr", "fuel", "brake", "ret", "both", "lamps", "switches", "mirrors"):
                self.assertEqual(gf[k], wf[k], what)
            self.assertLessEqual(abs(bcd_time(gf["time"]) - bcd_time(wf["time"])), 2, what)
            for k, end in zip(("cells", "ap"), last):
                self.compare_cells(cells_of(gf[k]), cells_of(wf[k]), end, what)

    def compare_cells(self, gc, wc, end, what):
        """One histogram of a period against the oracle's, the cell it ended
        in being end. The cells and the total are exact: the period's count
        correction fills the total up. A change landing late or early moves
        a sample or two to the cell beside it in time, and the sampling
        timer of a loaded box falls a few samples behind in each cell; the
        correction credits all those missing samples to the cell the period
        ends in, which is thus the rest of the total."""
        self.assertEqual(sorted(gc), sorted(wc), what)
        self.assertEqual(sum(gc.values()), sum(wc.values()), what)
        for c in wc:
            if c != end:
                self.assertLessEqual(abs(gc[c] - wc[c]), 10, what)

    def compare_doubt(self, got, want):
        what = "%s, want %s" % (got, want)
        for k in ("lon", "lat", "alt"):
            self.assertEqual(str(got[k]), want[k], what)
        self.assertLessEqual(abs(bcd_time(got["time"]) - bcd_time(want["time"])), 2, what)

        def runs(text):
            out = []
            for v in text.split(","):
                if out and out[-1][0] == v:
                    out[-1][1] += 1
                else:
                    out.append([v, 1])
            return out
        g, w = runs(got["samples"]), runs(want["samples"])
        self.assertEqual([v for v, _ in g], [v for v, _ in w], what)
        for (_, a), (_, b) in zip(g, w):
            self.assertLessEqual(abs(a - b), 5, what)

    def insp(self, lines):
        INSP.commands([step_line(INSP, l) for l in lines], 30)

    def ac_records(self, p):
        return [fields(g)["data"] for g in self.received(p, ("0FB1",))
                if (fields(g)["flag"], fields(g)["r1"]) == ("80000000", "00200000")]

    def executor_and_air_conditioner(self, p, box):
        """The executor beside the inspector: the air conditioner switched on
        (its frame at MCU2), its state answers in time (no time-out);
        switched off with no answer, the executor's time-out after 5 s and
        the last state reported again."""
        before = len(self.ac_records(p))
        states = len(self.stub_events(("AC",)))
        PROBE.post("EVENT_APP_DEV_CTRL", type=DEV_CAN, on=1)
        # MCU2 woken up: the link sends from here on
        self.assertTrue(wait_for(lambda: self.mcu2.got(1, lambda d: d == b"\x02\x01"), 40))
        frames = len(self.mcu2.got(SIGLIGHT_ID))
        self.insp(["sw 0 1", "ctrl 0x%X 0 1" % AC_CONTROL])
        # the command's frame at MCU2, then the state from the vehicle
        self.assertTrue(wait_for(lambda: len(self.mcu2.got(SIGLIGHT_ID)) > frames, 30))
        self.assertEqual(self.mcu2.got(SIGLIGHT_ID)[frames][2].hex(), "00fcf7ffffffffff")
        self.insp(["sig ac_status 0 1 1"])
        self.assertTrue(p.wait(lambda: len(self.ac_records(p)) >= before + 1, 30))
        t = time.monotonic()
        self.insp(["ctrl 0x%X 0 0" % AC_CONTROL])
        self.assertTrue(box.wait_log("inspector receive ac timeout.", 30))
        self.assertGreaterEqual(time.monotonic() - t, 5 - 1)
        self.assertTrue(p.wait(lambda: len(self.ac_records(p)) >= before + 2, 30))
        self.assertEqual(self.ac_records(p)[before:], ["01", "01"])
        # one time-out: the first command's ended with its answer
        self.assertEqual(box.count_log("inspector receive ac timeout."), 1)
        self.assertTrue(wait_for(lambda: len(self.stub_events(("AC",))) >= states + 2, 10))
        self.assertEqual([" ".join(e) for e in self.stub_events(("AC",))[states:]], [AC_ON] * 2)

    def test_every_detector_against_the_oracle(self):
        with open(TIMELINES + "box_inspection.xml") as f:
            inspection = f.read()
        p = peer()
        setup(p.port, credential=CRED, task=TASK)
        write(CONF + "Lark_conf/inspection.xml", inspection)
        write(CONF + "inspector_config.xml", inspector_oracle.platform_file(0))
        remove(FUEL)
        with open(EMMC, "w"):
            pass
        INSP.write_init()
        self.mcu2 = Mcu2(ack="always")
        box = Box()
        try:
            self.assertTrue(INSP.ready() and PROBE.ready())
            epoch, wake = self.wake(box)
            self.assertTrue(p.wait(lambda: p.accepted_creds, 90))
            self.assertTrue(box.wait_active())
            played = [wake] + self.play(epoch)
            lines, ended = self.oracle(inspection, epoch, played)
            want = [l.split()[2:] for l in lines if l.split()[2] == "0FB1"]
            want_stats = [l.split()[2:] for l in lines if l.split()[2] == "0FB2"]
            self.assertIn("00020000", [fields(w)["flag"] for w in want])  # event 17 at the end
            self.assertGreaterEqual(len(want_stats), 3)
            self.assertTrue(p.wait(lambda: len(self.received(p, ("0FB1",))) >= len(want) and
                                   len(self.received(p, ("0FB2",))) >= len(want_stats), 60),
                            "\n".join(" ".join(g) for g in self.received(p, ("0FB1", "0FB2"))))
            self.compare_records(self.received(p, ("0FB1",))[:len(want)], want)
            self.compare_statistics(self.received(p, ("0FB2",)), want_stats, ended)
            # the gear, parking-brake, neutral and vehicle states posted
            want_states = [l.split()[2:] for l in lines
                           if l.startswith("ev ") and l.split()[2] in STATES]
            self.assertEqual(self.stub_events(STATES), want_states)
            # an accident-doubt record at each stop, the first 2.5 s after the
            # ignition; the samples may be a tick apart from the oracle's
            want_doubts = [dict(kv.split("=", 1) for kv in l.split()[2:])
                           for l in lines if l.startswith("doubt ")]
            self.assertEqual(len(want_doubts), 2)
            self.assertTrue(wait_for(lambda: len(self.stub_events(("DOUBT",))) >= 2, 10))
            doubts = self.stub_events(("DOUBT",))
            self.assertEqual(len(doubts), len(want_doubts), doubts)
            for d, w in zip(doubts, want_doubts):
                rec = inspector_bodies.decode_accident_doubt(bytes.fromhex(fields(d)["data"]))
                self.compare_doubt(rec, w)
            self.executor_and_air_conditioner(p, box)
        finally:
            box.stop()
            p.close()
            self.mcu2.close()


if __name__ == "__main__":
    unittest.main()
