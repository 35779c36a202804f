#!/usr/bin/python3
"""The driving-behaviour inspector in the running program: its location
reports and driving-event records reach the simulated platform, which
decodes and checks every one (tests/peers/inspector_bodies.py) and compares
the ones the test drives with the oracle's (tests/peers/inspector_oracle.py;
times within 2 s); with the platform unreachable the same bodies come from
the offline cache; the fuel total survives a restart; the torque feedback
detector meets the executor's keys and the platform's acknowledgement.

The GNSS manager runs too and, with no receiver, reports its error now and
then, each time with a location report of its own: the alarm words, and the
words a driving-event record repeats, are left to the layout check, and the driven bodies are told from those reports by
their events (ignition on, and the report right before ignition off's
record)."""
import calendar
import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from platform_support import (Box, CACHE, CRED, peer, setup, wait_for)  # noqa: E402
from entry_support import CONF, SRC, remove, write  # noqa: E402
from probe_support import Probe  # noqa: E402
import inspector_bodies  # noqa: E402
import inspector_oracle  # noqa: E402

FUEL = "/cache/total_fuel_value"
REMOTE_UP_CFG_INSPEC = 1
TASK = """<task>
  <module type="probe" name="stub" loop="main" required="1" active="1"/>
  <module type="probe" name="insp" loop="main" required="1" active="1"/>
  <module type="vyk-remote" name="vyk-remote" loop="remote" required="1" active="1">
    <path>%s</path>
    <filesize>1MB</filesize>
    <filenum>4</filenum>
  </module>
  <module type="vyk-inspector" name="vyk-inspector" loop="vyk" required="1" active="1"/>
</task>
""" % CACHE
# With the remote-control executor beside the inspector, as in the sample.
TASK_TSC = TASK.replace("</task>", """\
  <module type="vyk-tsc" name="tsc" loop="vyk" required="1" active="1">
    <channel>1</channel>
    <interval>5000</interval>
  </module>
</task>""")
TORQUE_ALERT = ("80000000", "00000001")
REPORTS = (0x0200, 0x0FB1)
# What the test drives, as timeline steps (times are not compared).
DRIVE = ["sw 0 1", "sig speed 0 54.5 0", "sig engine_speed 0 1500 0",
         "sig fuel_rate 0 3600 0", "sig fuel_rate 0 3600 0", "sig coolant_temperature 0 80 0",
         "sw 0 0"]


def step_line(probe, step):
    """The probe's post of one step, as the switches, the MCU2 link's network
    state, the signal road, the phone app, the executor and the platform
    would post it:
        sw CODE VAL, nm STATE, sig NAME ST VALUE ORIG [SEC USEC] (stamped
        now unless given), ctrl ID LIMIT [PARAM], reload, driver ST ID (a
        login: ST 1), sdcv TYPE, tscto ID"""
    w = step.split()
    if w[0] == "sw":
        return probe.post_line("EVENT_APP_SW", code=int(w[1]), val=int(w[2]))
    if w[0] == "nm":
        return probe.post_line("EVENT_APP_NETWORK_MANAGEMENT", state=int(w[1]))
    if w[0] == "sig":
        if len(w) > 6:
            sec, usec = int(w[5]), int(w[6])
        else:
            now = time.time()
            sec, usec = int(now), int(now % 1 * 1e6)
        return probe.post_line("EVENT_PROC_CANSIG_LAW_SIGNAL", {
            "signal_name": w[1], "st": int(w[2]), "value": float(w[3]), "orig": int(w[4]),
            "tv.tv_sec": sec, "tv.tv_usec": usec})
    if w[0] == "ctrl":  # the executor's command, its torque limit and parameter
        return probe.post_line("EVENT_APP_VYK_REMOTE_CTRL", id=int(w[1], 0),
                               toroue_limit=int(w[2]),
                               remote_control_parameter=int(w[3]) if len(w) > 3 else 0)
    if w[0] == "reload":
        return probe.post_line("EVENT_APP_VYK_REMOTE_UPDATE", up=REMOTE_UP_CFG_INSPEC)
    if w[0] == "driver":
        # the identifier as the phone app sends it, unsigned
        uid = int(w[2], 0) & 0xFFFFFFFF
        return probe.post_line("EVENT_PROC_HTTP_SERVER_DRIVER_INFO", st=int(w[1]),
                               uuid=uid - (1 << 32) if uid >= 1 << 31 else uid)
    if w[0] == "sdcv":
        return probe.post_line("EVENT_APP_SDCV_REPORT", type=int(w[1]))
    if w[0] == "tscto":
        return probe.post_line("EVENT_APP_TSC_TIMEOUT", id=int(w[1], 0))
    raise ValueError(step)


def platform_file(up_period):
    write(CONF + "inspector_config.xml",
          '<config><array name="Monitor"><array name="position">'
          '<key name="up_period">%d</key></array></array></config>\n' % up_period)


def write_fuel(v):
    remove(FUEL)
    with open(FUEL, "wb") as f:
        f.write(struct.pack("<d", v))


def sample_model():
    with open(SRC + "/conf/Lark_conf/inspection.xml") as f:
        return f.read()


def monitor_only():
    """The sample model's Monitor section alone: the drive is about the
    reports, and the other detectors' records would depend on whether the
    drive crosses a second."""
    s = sample_model()
    a = s.index('  <array name="Monitor">')
    b = s.index("</array>", a) + len("</array>")
    return "<config>\n" + s[a:b] + "\n</config>\n"


def expected(fuel, steps=DRIVE):
    """The oracle's bodies for the steps with no position period."""
    m = inspector_oracle.Model(monitor_only(), 0, fuel, None)
    for i, s in enumerate(steps):
        m.advance(i * 10)
        m.step([str(i * 10)] + s.split())
    return [l.split()[2:] for l in m.lines if l.startswith("up ")]


def fields(words):
    return {k: v for k, v in (w.split("=", 1) for w in words[1:])}


def bcd_time(text):
    v = [int(text[i:i + 2]) for i in range(0, 12, 2)]
    return calendar.timegm((2000 + v[0], v[1], v[2], v[3], v[4], v[5]))


class Inspector(unittest.TestCase):
    def box(self, p, fuel=None, keep_fuel=False, task=TASK, inspection=None):
        setup(p.port, credential=CRED)
        write(CONF + "task_config.xml", task)
        write(CONF + "Lark_conf/inspection.xml", inspection or monitor_only())
        platform_file(0)
        if keep_fuel:
            pass
        elif fuel is None:
            remove(FUEL)
        else:
            write_fuel(fuel)
        box = Box()
        self.probe = Probe("insp")
        assert self.probe.ready()
        return box

    def insp(self, box, steps):
        """The steps posted by the probe "insp" in one write, as the
        switches, the MCU2 link's network state, the signal road and the
        platform's reload would post them."""
        lines = []
        for s in steps:
            w = s.split(None, 2)
            if w[0] == "rep":  # "rep N STEP": the step N times
                lines += [self.post_line(w[2]) for _ in range(int(w[1]))]
            else:
                lines.append(self.post_line(s))
        self.probe.commands(lines, 30 + len(lines) / 100)

    def post_line(self, step):
        return step_line(self.probe, step)

    def received(self, p, resend=0):
        """The live (or drained) reports in the order sent, checked and
        decoded: (frame, words of the decoded line)."""
        chk = inspector_bodies.Checker(None)
        out = []
        with p.lock:
            frames = [f for f in p.frames if f.id in REPORTS and f.msg.resend == resend]
        for f in frames:
            text, _ = chk.check(f.id, f.msg.body)
            out.append((f, text.split()))
        return out

    def driven(self, got):
        """Ignition on's record, ignition off's report and record; None until
        all three are there."""
        rec = lambda g, k, v: g[0] == "0FB1" and fields(g)[k] == v  # noqa: E731
        on = [i for i, (_, g) in enumerate(got) if rec(g, "flag", "00000001")]
        off = [i for i, (_, g) in enumerate(got) if rec(g, "r1", "00000100")]
        if not on or not off or off[0] < on[0] + 2 or got[off[0] - 1][1][0] != "0200":
            return None
        return [got[on[0]], got[off[0] - 1], got[off[0]]]

    def wait_driven(self, p, resend=0, timeout=60):
        self.assertTrue(p.wait(lambda: self.driven(self.received(p, resend)), timeout))
        return self.driven(self.received(p, resend))

    def compare(self, got, want, live):
        self.assertEqual([g[1][0] for g in got], [w[0] for w in want])
        for (f, g), w in zip(got, want):
            gf, wf = fields(g), fields(w)
            # a 0x0FB1 repeats the words of the last 0x0200, which may be the
            # GNSS manager's (the checker holds it to them)
            skip = ("time", "alarm", "alert") + (("status",) if g[0] == "0FB1" else ())
            for k in wf:
                if k not in skip:
                    self.assertEqual(gf[k], wf[k], "%s of %s" % (k, " ".join(g)))
            if live:
                wall = time.time() - (time.monotonic() - f.time)
                self.assertLessEqual(abs(bcd_time(gf["time"]) - wall), 2.0, g)

    def test_live_reports_match_the_oracle(self):
        p = peer()
        box = self.box(p)
        try:
            box.wake()
            self.assertTrue(p.wait(lambda: p.accepted_creds, 90))
            self.assertTrue(box.wait_active())
            self.insp(box, ["nm 2"] + DRIVE)
            self.compare(self.wait_driven(p), expected(None), True)
            # The platform's period: reports every second once it is set
            # (the first period after the start sends nothing).
            platform_file(1)
            n = len(self.received(p))
            self.insp(box, ["reload"])
            self.assertTrue(p.wait(lambda: len(self.received(p)) >= n + 3, 30))
            periodic = [g for _, g in self.received(p)[n:] if g[0] == "0200"]
            self.assertGreaterEqual(len(periodic), 2)
            for g in periodic:
                self.assertEqual(fields(g)["vspeed"], "5450")
                self.assertEqual(fields(g)["coolant"], "120")
        finally:
            box.stop()
            p.close()

    def test_cached_reports_match_the_oracle(self):
        p = peer()
        box = self.box(p)
        try:
            box.power(2)
            box.powermode(1)
            n = box.count_log("cache real-time frame msg_id")
            self.insp(box, ["nm 2"] + DRIVE)
            self.assertTrue(wait_for(lambda: box.count_log("cache real-time frame msg_id") >=
                                     n + 3, 30), box.log()[-3000:])
            box.modem(1)
            self.assertTrue(p.wait(lambda: p.accepted_creds, 90))
            self.assertTrue(wait_for(lambda: 1 in box.remote_seq(), 10))
            box.proctime()
            self.compare(self.wait_driven(p, resend=1, timeout=90), expected(None), False)
        finally:
            box.stop()
            p.close()

    STATES = {
        "EVENT_APP_NEUTRAL_ALERT": lambda r: "ev NEUTRAL alert=%d" % r["alert"],
        "EVENT_PROC_PARKING_AND_GEAR":
            lambda r: "ev GEAR type=%d sta=%d data=%.17g" % (r["type"], r["sta"], r["data"]),
        "EVNET_PROC_VEHICLE_INFO": lambda r: "ev VINFO type=%d distance=%.17g state=%d" % (
            r["info_type"], r["distance"], r["state"]),
    }

    def stub_events(self):
        """The inspector's vehicle-state events as "insp" recorded them, in order."""
        return [self.STATES[r.name](r) for r in self.probe.records() if r.name in self.STATES]

    def torque_alerts(self, p):
        return [fields(g)["data"] for _, g in self.received(p)
                if g[0] == "0FB1" and (fields(g)["flag"], fields(g)["r1"]) == TORQUE_ALERT]

    def test_torque_feedback_through_the_executor(self):
        """A 60 % limit through the executor's keys, feedback at 80 %: one
        alert {1, 60} after the reload's 400 ignored samples and ten over
        the limit; acknowledged by the platform, none until the next limit."""
        p = peer()
        box = self.box(p, task=TASK_TSC, inspection=sample_model())
        try:
            box.wake()
            self.assertTrue(p.wait(lambda: p.accepted_creds, 90))
            self.assertTrue(box.wait_active())
            # 1 + 400 samples ignored after the command, then 11 over 60 + 10
            self.insp(box, ["nm 2", "sw 0 1", "ctrl 0xF001 0", "ctrl 0xB0A1 60",
                            "rep 412 sig actual_engine_torque 0 80 0"])
            self.assertTrue(p.wait(lambda: self.torque_alerts(p), 60))
            self.assertEqual(self.torque_alerts(p), ["013c"])
            self.assertTrue(box.wait_log("torque feedback received by server", 30))
            # acknowledged: more than the five-minute wait (30000 samples) over the
            # limit, and no alert
            self.insp(box, ["rep 31000 sig actual_engine_torque 0 80 0",
                            "ctrl 0xB0A1 50", "rep 412 sig actual_engine_torque 0 80 0"])
            # the next limit's alert comes after all those samples, in order
            self.assertTrue(p.wait(lambda: len(self.torque_alerts(p)) >= 2, 60))
            self.assertEqual(self.torque_alerts(p), ["013c", "0132"])
            # The states for the box's other components: the neutral alert
            # once the switch has shown neutral, the UDS side's parking brake
            # and gear, the OTA client's vehicle information.
            self.probe.record(*self.STATES)
            self.insp(box, ["sw 3 1", "sw 3 0", "sig speed 0 50 0", "sig engine_speed 0 800 0",
                            "sig parking_brake 0 1 0"])
            want = ["ev GEAR type=1 sta=0 data=0", "ev VINFO type=1 distance=0 state=1",
                    "ev GEAR type=1 sta=0 data=1", "ev VINFO type=1 distance=0 state=0",
                    "ev VINFO type=3 distance=0 state=1", "ev NEUTRAL alert=1",
                    "ev VINFO type=4 distance=0 state=1", "ev GEAR type=0 sta=0 data=1",
                    "ev VINFO type=2 distance=0 state=1"]
            self.assertTrue(wait_for(lambda: self.stub_events()[-len(want):] == want, 30),
                            self.stub_events())
        finally:
            box.stop()
            p.close()

    def test_fuel_total_survives_a_restart(self):
        p = peer()
        box = self.box(p, fuel=12.5)
        try:
            box.wake()
            self.assertTrue(p.wait(lambda: p.accepted_creds, 90))
            self.assertTrue(box.wait_active())
            self.insp(box, ["nm 2"] + DRIVE)
            want = expected(12.5)
            self.compare(self.wait_driven(p), want, True)
            self.assertIn("fuel=12600", " ".join(want[-2]))
        finally:
            box.stop()
            p.close()
        with open(FUEL, "rb") as f:
            self.assertAlmostEqual(struct.unpack("<d", f.read())[0], 12.6, places=9)
        p = peer()
        box = self.box(p, keep_fuel=True)
        try:
            box.wake()
            self.assertTrue(p.wait(lambda: p.accepted_creds, 90))
            self.assertTrue(box.wait_active())
            n = len(self.received(p))
            self.insp(box, ["sw 0 0"])
            self.assertTrue(p.wait(lambda: len(self.received(p)) > n, 30))
            for _, g in self.received(p):
                if g[0] == "0200":
                    self.assertEqual(fields(g)["fuel"], "12600")
        finally:
            box.stop()
            p.close()


if __name__ == "__main__":
    unittest.main()
