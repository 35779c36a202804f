#!/usr/bin/python3
"""The driving-event and vehicle-state detectors on the signals as the box
gets them: one drive of the sample model with short durations
(tests/telematics/timelines/box_inspection.xml) whose vehicle signals come
from the simulated MCU2 over the SPI frame link (tests/peers/mcu2_spi.py,
the sample capture file and rules: SPI link, capture and plausibility procs),
the ignition from the "gpio-keys" switches (tests/peers/gpio_keys.py), the
position from the GNSS receiver (tests/peers/gnss_peer.py) and the
executor's torque limit to the simulated MCU2 on can1
(tests/peers/mcu2_peer.py), set by the simulated platform as a fleet does.

Every frame record the peer sends is stamped with the time it was made,
and the oracle (tests/peers/inspector_oracle.py) is run on every signal of
every record in the order sent, so it sees the samples the detectors saw.
The platform decodes and checks every driving-event record
(tests/peers/inspector_bodies.py) and they are compared with the oracle's:
record times 2 s apart at most (the box stamps them with its own clock),
durations 1 s, the rest exact, the position the receiver's.

The torque limit: the platform enables it (setting 515) with a feedback
interval of one minute (setting 262), then limits the torque to 60 % (0xB0A1)
at the drive's start; the executor's TSC1 frame reaches MCU2 with byte 3 185,
and the engine's torque at 80 %, sent at 100 Hz all through the drive,
raises extended event 1 bit 0 {1, 60}. Once the platform has acknowledged
it, the minute's wait passes (more than 6000 samples over the limit) without
a second alert; the next limit, 50 %, raises {1, 50}.

The vehicle signals keep coming while the drive runs, so the
plausibility rules' time-outs would end a signal that a loaded machine's
sender held back for a second: this model's rules are the sample's with
five times its time-outs."""
import math
import os
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from platform_support import Box, CRED, peer, setup, wait_for  # noqa: E402
from entry_support import CONF, SRC, remove, write  # noqa: E402
from probe_support import Probe  # noqa: E402
from test_inspector_box import FUEL, TASK_TSC, fields  # noqa: E402
from test_inspector_drive_box import compare_records  # noqa: E402
from gnss_support import Peer as Gnss  # noqa: E402
# the power mode module runs here (the receiver's tests go without it)
os.environ.pop("KXB_TEST_NO_EVPOWER", None)
from gpio_keys import GpioKeys  # noqa: E402
from mcu2_peer import Mcu2  # noqa: E402
import inspector_bodies  # noqa: E402
import inspector_oracle  # noqa: E402
import mcu2_spi as spi  # noqa: E402
import tsp_peer  # noqa: E402

BIN = os.environ.get("KXB_BINARY_DIR", SRC + "/build")
SPI_CUSE = BIN + "/tests/box/spi_cuse"
MODEL = CONF + "Lark_conf/"
TIMELINES = SRC + "/tests/telematics/timelines/"
# the signal road as in the sample, and a probe that switches the CAN
# devices on as the power manager would
PROBE = Probe("probe")
ROAD = """\
  <module type="vyk-spi" name="proc-vyk-spi" loop="can" required="1">
    <funcid>spi</funcid>
  </module>
  <module type="can-in" name="proc-can-in" loop="can" required="1">
    <funcid>vehicle</funcid>
    <timeout>3</timeout>
    <signal-post>true</signal-post>
  </module>
  <module type="cansig-law-pro" name="proc-cansig-law" loop="can" required="1"/>
"""
TASK = TASK_TSC.replace("</task>", ROAD + PROBE.module(loop="can", active=1) + "</task>")
DEV_CAN = 4
GNSS_AT = (31.846388, 117.19866)
EMMC = ("/sys/devices/soc0/soc.0/2100000.aips-bus/2198000.usdhc/mmc_host/mmc2/mmc2:0001/"
        "poweroff_notification")
TSC1_ID = 0x8C00004A
SET_TS1_EN, SET_TORQUE_FEEDBACK_INTETVAL = 515, 262
SET_TORQUE_LIMIT = 0xB0A1
TORQUE = ("80000000", "00000001")   # extended event 1 bit 0
# the frames' period, and the engine's (EEC1: engine speed and torque)
PERIOD = 0.1
EEC1 = (1, 0x8CF00400)
FAST = 0.01
# the sections of the model this drive is about: the period statistics,
# fatigue driving, the accident-doubt ring and the air conditioner have drives
# of their own (test_inspector_drive_box.py)
LEFT_OUT = ("Statistics", "FatigueDriving", "AccidentDoubt", "AirConditionerState")

# The vehicle at rest: what the capture file's signals hold until a step
# changes them (each within its rule's range).
REST = {"speed": 0.0, "parking_brake": 1, "engine_speed": 0.0, "coolant_temperature": 20,
        "gear": 0, "actual_engine_torque": 80, "accelerator_pedal": 0.0, "fuel_rate": 2.0,
        "instantaneous_fuel_economy": 3.0, "total_vehicle_distance": 1000.0,
        "engine_oil_pressure": 300, "intake_manifold_pressure": 120,
        "intake_manifold_temp": 40, "er_retarder_torque": 0, "xr_retarder_torque": 0,
        "dr_retarder_torque": 0, "tire_location": 1, "tire_pressure": 800,
        "tire_temp": 40.0, "tire_air_leakage": 0, "extended_tire_pressure_support": 0,
        "tire_pressure_threshold_detection": 2, "tire_location_extended": 1,
        "tire_pressure_extended": 800, "catalyst_tank_level": 60, "fuel_level": 70,
        "brake_switch": 0, "clutch_switch": 0, "cruise_control_active": 0,
        "neutral_switch": 1, "neutral_switch_amt": 1, "door_driver": 1, "nav_info_status": 0,
        "trailer_parking_brake": 0, "reverse_gear_switch": 0, "fuel_leakage": 0}
# The drive: (seconds after its start, what changes). "ign" is the ignition
# switch, "limit" the platform's torque limit (per cent). Every timed
# condition is held at least 0.5 s past its limit or ended 0.5 s before it.
DRIVE = [
    (0.5, {"ign": 1}),                                   # event 0
    (1.0, {"limit": 60}),                                # TSC1, then the torque alert
    (2.0, {"engine_speed": 800.0}),                      # event 1; idling (event 4 at 5 s)
    (3.0, {"parking_brake": 0}),                         # event 27
    (6.5, {"gear": 3, "neutral_switch": 0, "neutral_switch_amt": 0}),
    # a harsh acceleration 0 -> 15 -> 40 -> 70 km/h: events 5 and 12
    (7.0, {"speed": 15.0}), (8.5, {"speed": 40.0}), (10.0, {"speed": 70.0}),
    # speeding above 100 km/h for 4 s: events 8 and 9
    (12.0, {"speed": 110.0}), (16.0, {"speed": 95.0}),
    # engine over-speed above 2100 rpm for 3.5 s: events 10 and 11
    (17.0, {"engine_speed": 2500.0}), (20.5, {"engine_speed": 1500.0}),
    # a harsh braking 95 -> 60 -> 20 km/h: event 13
    (22.0, {"speed": 60.0}), (23.5, {"speed": 20.0}),
    # coasting in neutral above 20 km/h: events 14 and 15
    (25.0, {"speed": 40.0}), (26.0, {"gear": 0, "neutral_switch": 1, "neutral_switch_amt": 1}),
    (28.5, {"gear": 4, "neutral_switch": 0, "neutral_switch_amt": 0}),
    # the tires: a hot tire (event 24), a pressure alarm (25), a leak
    (30.0, {"tire_temp": 80.0, "tire_pressure_threshold_detection": 1,
            "tire_air_leakage": 1}),
    (32.0, {"tire_temp": 40.0, "tire_pressure_threshold_detection": 2,
            "tire_air_leakage": 0}),
    # fuel leakage, trailer brake, reverse switch, navigation, doors
    (33.0, {"fuel_leakage": 1, "trailer_parking_brake": 1, "reverse_gear_switch": 1,
            "nav_info_status": 1, "door_driver": 0}),
    (34.0, {"nav_info_status": 0, "coolant_temperature": 85}),
    (35.0, {"speed": 50.0}),
    # a steady drive while the torque alert's minute passes, then a stop
    (75.0, {"speed": 0.0}),                              # event 13
    (76.0, {"limit": 50}),                               # the next alert
    (82.0, {"engine_speed": 0.0, "total_vehicle_distance": 1001.5}),
    (83.5, {"ign": 0}),                                  # event 17
]
END = 85.0


def standard(n):
    return ("%08x" % (1 << n), "00000000", "00000000")


def extended(word, bit):
    return ("80000000",) + (("%08x" % (1 << bit), "00000000") if word == 1 else
                            ("00000000", "%08x" % (1 << bit)))


# what the drive raises: ignition on and off, engine start, idling, the
# harsh acceleration and braking, speeding, engine over-speed, coasting in
# neutral, fuel leakage, the tires, brakes, reverse switch, preheat, doors,
# navigation
EXPECTED = [standard(n) for n in (0, 1, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 24, 25,
                                  27, 28, 29)] + \
    [extended(1, 2), extended(1, 3), extended(1, 4), extended(2, 2), extended(2, 3)]


class Road:
    """The simulated MCU2's SPI frames: every PERIOD each message of the
    capture file with the vehicle's values, EEC1 every FAST, each record
    stamped with its own time (the box takes it as the signals' time). Every
    signal sent is kept in order as an oracle step."""

    def __init__(self, link, cap):
        self.link, self.cap = link, cap
        self.values = dict(REST)
        self.lock = threading.Lock()
        self.sent = []           # (stamp, name, value as decoded, raw)
        self.eec1 = []           # the stamps of EEC1's records
        self.stop_ev = threading.Event()
        self.code = 0
        self.t = threading.Thread(target=self._run, daemon=True)
        names = {s["name"] for sigs in cap.messages.values() for s in sigs}
        assert set(REST) <= names, set(REST) - names

    def start(self):
        self.t.start()

    def set(self, **kw):
        with self.lock:
            self.values.update(kw)

    def _records(self, key, stamp, values):
        ms = int(round(stamp * 1000))
        stamp = (ms // 1000, ms % 1000)
        data = self.cap.encode(key[0], key[1], values)
        # each signal as the capture proc decodes it
        self.sent += [(stamp, name, v, raw)
                      for name, raw, v in self.cap.fields(key[0], key[1], data)]
        return spi.record(key[0], key[1], data, stamp[0], stamp[1])

    def _run(self):
        slow = fast = time.time()
        while not self.stop_ev.is_set():
            now = time.time()
            recs = []
            with self.lock:
                v = dict(self.values)
            # every EEC1 slot up to now, so that the engine's 100 Hz hold
            # even when this thread was held back; the other messages once
            while fast + FAST <= now:
                fast += FAST
                recs.append(self._records(EEC1, fast, v))
                self.eec1.append(fast)
            if now >= slow + PERIOD:
                slow = now
                for key, sigs in self.cap.messages.items():
                    if key != EEC1 and sigs:
                        recs.append(self._records(key, now, {s["name"]: v[s["name"]]
                                                             for s in sigs
                                                             if s["name"] in v}))
            frames = []
            for k in range(0, len(recs), 5):
                frames.append(spi.data_frame(self.code, recs[k:k + 5]))
                self.code = (self.code + 1) & 0xFFF
            for k in range(0, len(frames), 200):
                self.link.batch(frames[k:k + 200])
            self.stop_ev.wait(FAST)

    def stop(self):
        self.stop_ev.set()
        if self.t.is_alive():
            self.t.join(10)


def model():
    """The sample model with short durations, less the sections LEFT_OUT."""
    root = ET.parse(TIMELINES + "box_inspection.xml").getroot()
    for a in [a for a in root if a.get("name") in LEFT_OUT]:
        root.remove(a)
    return ET.tostring(root, encoding="unicode")


def rules():
    """The sample's plausibility rules with five times their time-outs."""
    tree = ET.parse(SRC + "/conf/Lark_conf/cansig-law.xml")
    for k in tree.getroot().iter("key"):
        if k.get("name") == "node_time_cyc":
            k.text = str(int(k.text) * 5)
    return ET.tostring(tree.getroot(), encoding="unicode")


class RoadDrive(unittest.TestCase):
    def received(self, p):
        """The driving-event records from the ignition on's, checked and
        decoded (the checker's layout and word checks)."""
        chk = inspector_bodies.Checker(None)
        with p.lock:
            frames = [f for f in p.frames if f.id in (0x0200, 0x0FB1) and f.msg.resend == 0]
        out = []
        for f in frames:
            text, _ = chk.check(f.id, f.msg.body)
            out.append(text.split())
        on = [i for i, g in enumerate(out) if g[0] == "0FB1" and fields(g)["flag"] == "00000001"]
        return [g for g in out[on[0]:] if g[0] == "0FB1"] if on else []

    def torque_alerts(self, p):
        return [fields(g)["data"] for g in self.received(p)
                if (fields(g)["flag"], fields(g)["r1"]) == TORQUE]

    def oracle(self, inspection, epoch, steps, synced):
        m = inspector_oracle.Model(inspection, 0, None, None)
        m.step(["0", "wall", str(epoch)])
        m.step(["0", "pm", "1"])
        m.step(["0", "nm", "2"])
        m.step(["0", "post", "TIME_SYNC", str(synced)])
        for at, w in sorted(steps, key=lambda s: s[0]):
            ms = int((at - epoch) * 1000)
            m.advance(ms)
            m.step([str(ms)] + w)
        return m.lines

    def limit(self, p, pct):
        n = len(self.mcu2.got(TSC1_ID))
        got = p.ask(tsp_peer.ID_CAR_CTRL, tsp_peer.car_ctrl_body(SET_TORQUE_LIMIT, pct))
        self.assertEqual(got, ("result", 0))
        self.assertTrue(wait_for(lambda: len(self.mcu2.got(TSC1_ID)) > n, 30))
        return self.mcu2.got(TSC1_ID)[n][2]

    def test_detectors_on_the_signal_road(self):
        inspection = model()
        p = peer()
        setup(p.port, credential=CRED, task=TASK)
        write(MODEL + "inspection.xml", inspection)
        write(MODEL + "cansig-law.xml", rules())
        write(CONF + "inspector_config.xml", inspector_oracle.platform_file(0))
        remove(FUEL)
        with open(EMMC, "w"):
            pass
        cap = spi.CaptureFile(MODEL + "vehicle-can-in.xml")
        # the peers first: kxb opens their devices at start
        link = spi.Link(SPI_CUSE, keep=False)
        keys = GpioKeys({0: 0})
        gnss = Gnss("--speed", "0", "--start", "%f,%f" % GNSS_AT, "--utc", str(int(time.time())))
        self.mcu2 = Mcu2(ack="always")
        road = Road(link, cap)
        box = None
        try:
            box = Box()
            self.assertTrue(PROBE.ready())
            box.wake()
            self.assertTrue(p.wait(lambda: p.accepted_creds, 90))
            self.assertTrue(box.wait_active())
            # the receiver's fix sets the clock once (to local time)
            self.assertTrue(box.wait_log("GPS sync time success", 120))
            synced = [int(l.rsplit("=", 1)[1]) for l in box.k.lines() if "diff time =" in l]
            # the SPI link and MCU2's (the executor's frames) from here on
            self.assertEqual(PROBE.post("EVENT_APP_DEV_CTRL", type=DEV_CAN, on=1), 0)
            self.assertTrue(wait_for(lambda: self.mcu2.got(1, lambda d: d == b"\x02\x01"), 40))
            # MCU2 says the vehicle network is awake
            self.mcu2.report(4, 2)
            self.assertTrue(box.wait_log("Network State [", 30))
            got = p.ask(tsp_peer.ID_SET_SPECIAL, tsp_peer.special_body(
                [(SET_TS1_EN, b"\x01"), (SET_TORQUE_FEEDBACK_INTETVAL, b"\x01")]))
            self.assertEqual(got, ("result", 0))
            self.assertTrue(box.wait_log("update inspector cfg success!", 30))
            # the drive, each step at its time after a whole second
            epoch = math.ceil(time.time()) + 1
            time.sleep(max(0.0, epoch - 0.5 - time.time()))
            road.start()
            steps = []
            tsc1 = {}
            limits = []          # (sent, its TSC1 frame at MCU2) per limit
            for at, change in DRIVE:
                time.sleep(max(0.0, epoch + at - time.time()))
                now = time.time()
                sig = {k: v for k, v in change.items() if k not in ("ign", "limit")}
                if sig:
                    road.set(**sig)
                if "ign" in change:
                    keys.switch(0, change["ign"])
                    steps.append((now, ["sw", "0", str(change["ign"])]))
                if "limit" in change:
                    tsc1[change["limit"]] = self.limit(p, change["limit"])
                    limits.append((now, time.time()))
            time.sleep(max(0.0, epoch + END - time.time()))
            road.stop()
            # the executor's frame: 60 % is 185 in byte 3
            self.assertEqual(tsc1[60][3], 185, tsc1[60].hex())
            self.assertEqual(tsc1[50][3], 175, tsc1[50].hex())
            # the signals the model maps, as the plausibility proc posts them
            # (all in range: normal)
            mapped = {k.text for k in ET.fromstring(inspection).iter("key")}
            steps += [(sec + ms / 1000.0, ["sig", name, "0", repr(v), str(raw), str(sec),
                                           str(ms * 1000)])
                      for (sec, ms), name, v, raw in road.sent if name in mapped]
            lines = self.oracle(inspection, epoch, steps, sum(synced))
            lines = lines[min(i for i, l in enumerate(lines) if " flag=00000001 " in l):]
            want = [l.split()[2:] for l in lines if l.split()[2] == "0FB1"]
            # the drive shows every detector it is written for
            shown = {(fields(w)["flag"], fields(w)["r1"], fields(w)["r2"]) for w in want}
            for ev in EXPECTED:
                self.assertIn(ev, shown)
            notorque = lambda rs: [g for g in rs  # noqa: E731
                                   if (fields(g)["flag"], fields(g)["r1"]) != TORQUE]
            self.assertTrue(p.wait(lambda: len(notorque(self.received(p))) >= len(want), 60),
                            "\n".join(" ".join(g) for g in self.received(p)))
            got = notorque(self.received(p))
            # the receiver stands at its start: every record carries its
            # position, height and course
            fix = {k: int(fields(got[0])[k]) for k in ("lat", "lon", "alt", "course")}
            self.assertLess(abs(fix["lat"] - GNSS_AT[0] * 1e6), 10, fix)
            self.assertLess(abs(fix["lon"] - GNSS_AT[1] * 1e6), 10, fix)
            compare_records(self, got[:len(want)], want, fix)
            # the torque alerts: {1, 60}, acknowledged, none through the
            # minute's wait, then {1, 50} for the next limit
            self.assertEqual(self.torque_alerts(p), ["013c", "0132"])
            self.assertEqual(box.count_log("torque feedback received by server"), 2)
            # the wait passed between the two: the reload's 412 samples and
            # more than 6000 after the first alert
            between = [t for t in road.eec1 if limits[0][1] < t < limits[1][0]]
            self.assertGreater(len(between), 6000 + 412 + 100)
        finally:
            road.stop()
            if box:
                box.stop()
            p.close()
            self.mcu2.close()
            gnss.p.terminate()
            gnss.p.wait(10)
            keys.remove()
            link.stop()


if __name__ == "__main__":
    unittest.main()
